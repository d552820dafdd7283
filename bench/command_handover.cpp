// The hand-over of a desktop command: from starting `VoxKite --toggle-dictation` to
// the running program's reaction (its single-instance listener running the command),
// beside the start and end of /bin/true. The running side is the program's own
// listener in this process; the launch is the real executable.
//
// Usage: bench_command_handover [RUNS] (21 by default); prints each median in ms.
// Run it inside scripts/test-session (a private runtime folder).
#include "shell/gtk/single_instance.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Times two launches per round, one after the other: /bin/true from start to exit, then the real
// program from start to the moment this process's own listener runs the command, and on to its
// exit. The listener's action and the main loop share one time stamp, guarded by a mutex and
// announced through a condition variable. The process must become the primary instance before the
// first launch, or nothing is measured.
extern char** environ;

using voxkite::shell::gtk::SingleInstance;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kIdentifier = "com.voxkite.app";

// The argument list is taken by value because argv points into its strings, which must stay alive
// through the spawn. The caller must reap the returned pid.
pid_t start(const char* program, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(program)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror(program);
    std::exit(1);
  }
  return pid;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper
// middle value: of 1, 2, 3, 4 it returns 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const char* program = VOXKITE_PROGRAM_PATH;

  // Declared before guard, so they are destroyed after it; the listener's action holds references
  // to them.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Clock::time_point> reacted;
  std::unique_ptr<SingleInstance> guard;
  auto role = SingleInstance::acquire(kIdentifier, {"bench"}, "/", guard);
  if (!role || *role != SingleInstance::Role::Primary) {
    std::fprintf(stderr, "cannot listen as the running program: %s\n",
                 role ? "another instance runs" : role.error().c_str());
    return 1;
  }
  guard->start([](std::vector<std::string>, std::string) {},
               [&](std::string) -> voxkite::shell::CommandAction {
                 // The stamp is taken when the action runs, not when the command is looked up.
                 return [&] {
                   std::lock_guard lock(mutex);
                   reacted = Clock::now();
                   cv.notify_all();
                 };
               },
               [](std::function<void()>) {});

  std::vector<double> handover, handover_exit, true_exit;
  for (int i = 0; i < runs; ++i) {
    {
      auto t0 = Clock::now();
      pid_t pid = start("/bin/true", {});
      waitpid(pid, nullptr, 0);
      true_exit.push_back(ms(Clock::now() - t0));
    }
    {
      {
        // Without this reset, the last round's stamp would end the wait at once and give a
        // negative time.
        std::lock_guard lock(mutex);
        reacted.reset();
      }
      auto t0 = Clock::now();
      pid_t pid = start(program, {"--toggle-dictation"});
      {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so a reaction that came first is not missed.
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return reacted.has_value(); })) {
          std::fprintf(stderr, "the command never arrived\n");
          return 1;
        }
        handover.push_back(ms(*reacted - t0));
      }
      int status = 0;
      waitpid(pid, &status, 0);
      // Taken after the reaction was seen, so it is never shorter than the reaction time, even if
      // the launch exited earlier.
      handover_exit.push_back(ms(Clock::now() - t0));
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the command's launch failed (status %d)\n", status);
        return 1;
      }
    }
  }
  std::printf("runs: %d\n", runs);
  std::printf("/bin/true, start to exit:                      median %.2f ms\n", median(true_exit));
  std::printf("VoxKite --toggle-dictation, start to reaction: median %.2f ms\n", median(handover));
  std::printf("VoxKite --toggle-dictation, start to exit:     median %.2f ms\n", median(handover_exit));
  // A difference of two medians, not the median of per-round differences.
  std::printf("beyond /bin/true (reaction):                   %.2f ms\n", median(handover) - median(true_exit));
  return 0;
}
