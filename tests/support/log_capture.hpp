// Captures the program's log lines while alive (instead of writing them to the streams).
#pragma once

#include "base/log.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace voxkite::test {

class LogCapture : public log::Sink {
 public:
  LogCapture() : previous_(log::set_sink(this)) {}
  ~LogCapture() override { log::set_sink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void write(bool to_stderr, std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(to_stderr, std::string(line));
  }
  // Every line with its stream (true: stderr), in the order written.
  std::vector<std::pair<bool, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> out() const { return pick(false); }
  std::vector<std::string> err() const { return pick(true); }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::vector<std::string> pick(bool to_stderr) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> v;
    for (const auto& [e, l] : lines_)
      if (e == to_stderr) v.push_back(l);
    return v;
  }
  log::Sink* previous_;
  mutable std::mutex mutex_;
  std::vector<std::pair<bool, std::string>> lines_;
};

}  // namespace voxkite::test
