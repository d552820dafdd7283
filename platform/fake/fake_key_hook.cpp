/*
 * Stores the callback given to run and calls it on the thread that types, while the key sets are
 * merely kept for reading back. A key typed before a successful run reaches no callback and
 * reports false.
 */
#include "platform/fake/fake_key_hook.hpp"

#include <chrono>

namespace voxkite::platform::fake {

std::expected<void, std::string> FakeKeyHook::run(OnKey on_key) {
  std::lock_guard lock(mutex_);
  ++runs_;
  // Waiters cannot go on until the lock is released, so after a successful run they find on_key_
  // in place.
  cv_.notify_all();
  // A failed run has been counted already, so wait_running returns true for it as well.
  if (run_error) return std::unexpected(*run_error);
  on_key_ = std::move(on_key);
  return {};
}

void FakeKeyHook::set_swallowed(std::vector<std::uint8_t> vks) {
  std::lock_guard lock(mutex_);
  swallowed_ = std::move(vks);
}

void FakeKeyHook::set_kept_in_hold(std::vector<std::uint8_t> vks) {
  std::lock_guard lock(mutex_);
  kept_in_hold_ = std::move(vks);
}

std::vector<std::uint8_t> FakeKeyHook::kept_in_hold() const {
  std::lock_guard lock(mutex_);
  return kept_in_hold_;
}

bool FakeKeyHook::wait_running() {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return runs_ > 0; });
}

std::vector<std::uint8_t> FakeKeyHook::swallowed() const {
  std::lock_guard lock(mutex_);
  return swallowed_;
}

int FakeKeyHook::run_calls() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

bool FakeKeyHook::deliver(const KeyEvent& e) {
  OnKey f;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the callback runs unlocked and may call set_swallowed.
    f = on_key_;
  }
  return f && f(e);
}

}  // namespace voxkite::platform::fake
