/*
 * Turns shortcut text into a modifier set plus one canonical key, and maps key code names to
 * virtual-key codes and accelerator tokens. Combination text enters through parse_hotkey, which
 * tidies the pieces, has parse_accelerator read them and, on failure, logs the reason and returns
 * one fixed sentence. parse_accelerator offers each token to modifier_of first and to key_of only
 * when that gives none. The functions that take key code names trim them and compare with exact
 * case, whereas the accelerator grammar ignores ASCII case. Nothing is kept between calls, so no
 * order of calls is needed.
 */
#include "src/settings/hotkeys.hpp"

#include <array>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"

namespace voxkite::hotkeys {
namespace {

// Touches only a to z, so the result does not depend on the locale and the bytes of non-ASCII
// characters pass through unchanged.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Equal lengths are what make the b[i] in the loop a valid access.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// None does not mean a bad token: the caller then tries it as a key.
std::optional<std::uint8_t> modifier_of(std::string_view token) {
  std::string up = ascii_upper(token);
  if (up == "ALT" || up == "OPTION") return kAlt;
  // The "or" spellings resolve to Ctrl, while plain "Cmd" below is Super, so "CmdOrCtrl+K" and
  // "Cmd+K" are different shortcuts.
  if (up == "CTRL" || up == "CONTROL" || up == "CMDORCTRL" || up == "CMDORCONTROL" || up == "COMMANDORCTRL" ||
      up == "COMMANDORCONTROL")
    return kCtrl;
  if (up == "SHIFT") return kShift;
  if (up == "SUPER" || up == "CMD" || up == "COMMAND") return kSuper;
  return std::nullopt;
}

// Named keys of the grammar that are their own canonical code value.
constexpr std::array<std::string_view, 47> kNamedCodes = {
    "Backquote",      "Backslash",     "BracketLeft",    "BracketRight",  "Comma",           "Equal",
    "Minus",          "Period",        "Quote",          "Semicolon",     "Slash",           "Backspace",
    "CapsLock",       "Enter",         "Space",          "Tab",           "Delete",          "End",
    "Home",           "Insert",        "PageDown",       "PageUp",        "PrintScreen",     "ScrollLock",
    "NumLock",        "Pause",         "Escape",         "ArrowDown",     "ArrowLeft",       "ArrowRight",
    "ArrowUp",        "NumpadAdd",     "NumpadDecimal",  "NumpadDivide",  "NumpadEnter",     "NumpadEqual",
    "NumpadMultiply", "NumpadSubtract", "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp", "MediaPlay",
    "MediaPause",     "MediaPlayPause", "MediaStop",     "MediaTrackNext", "MediaTrackPrevious"};

// Short forms and their canonical code values.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kShortForms = {{
    {"Esc", "Escape"},
    {"Up", "ArrowUp"},
    {"Down", "ArrowDown"},
    {"Left", "ArrowLeft"},
    {"Right", "ArrowRight"},
    {"NumAdd", "NumpadAdd"},
    {"NumDecimal", "NumpadDecimal"},
    {"NumDivide", "NumpadDivide"},
    {"NumEnter", "NumpadEnter"},
    {"NumEqual", "NumpadEqual"},
    {"NumMultiply", "NumpadMultiply"},
    {"NumSubtract", "NumpadSubtract"},
    {"NumpadPlus", "NumpadAdd"},
    {"PauseBreak", "Pause"},
    {"VolumeDown", "AudioVolumeDown"},
    {"VolumeMute", "AudioVolumeMute"},
    {"VolumeUp", "AudioVolumeUp"},
    {"MediaTrackPrev", "MediaTrackPrevious"},
}};

// Punctuation characters and the code values they stand for.
constexpr std::array<std::pair<char, std::string_view>, 11> kPunctuation = {{
    {'`', "Backquote"},
    {'-', "Minus"},
    {'=', "Equal"},
    {'[', "BracketLeft"},
    {']', "BracketRight"},
    {'\\', "Backslash"},
    {';', "Semicolon"},
    {'\'', "Quote"},
    {',', "Comma"},
    {'.', "Period"},
    {'/', "Slash"},
}};

// "<prefix><n>" with n in [lo, hi], matched ignoring ASCII case; returns n.
std::optional<int> numbered(std::string_view token, std::string_view prefix, int lo, int hi) {
  // The token must be longer than the prefix, which guarantees at least one character to read as a
  // digit; a bare "F" stops here.
  if (token.size() <= prefix.size() || !ascii_iequals(token.substr(0, prefix.size()), prefix)) return std::nullopt;
  std::string_view digits = token.substr(prefix.size());
  // At most two digits keeps n below 100, so it cannot overflow. A leading zero is refused
  // ("F01"), but a single "0" stays valid for "Digit0".
  if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // The range belongs to the caller: "F25" reads as 25 and is refused because the function keys
  // are asked for with 1 to 24.
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// The canonical code value of a key token, or none when it is not a key of the grammar.
std::optional<std::string> key_of(std::string_view token) {
  // One-character tokens are settled entirely in this block: "z" gives "KeyZ", "7" gives "Digit7",
  // ";" gives "Semicolon", and any other character is no key.
  if (token.size() == 1) {
    char c = token[0];
    if (c >= 'a' && c <= 'z') return std::string("Key") + static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return std::string("Key") + c;
    if (c >= '0' && c <= '9') return std::string("Digit") + c;
    for (auto [ch, code] : kPunctuation)
      if (ch == c) return std::string(code);
    return std::nullopt;
  }
  // The table's spelling is returned, not the token's, so "escape" and "ESC" both end as "Escape"
  // and equal shortcuts compare equal.
  for (auto code : kNamedCodes)
    if (ascii_iequals(token, code)) return std::string(code);
  for (auto [form, code] : kShortForms)
    if (ascii_iequals(token, form)) return std::string(code);
  // "keyz" becomes "KeyZ". A fourth character that is not a letter falls through to the numbered
  // forms.
  if (token.size() == 4 && ascii_iequals(token.substr(0, 3), "Key")) {
    char c = token[3];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return std::string("Key") + c;
  }
  if (auto n = numbered(token, "Digit", 0, 9)) return "Digit" + std::to_string(*n);
  if (auto n = numbered(token, "F", 1, 24)) return "F" + std::to_string(*n);
  if (auto n = numbered(token, "Numpad", 0, 9)) return "Numpad" + std::to_string(*n);
  // "Num5" and "Numpad5" both give "Numpad5". The long form cannot match here, because the "pad5"
  // left after "Num" exceeds two characters.
  if (auto n = numbered(token, "Num", 0, 9)) return "Numpad" + std::to_string(*n);
  return std::nullopt;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator acc;
  // Without a "+" the whole text must be a key: modifiers are not tried, so "Shift" alone is an
  // unknown key. Nothing is trimmed on this path either; parse_hotkey has already done that.
  if (text.find('+') == std::string_view::npos) {
    auto key = key_of(text);
    if (!key) return std::unexpected("unknown key `" + std::string(text) + "`");
    acc.key = std::move(*key);
    return acc;
  }
  std::size_t start = 0;
  bool have_key = false;
  for (;;) {
    std::size_t plus = text.find('+', start);
    // On the last piece plus is npos, which as a length means "to the end". After a trailing "+",
    // start equals the text's size, which substr allows and answers with an empty view, so "Ctrl+"
    // ends as an empty token.
    std::string_view token = text::trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (token.empty()) return std::unexpected(std::string("empty token"));
    // The key has to come last: "A+Ctrl" and "A+B" both stop at their second token.
    if (have_key) return std::unexpected("unexpected token `" + std::string(token) + "` after the key");
    if (auto m = modifier_of(token)) {
      // Modifiers may come in any order, and a repeated one changes nothing: "Ctrl+Control+A"
      // equals "Ctrl+A".
      acc.modifiers |= *m;
    } else {
      auto key = key_of(token);
      if (!key) return std::unexpected("unknown key `" + std::string(token) + "`");
      acc.key = std::move(*key);
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached by text made of modifiers alone, such as "Ctrl+Shift".
  if (!have_key) return std::unexpected(std::string("no key after the modifiers"));
  return acc;
}

std::string accelerator_to_string(const Accelerator& accelerator) {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  // The order is fixed here, not taken from what was typed: "shift+ctrl+space" prints as
  // "Ctrl+Shift+Space". The text of a parsed accelerator parses back to an equal value.
  if (accelerator.modifiers & kCtrl) add("Ctrl");
  if (accelerator.modifiers & kAlt) add("Alt");
  if (accelerator.modifiers & kShift) add("Shift");
  if (accelerator.modifiers & kSuper) add("Super");
  add(accelerator.key);
  return out;
}

std::string normalize_hotkey_text(std::string_view text) {
  std::string_view whole = text::trim(text);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = whole.find('+', start);
    std::string_view piece = text::trim(whole.substr(start, plus == std::string_view::npos ? plus : plus - start));
    // modifier_of knows "option" but not "opt", so this replacement is what lets "opt+z" parse.
    // Only a whole piece is replaced, never part of a longer word.
    if (ascii_iequals(piece, "opt") || ascii_iequals(piece, "option"))
      out += "Alt";
    else
      out += piece;
    if (plus == std::string_view::npos) break;
    // The separator is kept even beside an empty piece, so "Ctrl++A" still reaches the parser with
    // its gap and is refused. A full example: " opt + z " becomes "Alt+z", then kAlt with "KeyZ".
    out += '+';
    start = plus + 1;
  }
  return out;
}

std::expected<Accelerator, std::string> parse_hotkey(std::string_view text) {
  auto parsed = parse_accelerator(normalize_hotkey_text(text));
  if (!parsed) {
    // The log line carries the text as entered, before normalising, and the parser's reason; the
    // caller gets neither.
    log::err("[zerin] invalid hotkey \"{}\": {}", text, parsed.error());
    return std::unexpected(std::string(kInvalidHotkeySentence));
  }
  return parsed;
}

std::string normalize_ptt_hotkey(std::string_view text) {
  std::string_view t = text::trim(text);
  // Only blank text and combinations fall back. A single name is not checked against the key
  // tables, so an unknown one comes back trimmed.
  if (t.empty() || t.find('+') != std::string_view::npos) return "AltRight";
  return std::string(t);
}

bool is_modifier_key_code(std::string_view code) {
  std::string_view t = text::trim(code);
  // The comparison is exact, so "altright" does not count. cancel_shortcut_variants relies on this
  // list to decide whether a second variant is made.
  for (std::string_view m : {"Fn", "Function", "AltLeft", "AltRight", "MetaLeft", "MetaRight", "ShiftLeft",
                             "ShiftRight", "ControlLeft", "ControlRight"})
    if (t == m) return true;
  return false;
}

std::optional<std::uint8_t> key_code_to_vk(std::string_view code) {
  std::string_view t = text::trim(code);
  if (t.size() == 1) {
    char c = t[0];
    // Letters and digits have virtual-key codes equal to their upper-case ASCII values: "a" gives
    // 65, "7" gives 55.
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<std::uint8_t>(c);
    return std::nullopt;
  }
  if (t.size() == 4 && t.substr(0, 3) == "Key" && t[3] >= 'A' && t[3] <= 'Z') return static_cast<std::uint8_t>(t[3]);
  if (t.size() == 6 && t.substr(0, 5) == "Digit" && t[5] >= '0' && t[5] <= '9')
    return static_cast<std::uint8_t>(t[5]);
  if (t.size() >= 2 && t.size() <= 3 && t[0] == 'F' && t[1] != '0') {
    // Exact spelling only: "F1".."F24".
    int n = 0;
    // A character that is not a digit sets n to -1, and the n >= 0 test keeps it there, so "F1x"
    // fails the range check below.
    for (char c : t.substr(1)) n = (c >= '0' && c <= '9' && n >= 0) ? n * 10 + (c - '0') : -1;
    // The function keys are consecutive from 112: F1 is 111 + 1, F24 is 111 + 24 = 135.
    if (n >= 1 && n <= 24) return static_cast<std::uint8_t>(111 + n);
  }
  // Left and right modifiers have separate codes, a distinction accelerator text cannot express.
  // Keep the array size equal to the number of rows: a larger size would leave entries with an
  // empty name and code 0, which blank input would match.
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 38> kNamed = {{
      {"Backspace", 8},     {"Tab", 9},          {"Enter", 13},         {"Pause", 19},        {"CapsLock", 20},
      {"Escape", 27},       {"Space", 32},       {"PageUp", 33},        {"PageDown", 34},     {"End", 35},
      {"Home", 36},         {"ArrowLeft", 37},   {"ArrowUp", 38},       {"ArrowRight", 39},   {"ArrowDown", 40},
      {"Insert", 45},       {"Delete", 46},      {"MetaLeft", 91},      {"MetaRight", 92},    {"NumLock", 144},
      {"ScrollLock", 145},  {"ShiftLeft", 160},  {"ShiftRight", 161},   {"ControlLeft", 162}, {"ControlRight", 163},
      {"AltLeft", 164},     {"AltRight", 165},   {"Semicolon", 186},    {"Equal", 187},       {"Comma", 188},
      {"Minus", 189},       {"Period", 190},     {"Slash", 191},        {"Backquote", 192},   {"BracketLeft", 219},
      {"Backslash", 220},   {"BracketRight", 221}, {"Quote", 222},
  }};
  for (auto [name, vk] : kNamed)
    if (t == name) return vk;
  return std::nullopt;
}

std::string key_code_to_accelerator(std::string_view code) {
  std::string_view t = text::trim(code);
  if (t == "Fn" || t == "Function") return "F20";
  // The side is dropped here and in the next three lines because the accelerator grammar has one
  // modifier for both keys.
  if (t == "AltLeft" || t == "AltRight") return "Alt";
  if (t == "ControlLeft" || t == "ControlRight") return "Control";
  if (t == "ShiftLeft" || t == "ShiftRight") return "Shift";
  if (t == "MetaLeft" || t == "MetaRight") return "Super";
  // The short arrow names are spellings key_of accepts, so "ArrowUp" survives the trip through
  // "Up".
  if (t == "ArrowUp") return "Up";
  if (t == "ArrowDown") return "Down";
  if (t == "ArrowLeft") return "Left";
  if (t == "ArrowRight") return "Right";
  if (t.size() == 4 && t.substr(0, 3) == "Key") return std::string(t.substr(3));
  if (t.size() == 6 && t.substr(0, 5) == "Digit") return std::string(t.substr(5));
  // Names without a special token, such as "F13" or "Escape", are their own accelerator text.
  return std::string(t);
}

std::vector<std::string> cancel_shortcut_variants(std::string_view cancel_token, std::string_view ptt_code) {
  // The bare token is always present and always first, whatever the push-to-talk key is.
  std::vector<std::string> out{std::string(cancel_token)};
  if (is_modifier_key_code(ptt_code)) {
    // With "AltRight" and "Escape" the result is "Escape" and "Alt+Escape"; with "F13" for
    // push-to-talk it is "Escape" alone.
    std::string combined = key_code_to_accelerator(ptt_code) + "+" + std::string(cancel_token);
    if (combined != cancel_token) out.push_back(std::move(combined));
  }
  return out;
}

}  // namespace voxkite::hotkeys
