// The desktop's default keyboard map (XKB_DEFAULT_RULES, _MODEL, _LAYOUT, _VARIANT,
// _OPTIONS, or xkbcommon's built-in ones), compiled by xkbcommon: which key types a
// keysym, for the Wayland key roads that send keys by their codes; and the key
// session those roads share, which looks the keys up there and releases at its end
// what it still holds.
//
// Threads: one owner at a time.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include "platform/key_synth.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

namespace voxkite::platform::wayland {

class DefaultKeymap {
 public:
  DefaultKeymap() = default;
  DefaultKeymap(const DefaultKeymap&) = delete;
  DefaultKeymap& operator=(const DefaultKeymap&) = delete;
  ~DefaultKeymap();

  std::expected<void, std::string> compile();
  xkb_keymap* keymap() const { return keymap_; }
  // The keycode (xkb's, evdev's plus 8) whose first level in the first layout gives
  // `sym`; else, when `shifted` is given, one whose second level (Shift) does, with
  // `*shifted` set.
  std::optional<xkb_keycode_t> code_of(xkb_keysym_t sym, bool* shifted = nullptr) const;

 private:
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
};

// A key session that sends keycodes (xkb's) through `send`, holding its road's lock.
class KeycodeSession : public KeySession {
 public:
  KeycodeSession(std::unique_lock<std::mutex> lock, const DefaultKeymap& keymap)
      : lock_(std::move(lock)), keymap_(keymap) {}
  // Subclasses call `release_held` in their destructor, while `send` still works.
  std::expected<void, std::string> press(Key key) override;
  std::expected<void, std::string> release(Key key) override;
  std::expected<void, std::string> click(Key key) override;
  std::expected<void, std::string> click_character(char32_t character) override;

 protected:
  virtual std::expected<void, std::string> send(xkb_keycode_t code, bool down) = 0;
  void release_held();

 private:
  std::expected<void, std::string> down(xkb_keycode_t code);
  std::expected<void, std::string> up(xkb_keycode_t code);
  std::unique_lock<std::mutex> lock_;
  const DefaultKeymap& keymap_;
  std::vector<xkb_keycode_t> held_;
};

// The road's key synth: one connection `C` (with `connect()`, `keymap()` and
// `key(code, down)`), connected at the start and again at each session when it went
// away, one session at a time. The compositor keeps the modifier state of its own
// keyboards and tells no other client about it: modifiers the user still holds
// cannot be waited for on these roads.
template <typename C>
class ConnectionSynth final : public KeySynth {
 public:
  explicit ConnectionSynth(std::string road) : road_(std::move(road)) {}
  std::expected<void, std::string> start() {
    std::lock_guard lock(mutex_);
    return connection_.connect();
  }
  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override {
    std::unique_lock lock(mutex_);
    if (auto r = connection_.connect(); !r) return std::unexpected(road_ + ": " + r.error());
    return std::make_unique<Session>(std::move(lock), connection_);
  }
  bool await_modifiers_released(std::chrono::milliseconds) override { return true; }
  void set_own_keys(std::vector<std::uint8_t>) override {}

 private:
  class Session final : public KeycodeSession {
   public:
    Session(std::unique_lock<std::mutex> lock, C& connection)
        : KeycodeSession(std::move(lock), connection.keymap()), c_(connection) {}
    ~Session() override { release_held(); }

   private:
    std::expected<void, std::string> send(xkb_keycode_t code, bool down) override { return c_.key(code, down); }
    C& c_;
  };

  std::string road_;
  std::mutex mutex_;
  C connection_;
};

// Makes and starts the road's synth; its error when the first connection fails.
template <typename C>
std::expected<std::shared_ptr<KeySynth>, std::string> start_connection_synth(std::string road) {
  auto synth = std::make_shared<ConnectionSynth<C>>(std::move(road));
  if (auto r = synth->start(); !r) return std::unexpected(r.error());
  return synth;
}

}  // namespace voxkite::platform::wayland
