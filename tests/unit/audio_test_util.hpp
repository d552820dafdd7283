// Shared helpers of the audio tests: a log sink that keeps every line.
#pragma once

#include "base/log.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::test {

// Installs itself as the log sink when constructed and puts the replaced sink back when destroyed,
// so nested captures must end in reverse order. Lines go into one list per stream under a mutex.
// Readers get copies, so a test can look at them while other threads still log.
class LogCapture : public log::Sink {
 public:
  LogCapture() { previous_ = log::set_sink(this); }
  ~LogCapture() override { log::set_sink(previous_); }
  void write(bool to_stderr, std::string_view line) override {
    std::lock_guard lock(mutex_);
    (to_stderr ? err_ : out_).emplace_back(line);
  }
  std::vector<std::string> out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  bool has_out(std::string_view line) const { return has(out(), line); }
  bool has_err(std::string_view line) const { return has(err(), line); }
  // Finds a fragment inside a line of either stream, where has_out and has_err want the whole
  // line.
  bool any(std::string_view fragment) const {
    auto all = out();
    auto e = err();
    all.insert(all.end(), e.begin(), e.end());
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
  }

 private:
  static bool has(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  mutable std::mutex mutex_;
  std::vector<std::string> out_, err_;
  log::Sink* previous_ = nullptr;
};

}  // namespace voxkite::test
