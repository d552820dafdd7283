#include "base/process_end.hpp"

#include "base/log.hpp"
#include "base/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

namespace voxkite::process_end {
namespace {
std::atomic<FatalPath> g_fatal{nullptr};
std::atomic<ExitHook> g_exit{nullptr};
}  // namespace

void set_fatal_path(FatalPath path) { g_fatal.store(path); }
void set_exit_hook(ExitHook hook) { g_exit.store(hook); }

void fatal(std::string_view message) {
  if (FatalPath path = g_fatal.load()) path(message);  // does not return when bound
  log::err_line(message);
  if (threads::current_thread_name() == "main") std::_Exit(101);
  pthread_exit(nullptr);
}

void before_exit() {
  if (ExitHook hook = g_exit.exchange(nullptr)) hook();
}

}  // namespace voxkite::process_end
