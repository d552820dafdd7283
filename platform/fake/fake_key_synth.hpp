// Key synthesis that records what would have been sent ("press Control",
// "click v", "release Control", "release Control (session end)"), can fail at a
// chosen step, and can run a hook on each click (a target that pastes).
#pragma once

#include "platform/key_synth.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxkite::platform::fake {

std::string key_name(Key key);

class FakeKeySynth : public KeySynth {
 public:
  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override;

  bool await_modifiers_released(std::chrono::milliseconds) override {
    ++awaits;
    return true;
  }
  std::atomic<int> awaits{0};
  void set_own_keys(std::vector<std::uint8_t> vks) override {
    std::lock_guard lock(mutex_);
    own_keys_ = std::move(vks);
  }
  std::vector<std::uint8_t> own_keys() const {
    std::lock_guard lock(mutex_);
    return own_keys_;
  }

  // The desktop's question asked again at a dictation: runs in `await_consent`.
  std::function<bool()> consent;
  bool await_consent() override { return consent ? consent() : false; }

  std::vector<std::string> journal() const;
  void note(std::string entry);

  std::optional<std::string> open_error;
  // The journal entry ("click v") whose step fails, with this error text.
  std::string fail_at;
  std::string fail_text = "synthetic failure";
  // Runs after each successful click with its entry ("click v").
  std::function<void(const std::string&)> on_click;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> journal_;
  std::vector<std::uint8_t> own_keys_;
};

}  // namespace voxkite::platform::fake
