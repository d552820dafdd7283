/*
 * Translates between key codes, virtual-key codes and keysyms, with the keysym as the common form.
 * Letters, digits and function keys are worked out by offset, since their values run in unbroken
 * sequences; other keys are found in one constant table, searched from the top. A miss is an
 * ordinary result (NoSymbol, 0 or an empty string), not an error. Finding a key's place on a US
 * keyboard needs a compiled keymap, which is built at the first request and kept; nothing else
 * here holds state.
 */
#include "platform/xkb/key_names.hpp"

#include <array>
#include <map>

namespace voxkite::platform::xkb {
namespace {

// The first matching row wins, so order matters where a value occurs twice. AltRight and 165 both
// give Alt_R because that row precedes the ISO_Level3_Shift one, yet both keysyms lead back to
// 165.
struct KeyRow {
  std::string_view code;
  std::uint8_t vk;  // 0: none
  xkb_keysym_t sym;
};

// Named keys: UI Events code value, virtual-key code, keysym.
constexpr std::array<KeyRow, 67> kNamed = {{
    {"Backspace", 8, XKB_KEY_BackSpace},
    {"Tab", 9, XKB_KEY_Tab},
    {"Enter", 13, XKB_KEY_Return},
    {"Pause", 19, XKB_KEY_Pause},
    {"CapsLock", 20, XKB_KEY_Caps_Lock},
    {"Escape", 27, XKB_KEY_Escape},
    {"Space", 32, XKB_KEY_space},
    {"PageUp", 33, XKB_KEY_Prior},
    {"PageDown", 34, XKB_KEY_Next},
    {"End", 35, XKB_KEY_End},
    {"Home", 36, XKB_KEY_Home},
    {"ArrowLeft", 37, XKB_KEY_Left},
    {"ArrowUp", 38, XKB_KEY_Up},
    {"ArrowRight", 39, XKB_KEY_Right},
    {"ArrowDown", 40, XKB_KEY_Down},
    {"PrintScreen", 44, XKB_KEY_Print},
    {"Insert", 45, XKB_KEY_Insert},
    {"Delete", 46, XKB_KEY_Delete},
    {"MetaLeft", 91, XKB_KEY_Super_L},
    {"MetaRight", 92, XKB_KEY_Super_R},
    {"Numpad0", 96, XKB_KEY_KP_0},
    {"Numpad1", 97, XKB_KEY_KP_1},
    {"Numpad2", 98, XKB_KEY_KP_2},
    {"Numpad3", 99, XKB_KEY_KP_3},
    {"Numpad4", 100, XKB_KEY_KP_4},
    {"Numpad5", 101, XKB_KEY_KP_5},
    {"Numpad6", 102, XKB_KEY_KP_6},
    {"Numpad7", 103, XKB_KEY_KP_7},
    {"Numpad8", 104, XKB_KEY_KP_8},
    {"Numpad9", 105, XKB_KEY_KP_9},
    {"NumpadMultiply", 106, XKB_KEY_KP_Multiply},
    {"NumpadAdd", 107, XKB_KEY_KP_Add},
    {"NumpadSubtract", 109, XKB_KEY_KP_Subtract},
    {"NumpadDecimal", 110, XKB_KEY_KP_Decimal},
    {"NumpadDivide", 111, XKB_KEY_KP_Divide},
    {"NumpadEnter", 0, XKB_KEY_KP_Enter},
    {"NumpadEqual", 0, XKB_KEY_KP_Equal},
    {"NumLock", 144, XKB_KEY_Num_Lock},
    {"ScrollLock", 145, XKB_KEY_Scroll_Lock},
    {"ShiftLeft", 160, XKB_KEY_Shift_L},
    {"ShiftRight", 161, XKB_KEY_Shift_R},
    {"ControlLeft", 162, XKB_KEY_Control_L},
    {"ControlRight", 163, XKB_KEY_Control_R},
    {"AltLeft", 164, XKB_KEY_Alt_L},
    {"AltRight", 165, XKB_KEY_Alt_R},
    {"AudioVolumeMute", 173, XKB_KEY_XF86AudioMute},
    {"AudioVolumeDown", 174, XKB_KEY_XF86AudioLowerVolume},
    {"AudioVolumeUp", 175, XKB_KEY_XF86AudioRaiseVolume},
    {"MediaTrackNext", 176, XKB_KEY_XF86AudioNext},
    {"MediaTrackPrevious", 177, XKB_KEY_XF86AudioPrev},
    {"MediaStop", 178, XKB_KEY_XF86AudioStop},
    {"MediaPlayPause", 179, XKB_KEY_XF86AudioPlay},
    {"MediaPlay", 0, XKB_KEY_XF86AudioPlay},
    {"MediaPause", 0, XKB_KEY_XF86AudioPause},
    {"Semicolon", 186, XKB_KEY_semicolon},
    {"Equal", 187, XKB_KEY_equal},
    {"Comma", 188, XKB_KEY_comma},
    {"Minus", 189, XKB_KEY_minus},
    {"Period", 190, XKB_KEY_period},
    {"Slash", 191, XKB_KEY_slash},
    {"Backquote", 192, XKB_KEY_grave},
    {"BracketLeft", 219, XKB_KEY_bracketleft},
    {"Backslash", 220, XKB_KEY_backslash},
    {"BracketRight", 221, XKB_KEY_bracketright},
    {"Quote", 222, XKB_KEY_apostrophe},
    // Layouts that put AltGr on the right Alt key report it as the third level's shift.
    {"AltRight", 165, XKB_KEY_ISO_Level3_Shift},
    {"MetaLeft", 91, XKB_KEY_Meta_L},
}};

}  // namespace

xkb_keysym_t keysym_for_code(std::string_view c) {
  // The size is tested before any character is read. KeyC gives a + 2, the unshifted keysym c.
  if (c.size() == 4 && c.substr(0, 3) == "Key" && c[3] >= 'A' && c[3] <= 'Z')
    return XKB_KEY_a + static_cast<xkb_keysym_t>(c[3] - 'A');
  if (c.size() == 6 && c.substr(0, 5) == "Digit" && c[5] >= '0' && c[5] <= '9')
    return XKB_KEY_0 + static_cast<xkb_keysym_t>(c[5] - '0');
  // Names of two or three characters starting with F are settled here and never reach the table,
  // so a row with such a name would not be found.
  if (c.size() >= 2 && c.size() <= 3 && c[0] == 'F') {
    int n = 0;
    for (char ch : c.substr(1)) {
      if (ch < '0' || ch > '9') return XKB_KEY_NoSymbol;
      n = n * 10 + (ch - '0');
    }
    // With two digits at most, n stays below 100 and cannot overflow. F13 gives F1 + 12; F0 and
    // F25 give NoSymbol.
    return n >= 1 && n <= 24 ? XKB_KEY_F1 + static_cast<xkb_keysym_t>(n - 1) : XKB_KEY_NoSymbol;
  }
  for (const auto& row : kNamed)
    if (row.code == c) return row.sym;
  return XKB_KEY_NoSymbol;
}

xkb_keysym_t keysym_for_vk(std::uint8_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XKB_KEY_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XKB_KEY_0 + (vk - '0');
  // F1 to F24 are 112 to 135, so 123 gives F1 + 11, which is F12.
  if (vk >= 112 && vk <= 135) return XKB_KEY_F1 + (vk - 112);
  // Without the test for 0, a vk of 0 would match NumpadEnter, the first row that has no code.
  for (const auto& row : kNamed)
    if (row.vk == vk && vk != 0) return row.sym;
  return XKB_KEY_NoSymbol;
}

// Both cases of a letter give one code: a and A both return 65, as the code names the key and not
// the character typed.
std::uint8_t vk_for_keysym(xkb_keysym_t sym) {
  if (sym >= XKB_KEY_a && sym <= XKB_KEY_z) return static_cast<std::uint8_t>('A' + (sym - XKB_KEY_a));
  if (sym >= XKB_KEY_A && sym <= XKB_KEY_Z) return static_cast<std::uint8_t>(sym);
  if (sym >= XKB_KEY_0 && sym <= XKB_KEY_9) return static_cast<std::uint8_t>(sym);
  if (sym >= XKB_KEY_F1 && sym <= XKB_KEY_F24) return static_cast<std::uint8_t>(112 + (sym - XKB_KEY_F1));
  // Rows without a code are passed over, so XF86AudioPlay gives 179 from MediaPlayPause and
  // KP_Enter ends at 0.
  for (const auto& row : kNamed)
    if (row.sym == sym && row.vk != 0) return row.vk;
  return 0;
}

std::string keysym_name(xkb_keysym_t sym) {
  if (sym == XKB_KEY_NoSymbol) return {};
  char name[64];  // the longest keysym name is under 30 bytes
  // The call returns a negative number for an invalid keysym, which becomes an empty name.
  if (xkb_keysym_get_name(sym, name, sizeof name) <= 0) return {};
  return name;
}

// The map is filled during the first call, and the language makes concurrent first callers wait
// for it. If the context or keymap cannot be made, the empty map is kept and every later lookup
// gives an empty string.
std::string us_key_name(xkb_keysym_t sym) {
  // A US keyboard's keys by the keysyms they type, compiled once.
  static const std::map<xkb_keysym_t, std::string> places = [] {
    std::map<xkb_keysym_t, std::string> out;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) return out;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* us = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);  // the map keeps its own reference
    if (!us) return out;
    // Level is the outer loop so that an unshifted keysym on any key beats a shifted one on a
    // lower keycode. The exclamation mark is found only in the second pass, at AE01.
    for (xkb_level_index_t level = 0; level < 2; ++level)
      for (xkb_keycode_t code = xkb_keymap_min_keycode(us); code <= xkb_keymap_max_keycode(us); ++code) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(us, code, 0, level, &syms);
        const char* name = xkb_keymap_key_get_name(us, code);
        // Keycodes without a name or without keysyms at this level add nothing.
        for (int i = 0; i < n && name; ++i) out.emplace(syms[i], name);  // the first place stays
      }
    // The names belong to the keymap; the map holds copies of them, so it outlives this release.
    xkb_keymap_unref(us);
    return out;
  }();
  auto at = places.find(sym);
  return at == places.end() ? std::string() : at->second;
}

}  // namespace voxkite::platform::xkb
