// Global shortcuts: a key combination that reaches this program whichever window has
// the focus, and is kept from that window.
//
// On X11 (platform/x11/global_shortcuts_x11.cpp) a combination is a passive grab of
// its key on the root window, once for every on/off state of Caps, Num and Scroll
// Lock; a grab the server refuses because another client holds it means "in use by
// another app". The key is followed through keyboard mapping changes.
//
// Thread rules: every member may be called from any thread, also from inside a
// handler. Handlers run on the facility's own thread, one at a time; a handler that
// blocks delays the later ones.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace voxkite::platform {

// Modifier bits, as in the program's accelerator.
enum ChordModifier : std::uint8_t { kChordAlt = 1, kChordCtrl = 2, kChordShift = 4, kChordSuper = 8 };

// A combination: modifier bits and one key, a UI Events KeyboardEvent code value in
// its canonical spelling ("KeyZ", "Digit7", "Escape", "ArrowUp", "NumpadAdd").
struct Chord {
  std::uint8_t modifiers = 0;
  std::string key;
  bool operator==(const Chord&) const = default;
};

// The combination as a log line names it: "Ctrl+Alt+Shift+Super+KeyE".
inline std::string chord_text(const Chord& chord) {
  std::string out;
  if (chord.modifiers & kChordCtrl) out += "Ctrl+";
  if (chord.modifiers & kChordAlt) out += "Alt+";
  if (chord.modifiers & kChordShift) out += "Shift+";
  if (chord.modifiers & kChordSuper) out += "Super+";
  return out + chord.key;
}

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(ShortcutState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails with a reason (for log lines) when the key is unknown, the combination is
  // registered by this program already, or another program holds it.
  virtual std::expected<void, std::string> register_chord(const Chord& chord, ShortcutHandler handler) = 0;
  // Fails when this program has not registered the combination.
  virtual std::expected<void, std::string> unregister_chord(const Chord& chord) = 0;
  virtual bool is_registered(const Chord& chord) = 0;
};

// The system's facility (X11 here): its own connection and thread, opened on the
// first call; nullptr with the reason in `error` when there is no display.
std::shared_ptr<GlobalShortcuts> make_global_shortcuts(std::string* error = nullptr);

}  // namespace voxkite::platform
