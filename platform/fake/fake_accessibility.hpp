// An accessibility layer with a set answer, optionally held back until released (a
// hung application). Counts its calls.
#pragma once

#include "platform/accessibility.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace voxkite::platform::fake {

class FakeAccessibility : public Accessibility {
 public:
  std::optional<FocusedElement> focused_element(std::optional<std::int64_t> process) override {
    // Waits before taking the lock, since hold_if_asked locks the same non-recursive mutex itself.
    // A held call is counted, and its process recorded, after the release: calls() does not show a
    // call that is still blocked.
    hold_if_asked();
    std::lock_guard lock(mutex_);
    ++element_calls;
    last_process = process;
    return element;
  }
  std::optional<std::string> focused_selection(std::optional<std::int64_t> process) override {
    hold_if_asked();
    std::lock_guard lock(mutex_);
    ++selection_calls;
    last_process = process;
    return selection;
  }

  std::expected<void, std::string> insert_text(std::optional<std::int64_t> process, const std::string& text) override {
    hold_if_asked();
    std::lock_guard lock(mutex_);
    // Recorded before the error check, so a failed insertion still shows which process was asked
    // for, while `inserted` gains nothing. Insertions do not count in calls().
    last_process = process;
    if (insert_error) return std::unexpected(*insert_error);
    inserted.push_back(text);
    return {};
  }

  // Test side.
  void set_element(std::optional<FocusedElement> e) {
    std::lock_guard lock(mutex_);
    element = e;
  }
  void set_selection(std::optional<std::string> s) {
    std::lock_guard lock(mutex_);
    selection = std::move(s);
  }
  // While held, every call waits until `release`.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    // Several calls may be waiting, so all are woken.
    cv_.notify_all();
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return element_calls + selection_calls;
  }

  std::optional<FocusedElement> element;
  std::optional<std::string> selection;
  std::optional<std::int64_t> last_process;
  int element_calls = 0;
  int selection_calls = 0;
  std::optional<std::string> insert_error;  // set: every insertion fails with it
  std::vector<std::string> inserted;

 private:
  void hold_if_asked() {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex while it sleeps, so a test can still change the answer or call
    // release; the blocked call then returns the newer answer.
    cv_.wait(lock, [&] { return !held_; });
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace voxkite::platform::fake
