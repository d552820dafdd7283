/*
 * Hands each line to the installed sink, or else adds a newline and writes it to stdout or stderr.
 */
#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace voxkite::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
std::mutex g_write_mutex;

void write(bool to_stderr, std::string_view line) {
  if (Sink* sink = g_sink.load()) {
    sink->write(to_stderr, line);
    return;
  }
  std::string whole(line);
  whole.push_back('\n');
  // Held across write and flush so that lines from different threads don't mix; a sink is called
  // without it.
  std::lock_guard lock(g_write_mutex);
  std::FILE* f = to_stderr ? stderr : stdout;
  std::fwrite(whole.data(), 1, whole.size(), f);
  std::fflush(f);
}
}  // namespace

void out_line(std::string_view line) { write(false, line); }
void err_line(std::string_view line) { write(true, line); }
Sink* set_sink(Sink* sink) { return g_sink.exchange(sink); }

}  // namespace voxkite::log
