// Key strokes through the XTest extension on a connection of our own.
#include "platform/key_synth.hpp"

#include "platform/linux/x11_errors.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace voxkite::platform {
namespace {

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::Control: return XK_Control_L;
    case Key::Shift: return XK_Shift_L;
    case Key::Insert: return XK_Insert;
  }
  // A value outside the enum ends here; code_of turns NoSymbol into 0, which press_code and
  // release_code refuse.
  return NoSymbol;
}

// Latin-1 characters are their own keysym; the rest use the Unicode keysym range.
KeySym keysym_of_character(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  // The euro sign, U+20AC, becomes 0x010020AC, while U+00E9 has already returned as plain 0xE9.
  return static_cast<KeySym>(0x01000000 + c);
}

// The modifier keys that are down now. Caps Lock is a lock, not a held key.
std::vector<KeyCode> held_modifiers(Display* display) {
  std::vector<KeyCode> down;
  char keys[32];
  XQueryKeymap(display, keys);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return down;
  for (int modifier = 0; modifier < 8; ++modifier) {
    if (modifier == LockMapIndex) continue;
    for (int i = 0; i < map->max_keypermod; ++i) {
      KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
      // The map has one row of max_keypermod slots per modifier, with 0 in unused slots. The key
      // state is one bit per keycode: code 50 is bit 2 of byte 6.
      if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) down.push_back(code);
    }
  }
  XFreeModifiermap(map);
  return down;
}

// Holds the synth's mutex for its whole life, so a second open_session or an
// await_modifiers_released on the same synth blocks until it is destroyed. The display is borrowed
// from the synth, which must outlive the session.
class XTestSession final : public KeySession {
 public:
  XTestSession(Display* display, std::unique_lock<std::mutex> lock) : display_(display), lock_(std::move(lock)) {
    release_held_modifiers();
  }
  ~XTestSession() override {
    // Keys still pressed go up in reverse order: after Control then Shift, Shift is released
    // first. The mutex is let go only after this body, when lock_ is destroyed, so the next
    // session starts after the server has handled these releases.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    XSync(display_, False);
  }

  std::expected<void, std::string> press(Key key) override { return press_code(code_of(keysym_of(key))); }
  std::expected<void, std::string> release(Key key) override { return release_code(code_of(keysym_of(key))); }
  std::expected<void, std::string> click(Key key) override { return click_code(code_of(keysym_of(key))); }
  std::expected<void, std::string> click_character(char32_t c) override {
    auto code = code_of(keysym_of_character(c));
    // Tested before click_code so that the caller learns the character is the problem, not a named
    // key.
    if (code == 0) return std::unexpected(std::string("no key of the keyboard layout types that character"));
    return click_code(code);
  }

 private:
  KeyCode code_of(KeySym sym) { return sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym); }

  std::expected<void, std::string> press_code(KeyCode code) {
    if (code == 0) return std::unexpected(std::string("the key is not on the keyboard layout"));
    if (!XTestFakeKeyEvent(display_, code, True, CurrentTime)) return std::unexpected(std::string("XTest refused the key"));
    // Recorded only once the press is queued, so the destructor releases just what this session
    // pressed.
    held_.push_back(code);
    XFlush(display_);
    return {};
  }
  std::expected<void, std::string> release_code(KeyCode code) {
    if (code == 0) return std::unexpected(std::string("the key is not on the keyboard layout"));
    if (!XTestFakeKeyEvent(display_, code, False, CurrentTime)) return std::unexpected(std::string("XTest refused the key"));
    // Drops every entry for the code, so a key pressed twice needs one release.
    std::erase(held_, code);
    XFlush(display_);
    return {};
  }
  std::expected<void, std::string> click_code(KeyCode code) {
    // A failed press sends no release; a failed release leaves the code in held_ for the
    // destructor.
    if (auto r = press_code(code); !r) return r;
    return release_code(code);
  }

  // Synthetic modifiers still down (a session of a process that died) are let go;
  // the server ignores the release of a key that only the real keyboard holds.
  void release_held_modifiers() {
    for (KeyCode code : held_modifiers(display_)) XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  }

  Display* display_;
  std::unique_lock<std::mutex> lock_;
  std::vector<KeyCode> held_;
};

class XTestKeySynth final : public KeySynth {
 public:
  ~XTestKeySynth() override {
    if (display_) XCloseDisplay(display_);
  }
  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override {
    std::unique_lock lock(mutex_);
    // Opened on first use and kept for later sessions; after a failure the pointer stays null and
    // the next call tries again.
    if (!display_) display_ = XOpenDisplay(nullptr);
    if (!display_) return std::unexpected(std::string("cannot open the X display"));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor))
      return std::unexpected(std::string("the X server has no XTest extension"));
    // The lock moves into the session; the error returns above drop it at once.
    return std::make_unique<XTestSession>(display_, std::move(lock));
  }

  // Polls about every 10 ms. The state is read before the deadline is checked, so a zero limit
  // still gets one look.
  bool await_modifiers_released(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        // Locked per poll and free during the sleep, so a session can open in between. Time spent
        // waiting for an open session can run past the limit.
        std::lock_guard lock(mutex_);
        if (!display_) display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        if (held_modifiers(display_).empty()) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::mutex mutex_;
  Display* display_ = nullptr;
};

}  // namespace

// Each call gives a synth with its own mutex and connection, so sessions of two synths do not wait
// for each other.
std::shared_ptr<KeySynth> system_key_synth() { return std::make_shared<XTestKeySynth>(); }

}  // namespace voxkite::platform
