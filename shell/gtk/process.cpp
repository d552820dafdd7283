#include "shell/gtk/process.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process_end.hpp"

#include <glib.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

extern char** environ;

namespace voxkite::shell::gtk {

// Read once, at the first call (the shell makes it at start): an update swaps the
// installation folder under the running process, after which /proc/self/exe names
// the old, removed copy while the path read at start names the new program.
std::string own_executable() {
  static const std::string path = [] {
    gchar* p = g_file_read_link("/proc/self/exe", nullptr);
    std::string s = p ? p : "";
    g_free(p);
    return s;
  }();
  return path;
}

std::string current_dir() {
  gchar* dir = g_get_current_dir();
  std::string d = dir ? dir : "";
  g_free(dir);
  return d;
}

void end_process(int code) {
  process_end::before_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void restart_process() {
  // Before the new process starts: while this one still waited on its reports, the
  // new one would take it for the running instance, hand over and end.
  process_end::before_exit();
  auto args = fs::own_arguments();
  std::string exe = own_executable();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(exe.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    log::err("restart: failed to start {}", exe);
  end_process(0);
}

}  // namespace voxkite::shell::gtk
