// A keyboard hook for tests: `run` keeps the callback and returns at once (or fails
// with the given text); the test then types with `down`/`up` on its own thread, and
// reads back every swallowed-key set (and kept-in-hold set) the rules asked for.
#pragma once

#include "platform/key_hook.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace voxkite::platform::fake {

class FakeKeyHook : public KeyHook {
 public:
  std::optional<std::string> run_error;

  std::expected<void, std::string> run(OnKey on_key) override;
  void set_swallowed(std::vector<std::uint8_t> vks) override;
  void set_kept_in_hold(std::vector<std::uint8_t> vks) override;

  // Waits (at most 5 s) until `run` was called; false on time-out.
  bool wait_running();
  // True when the hook's answer keeps the key from the focused application.
  bool down(std::uint8_t vk) { return deliver({vk, true}); }
  bool up(std::uint8_t vk) { return deliver({vk, false}); }

  std::vector<std::uint8_t> swallowed() const;
  std::vector<std::uint8_t> kept_in_hold() const;
  int run_calls() const;

 private:
  bool deliver(const KeyEvent& e);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  OnKey on_key_;
  std::vector<std::uint8_t> swallowed_;
  std::vector<std::uint8_t> kept_in_hold_;
  int runs_ = 0;
};

}  // namespace voxkite::platform::fake
