// Shortcut text rules and key tables: pure functions, no state, any thread.
//
// Combinations are accelerator text ("CmdOrCtrl+Shift+Space"); single keys are
// UI Events KeyboardEvent code values ("AltRight", "KeyA", "F13"), called key code
// names here. Windows virtual-key codes stay the program's key identity: the
// keyboard layer of each platform maps them to its own key numbers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::hotkeys {

enum Modifier : std::uint8_t {
  kAlt = 1 << 0,
  kCtrl = 1 << 1,
  kShift = 1 << 2,
  kSuper = 1 << 3,  // the Windows key
};

// A parsed shortcut: a set of modifiers and exactly one key, a UI Events code value
// in its canonical spelling ("KeyZ", "Digit7", "Escape", "ArrowUp", "NumpadAdd").
struct Accelerator {
  std::uint8_t modifiers = 0;
  std::string key;
  bool operator==(const Accelerator&) const = default;
};

// The accelerator grammar. The error is a reason for log lines only.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);
// Text form for log lines, e.g. "Ctrl+Shift+Space".
std::string accelerator_to_string(const Accelerator& accelerator);

// Trims the text, then each "+"-separated piece; "opt"/"option" become "Alt".
std::string normalize_hotkey_text(std::string_view text);

inline constexpr std::string_view kInvalidHotkeySentence =
    "Enter a valid hotkey, e.g. Cmd/Ctrl+Shift+Space or Shift+z.";
// Normalises and parses; on failure logs the reason and returns the sentence above.
std::expected<Accelerator, std::string> parse_hotkey(std::string_view text);

// The push-to-talk key is always one key: "AltRight" for a blank text or a combination.
std::string normalize_ptt_hotkey(std::string_view text);

bool is_modifier_key_code(std::string_view code);

// Windows virtual-key code (1-255) of a key code name, or none.
std::optional<std::uint8_t> key_code_to_vk(std::string_view code);

// The token accelerator text uses for a key code name ("AltRight" -> "Alt",
// "KeyA" -> "A", "ArrowUp" -> "Up"); anything else comes back trimmed.
std::string key_code_to_accelerator(std::string_view code);

// The accelerator texts the cancel key is registered under while a recording runs:
// the cancel token, and "<ptt token>+<cancel token>" when push-to-talk is a modifier.
std::vector<std::string> cancel_shortcut_variants(std::string_view cancel_token, std::string_view ptt_code);

}  // namespace voxkite::hotkeys
