// Synthetic key strokes sent to the focused window.
//
// A session presses and releases keys; modifiers the user still holds (the shortcut
// that started the work) are released when the session opens, so that the keys sent
// are exactly those asked for, and every key the session pressed and did not release
// is released when it ends. On X11 this is XTest.
//
// Threads: a session belongs to the thread that opened it (the program opens them on
// the main thread).
#pragma once

#include <expected>
#include <memory>
#include <string>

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

class KeySynth {
 public:
  virtual ~KeySynth() = default;
  // Fails with the facility's message when no keys can be sent.
  virtual std::expected<std::unique_ptr<KeySession>, std::string> open_session() = 0;
};

std::shared_ptr<KeySynth> system_key_synth();

}  // namespace voxkite::platform
