// The program's detached background threads, seen from a test. A test that hands the
// core callbacks into its own members (a slot, a config) must not destroy those
// members while a detached thread the core started may still call them: the test
// waits for those threads to end first.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace voxkite::test {

// The system names of this process's threads whose names begin with one of `prefixes`.
inline std::vector<std::string> threads_named(const std::vector<std::string_view>& prefixes) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (!std::getline(in, name)) continue;  // the thread has just ended
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); }))
      found.push_back(name);
  }
  return found;
}

// Waits until no thread whose name begins with one of `prefixes` (a system name: at
// most 15 bytes of the name given) runs; false when some still run after `limit`.
inline bool await_threads_ended(const std::vector<std::string_view>& prefixes,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!threads_named(prefixes).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace voxkite::test
