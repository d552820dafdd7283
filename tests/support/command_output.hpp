// A shell command run as the tests' scripts and launchers are, with what it printed,
// and the folders the test runner names (the source tree, the build).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace voxkite::test {

struct CommandOutcome {
  int code = -1;  // the exit status; -1 when it did not exit (a signal) or did not start
  std::string out;
};

// Runs `command` through /bin/sh and reads its standard output to the end.
inline CommandOutcome run_command(const std::string& command) {
  CommandOutcome r;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

// The repository (VOXKITE_TEST_DATA is its tests/data) and the build (VOXKITE_BUILD_DIR);
// empty when the runner did not say.
inline std::filesystem::path source_dir() {
  const char* data = std::getenv("VOXKITE_TEST_DATA");
  return data ? std::filesystem::path(data).parent_path().parent_path() : std::filesystem::path();
}
inline std::filesystem::path build_dir() {
  const char* build = std::getenv("VOXKITE_BUILD_DIR");
  return build ? std::filesystem::path(build) : std::filesystem::path();
}

}  // namespace voxkite::test
