// Synthetic key strokes sent to the focused window.
//
// A session presses and releases keys; every key it pressed and did not release is
// released when it ends, and synthetic modifiers left pressed by anyone are let go
// when it opens. Modifiers the user still holds on the real keyboard (the shortcut
// that started the work) would change what the keys mean and cannot be released for
// the user: callers wait for them first. The program's own keys (push-to-talk,
// toggle, cancel) are neither: the keyboard hook keeps them from the application, a
// release of them would end the user's next hold, and a wait for them would last as
// long as that hold. On X11 this is XTest.
//
// Threads: a session belongs to the thread that opened it (the program opens them on
// the main thread); `await_modifiers_released` and `set_own_keys` may be called from
// any thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::platform {

enum class Key { Control, Shift, Insert };

class KeySession {
 public:
  virtual ~KeySession() = default;  // releases what is still pressed
  virtual std::expected<void, std::string> press(Key key) = 0;
  virtual std::expected<void, std::string> release(Key key) = 0;
  virtual std::expected<void, std::string> click(Key key) = 0;
  // Presses and releases the key that types `character` in the current layout.
  virtual std::expected<void, std::string> click_character(char32_t character) = 0;
};

// Part of `open_session`'s error when the user told the desktop not to let VoxKite
// send keys: the text is then left on the clipboard for the user, not put in by
// another road.
inline constexpr std::string_view kKeysRefused = "the user did not allow VoxKite to send keys";

class KeySynth {
 public:
  virtual ~KeySynth() = default;
  // Fails with the facility's message when no keys can be sent.
  virtual std::expected<std::unique_ptr<KeySession>, std::string> open_session() = 0;
  // Waits until no modifier key (Shift, Control, Alt, Super, AltGr) is held, at most
  // `limit`; true when none is.
  virtual bool await_modifiers_released(std::chrono::milliseconds limit) = 0;
  // The program's own keys as virtual-key codes, kept out of both the release at a
  // session's opening and the wait above.
  virtual void set_own_keys(std::vector<std::uint8_t> vks) = 0;
  // A desktop that asks the user, in a dialog of its own, before keys may be sent asks
  // again when a dictation needs them after the question went unanswered or the
  // permission was lost. This asks then and waits for the answer (at most as long as
  // that dialog stays up) and is true: the dialog had the keyboard focus meanwhile.
  // Else it is false at once. Called off the main thread, before the dictation's
  // target is checked, so that the text lands once the user allows.
  virtual bool await_consent() { return false; }
};

std::shared_ptr<KeySynth> system_key_synth();

}  // namespace voxkite::platform
