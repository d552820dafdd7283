/*
 * Turns each key action into a line of text, compares it with the chosen failure point and, if it
 * may pass, adds it to the owner's journal. A session remembers the keys it holds down and
 * releases them when destroyed. Sessions write to the synthesizer that opened them, so it must
 * outlive them.
 */
#include "platform/fake/fake_key_synth.hpp"

#include <algorithm>
#include <set>

namespace voxkite::platform::fake {

std::string key_name(Key key) {
  switch (key) {
    case Key::Control: return "Control";
    case Key::Shift: return "Shift";
    case Key::Insert: return "Insert";
  }
  return "?";
}

namespace {

class FakeSession final : public KeySession {
 public:
  explicit FakeSession(FakeKeySynth& owner) : owner_(owner) {}
  ~FakeSession() override {
    // Last pressed is released first. If "click v" fails after "press Control", the journal reads
    // "press Control", "release Control (session end)".
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) owner_.note("release " + *it + " (session end)");
  }
  std::expected<void, std::string> press(Key key) override {
    auto step = "press " + key_name(key);
    // A failed press returns before the key is noted as held, so the destructor does not release
    // it.
    if (auto r = attempt(step); !r) return r;
    held_.push_back(key_name(key));
    return {};
  }
  std::expected<void, std::string> release(Key key) override {
    auto step = "release " + key_name(key);
    // A failed release leaves the key in held_, and the session's end then releases it.
    if (auto r = attempt(step); !r) return r;
    std::erase(held_, key_name(key));
    return {};
  }
  std::expected<void, std::string> click(Key key) override { return clicked("click " + key_name(key)); }
  std::expected<void, std::string> click_character(char32_t c) override {
    std::string s(1, static_cast<char>(c));
    return clicked("click " + s);
  }

 private:
  std::expected<void, std::string> attempt(const std::string& step) {
    // The whole text must match, and every matching step fails, not just the first; a failed step
    // is not journaled.
    if (step == owner_.fail_at) return std::unexpected(owner_.fail_text);
    owner_.note(step);
    return {};
  }
  std::expected<void, std::string> clicked(const std::string& step) {
    if (auto r = attempt(step); !r) return r;
    // The click is in the journal and the lock is free by now, so the hook may read journal().
    if (owner_.on_click) owner_.on_click(step);
    return {};
  }
  FakeKeySynth& owner_;
  std::vector<std::string> held_;
};

}  // namespace

std::expected<std::unique_ptr<KeySession>, std::string> FakeKeySynth::open_session() {
  if (open_error) return std::unexpected(*open_error);
  return std::make_unique<FakeSession>(*this);
}

std::vector<std::string> FakeKeySynth::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void FakeKeySynth::note(std::string entry) {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(entry));
}

}  // namespace voxkite::platform::fake
