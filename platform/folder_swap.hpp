// Exchanges two folders in one step, so that each path always names a complete
// folder: the updater swaps a freshly unpacked installation in with it. And the
// relaunch after an update, which goes back to the previous installation when the
// new program cannot start.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace voxkite::platform {

// Both folders must exist on the same file system. The error is the system's text.
std::expected<void, std::string> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

struct RelaunchPlan {
  std::filesystem::path dir;           // the installation folder
  std::filesystem::path executable;    // the program inside it
  std::filesystem::path previous;      // the installation to go back to
  std::filesystem::path trial_marker;  // removed by the new program once it has started
  std::chrono::seconds confirm_timeout{120};
};

// Starts a small watcher process, then returns; the caller ends this process next.
// The watcher waits for this process to end and starts the program with this
// process's arguments. When that program ends in failure (an exit status other than
// 0, or a crash; not when it is told to stop) before it removed the trial marker,
// the watcher exchanges the previous installation back into the folder and becomes
// the previous program. It leaves once the marker is gone or the wait is over.
std::expected<void, std::string> start_relaunch_watch(const RelaunchPlan& plan);

}  // namespace voxkite::platform
