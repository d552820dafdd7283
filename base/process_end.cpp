/*
 * Ends the process along two roads. A fatal signal or fatal() first runs the fatal steps, which
 * sit in a fixed array of atomics so that a signal handler can read them without a lock. The
 * normal end takes its steps from a mutex-guarded vector and then calls the exit hook.
 */
#include "base/process_end.hpp"

#include "base/log.hpp"
#include "base/threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace voxkite::process_end {
namespace {
std::atomic<FatalPath> g_fatal{nullptr};
std::atomic<ExitHook> g_exit{nullptr};
std::mutex g_steps_mutex;
std::vector<std::function<void()>> g_steps;
std::atomic<bool> g_ended{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
std::atomic<FatalStep> g_fatal_steps[4] = {};
std::atomic<bool> g_fatal_ran{false};
struct sigaction g_before[65];

void on_fatal_signal(int sig, siginfo_t*, void*) {
  run_fatal_steps();
  // On to what handled the signal before (crash reporting, or the default end).
  sigaction(sig, &g_before[sig], nullptr);
  // The signal is blocked while its handler runs, so this one is delivered on return, to the
  // handler just restored.
  raise(sig);
}
}  // namespace

void add_fatal_step(FatalStep step) {
  static std::once_flag installed;
  for (auto& slot : g_fatal_steps) {
    FatalStep empty = nullptr;
    if (slot.load() == step || slot.compare_exchange_strong(empty, step)) break;
  }
  // The step is stored before the handlers go in, so a signal arriving at once already finds it.
  std::call_once(installed, [] {
    for (int sig : kFatalSignals) {
      struct sigaction sa{};
      sa.sa_sigaction = on_fatal_signal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, &g_before[sig]);
    }
  });
}

void run_fatal_steps() {
  // If the bound fatal path aborts after fatal() ran the steps, the SIGABRT handler finds the flag
  // set and skips them.
  if (g_fatal_ran.exchange(true)) return;
  for (auto& slot : g_fatal_steps)
    if (FatalStep step = slot.load()) step();
}

void set_fatal_path(FatalPath path) { g_fatal.store(path); }
void set_exit_hook(ExitHook hook) { g_exit.store(hook); }

void fatal(std::string_view message) {
  run_fatal_steps();
  if (FatalPath path = g_fatal.load()) path(message);  // does not return when bound
  log::err_line(message);
  if (threads::current_thread_name() == "main") std::_Exit(101);
  pthread_exit(nullptr);
}

void add_exit_step(std::function<void()> step) {
  std::lock_guard lock(g_steps_mutex);
  g_steps.push_back(std::move(step));
}

void before_exit() {
  if (!g_ended.exchange(true)) {
    std::vector<std::function<void()>> steps;
    {
      std::lock_guard lock(g_steps_mutex);
      // Taken out under the lock but run without it, so a step that calls add_exit_step does not
      // deadlock.
      steps.swap(g_steps);
    }
    for (auto& step : steps) step();
  }
  if (ExitHook hook = g_exit.exchange(nullptr)) hook();
}

}  // namespace voxkite::process_end
