/*
 * Exchanges two folders in one system call and supervises the first start of an updated program.
 * start_relaunch_watch prepares strings and arguments, then forks a watcher, which waits for the
 * calling process to end and starts the executable as its own child. The marker file carries the
 * state: once it is gone the start counts as good, while a failed exit with the marker still there
 * swaps the previous folder back and runs the executable again.
 */
#include "platform/folder_swap.hpp"

#include "base/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace voxkite::platform {

std::expected<void, std::string> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
  // RENAME_EXCHANGE needs both paths to exist on one filesystem; neither name is missing at any
  // moment.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

namespace {

void pause_ms(long ms) {
  // 1500 ms becomes 1 s and 500,000,000 ns; an interrupted sleep leaves the rest in ts, so the
  // loop resumes with that.
  timespec ts{ms / 1000, (ms % 1000) * 1'000'000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long monotonic_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

void say(const char* text) {
  const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// A program ended by a stop request was running; anything else before the trial
// ended is a failed start.
bool failed_start(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) != 0;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return sig != SIGTERM && sig != SIGKILL && sig != SIGINT && sig != SIGHUP;
  }
  return false;
}

// The watcher: runs in a child of a many-threaded process, so only system calls on
// what was prepared before the fork.
[[noreturn]] void watch(pid_t parent, const char* dir, const char* exe, const char* previous, const char* marker,
                        const char* claimed, char* const* argv, long timeout) {
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  ::setsid();
  // getppid changes once the parent ends; after 3000 rounds of 10 ms, about 30 s, the start goes
  // ahead anyway.
  for (int i = 0; i < 3000 && ::getppid() == parent; ++i) pause_ms(10);
  const pid_t child = ::fork();
  if (child < 0) _exit(1);
  if (child == 0) {
    ::execve(exe, argv, environ);
    _exit(127);
  }
  const long deadline = monotonic_seconds() + timeout;
  for (;;) {
    if (!exists(marker)) _exit(0);  // the new program has started
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      // The marker may have gone between the check above and the exit, so it is looked at again.
      if (!failed_start(status) || !exists(marker)) _exit(0);
      // Renaming claims the marker before the swap: if that fails, the folders stay as they are.
      if (::rename(marker, claimed) != 0) _exit(0);
      if (::renameat2(AT_FDCWD, previous, AT_FDCWD, dir, RENAME_EXCHANGE) != 0) {
        say("[zerin] the updated program did not start, and the previous one could not be put back\n");
        _exit(1);
      }
      ::unlink(claimed);
      say("[zerin] the updated program did not start: the previous installation is back\n");
      ::execve(exe, argv, environ);
      _exit(127);
    }
    // A child still running past the deadline is left alone, and nothing is put back.
    if (monotonic_seconds() > deadline) _exit(0);
    pause_ms(20);
  }
}

}  // namespace

std::expected<void, std::string> start_relaunch_watch(const RelaunchPlan& plan) {
  // Everything the watcher needs, made before the fork.
  std::vector<std::string> args = fs::own_arguments();
  if (args.empty()) args.push_back(plan.executable.string());
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must not change until the fork.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = plan.dir.string(), exe = plan.executable.string(), previous = plan.previous.string(),
                    marker = plan.trial_marker.string(), claimed = plan.trial_marker.string() + "-failed";
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (pid == 0)
    watch(self, dir.c_str(), exe.c_str(), previous.c_str(), marker.c_str(), claimed.c_str(), argv.data(),
          static_cast<long>(plan.confirm_timeout.count()));
  return {};
}

}  // namespace voxkite::platform
