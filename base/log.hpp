// Log lines: one line each, written whole to stdout (routine progress) or stderr
// (warnings and failures), flushed at once. No levels, no log file. Callers write
// the tag themselves ("[zerin] ", "[voxkite] "). Safe from any thread.
#pragma once

#include <fmt/format.h>
#include <string_view>

namespace voxkite::log {

void out_line(std::string_view line);
void err_line(std::string_view line);

template <typename... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  out_line(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void err(fmt::format_string<Args...> f, Args&&... args) {
  err_line(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture what would have been written instead of the real streams.
struct Sink {
  virtual ~Sink() = default;
  virtual void write(bool to_stderr, std::string_view line) = 0;
};
// Installs a sink (nullptr restores the real streams); returns the previous one.
Sink* set_sink(Sink* sink);

}  // namespace voxkite::log
