// PttActions that write down what the worker and the shortcut handlers asked for, so
// that a test can wait for a sequence of actions.
#pragma once

#include "src/dictation/ptt.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace voxkite::test {

class RecordingActions : public ptt::PttActions {
 public:
  bool busy = false;

  void on_ptt_press() override { note("press"); }
  void on_ptt_release() override { note("release"); }
  void toggle_recording() override { note("toggle"); }
  bool recording_busy() override { return busy; }
  void polish_selection() override { note("polish"); }
  void cancel_recording() override { note("cancel"); }
  void preview_enter() override { note("enter"); }
  void preview_escape() override { note("escape"); }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until at least `n` actions arrived (at most `limit`); returns what arrived.
  std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

}  // namespace voxkite::test
