// Keys from outside on a headless KWin: the tests' own kwin_fake_keys program, granted
// KWin's fake input through a desktop file in the test session's XDG_DATA_HOME.
#pragma once

#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace voxkite::test {

// The program's path once KWin offers it the interface (empty when it never does,
// with a test failure saying so).
inline std::string granted_kwin_fake_keys() {
  using namespace std::chrono_literals;
  const char* build = std::getenv("VOXKITE_BUILD_DIR");
  const char* data = std::getenv("XDG_DATA_HOME");
  if (!build || !data) {
    ADD_FAILURE() << "VOXKITE_BUILD_DIR and XDG_DATA_HOME must be set";
    return {};
  }
  const std::string fake_keys = std::string(build) + "/tests/kwin_fake_keys";
  std::filesystem::create_directories(std::filesystem::path(data) / "applications");
  if (!fs::write_file_atomic(std::filesystem::path(data) / "applications" / "voxkite-test-fake-keys.desktop",
                             "[Desktop Entry]\nType=Application\nName=VoxKite test keys\nExec=" + fake_keys +
                                 "\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")) {
    ADD_FAILURE() << "cannot write the fake input's desktop file";
    return {};
  }
  // KWin reads a desktop file written after its start a little later (on a loaded
  // machine, after the first keys): until then it refuses the interface (exit 2).
  const auto until = std::chrono::steady_clock::now() + 20s;
  int code = -1;
  while ((code = std::system((fake_keys + " sleep:0 2>/dev/null").c_str())) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  if (code != 0) {
    ADD_FAILURE() << "KWin never offered its fake input to " << fake_keys;
    return {};
  }
  return fake_keys;
}

}  // namespace voxkite::test
