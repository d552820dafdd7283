#include "base/process_end.hpp"

#include "base/log.hpp"
#include "base/threads.hpp"

#include <pthread.h>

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
}  // namespace

void set_fatal_path(FatalPath path) { g_fatal.store(path); }
void set_exit_hook(ExitHook hook) { g_exit.store(hook); }

void fatal(std::string_view message) {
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
      steps.swap(g_steps);
    }
    for (auto& step : steps) step();
  }
  if (ExitHook hook = g_exit.exchange(nullptr)) hook();
}

}  // namespace voxkite::process_end
