// For tests that drive a real web view on the default main context: iterate the loop
// until a condition holds, run a script in a window and read its value, and take a
// screenshot of the X screen when VOXKITE_SCREENSHOTS names a folder.
#pragma once

#include "shell/shell.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace voxkite::test {

// The limit only bounds a failure: a web process started on a loaded 2-core machine
// took more than 30 s to load its first page.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The script's value as JSON text, "EXCEPTION ..." when it threw, "TIMEOUT" when no
// answer came.
inline std::string script(shell::Window* w, const std::string& body) {
  std::optional<std::string> out;
  w->eval_with_result(body, [&](std::expected<std::string, std::string> r) { out = r ? *r : "EXCEPTION " + r.error(); });
  if (!pump_until([&] { return out.has_value(); })) return "TIMEOUT";
  return *out;
}

inline void shot(const std::string& name) {
  const char* folder = std::getenv("VOXKITE_SCREENSHOTS");
  if (!folder) return;
  pump_until([] { return false; }, std::chrono::milliseconds(1500));  // let the frame and its transitions settle
  std::string cmd = "import -window root '" + std::string(folder) + "/" + name + ".png'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace voxkite::test
