// Captures the program's log lines while alive (instead of writing them to the streams).
#pragma once

#include "base/log.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace voxkite::test {

// The program's background threads may log while a capture ends (a detached thread of
// a test's program runs on after the test): a thread that took the installed sink just
// before the capture put the previous one back would write into a capture already
// destroyed. So the installed sink is a small forwarder that is never freed: the
// capture's end waits for a write in progress, and a later write goes where the
// capture's predecessor would have sent it.
class LogCapture : public log::Sink {
 public:
  LogCapture() : forwarder_(keep(new Forwarder(this))) { forwarder_->previous = log::set_sink(forwarder_); }
  ~LogCapture() override {
    log::set_sink(forwarder_->previous);
    std::lock_guard lock(forwarder_->mutex);
    forwarder_->target = nullptr;
  }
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
  struct Forwarder final : log::Sink {
    explicit Forwarder(LogCapture* t) : target(t) {}
    void write(bool to_stderr, std::string_view line) override {
      {
        std::lock_guard lock(mutex);
        if (target) {
          target->write(to_stderr, line);
          return;
        }
      }
      if (previous)
        previous->write(to_stderr, line);
      else
        (to_stderr ? log::err_line : log::out_line)(line);
    }
    std::mutex mutex;
    LogCapture* target;
    log::Sink* previous = nullptr;
  };
  // Held for the rest of the process where a leak checker sees it: in use, not lost.
  static Forwarder* keep(Forwarder* forwarder) {
    static std::mutex mutex;
    static auto* kept = new std::vector<Forwarder*>;
    std::lock_guard lock(mutex);
    kept->push_back(forwarder);
    return forwarder;
  }
  Forwarder* forwarder_;  // never freed (see above)
  mutable std::mutex mutex_;
  std::vector<std::pair<bool, std::string>> lines_;
};

}  // namespace voxkite::test
