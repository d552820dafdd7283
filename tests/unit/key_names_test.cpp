// link: voxkite_key_names
// The key names every key road shares: a key the settings name reaches each road as
// the same key (the hook by its virtual-key code, the portal, GNOME and sway by the
// keysym's name), and the names written are the ones xkbcommon reads back.
#include "platform/xkb/key_names.hpp"
#include "src/settings/hotkeys.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace voxkite;
using namespace voxkite::platform::xkb;

namespace {

// Every key code name of the settings' tables, and a few that are none.
const char* const kCodes[] = {
    "KeyA", "KeyZ", "Digit0", "Digit9", "F1", "F13", "F24", "Backspace", "Tab", "Enter", "Pause", "CapsLock",
    "Escape", "Space", "PageUp", "PageDown", "End", "Home", "ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown",
    "PrintScreen", "Insert", "Delete", "MetaLeft", "MetaRight", "Numpad0", "Numpad9", "NumpadAdd",
    "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadMultiply", "NumpadSubtract", "NumLock",
    "ScrollLock", "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight",
    "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp", "MediaPlay", "MediaPause", "MediaPlayPause", "MediaStop",
    "MediaTrackNext", "MediaTrackPrevious", "Semicolon", "Equal", "Comma", "Minus", "Period", "Slash", "Backquote",
    "BracketLeft", "Backslash", "BracketRight", "Quote"};

}  // namespace

// A key set by its code name is the same key by its virtual-key code (the hook and the
// X11 grabs go by that) and by its keysym (the Wayland roads bind that).
TEST(KeyNames, ACodeNameAndItsVirtualKeyMeanTheSameKey) {
  for (const char* code : kCodes) {
    const xkb_keysym_t sym = keysym_for_code(code);
    ASSERT_NE(sym, XKB_KEY_NoSymbol) << code;
    if (auto vk = hotkeys::key_code_to_vk(code)) {
      EXPECT_EQ(vk_for_keysym(sym), *vk) << code;
      EXPECT_EQ(keysym_for_vk(*vk), sym) << code;
    }
  }
  // Layouts with AltGr report the right Alt key as the third level's shift; the hook
  // still knows it as right Alt. Upper-case letters are their keys too.
  EXPECT_EQ(vk_for_keysym(XKB_KEY_ISO_Level3_Shift), 165);
  EXPECT_EQ(vk_for_keysym(XKB_KEY_Meta_L), 91);
  EXPECT_EQ(vk_for_keysym(XKB_KEY_Q), 81);
  EXPECT_EQ(vk_for_keysym(XKB_KEY_KP_Enter), 0);
  EXPECT_EQ(vk_for_keysym(XKB_KEY_Cyrillic_a), 0);
}

// The names the portal, GNOME and sway are given: xkbcommon's, read back to the same
// keysym; names outside the tables give none.
TEST(KeyNames, TheNamesWrittenAreReadBackToTheSameKey) {
  for (const char* code : kCodes) {
    const xkb_keysym_t sym = keysym_for_code(code);
    const std::string name = keysym_name(sym);
    ASSERT_FALSE(name.empty()) << code;
    EXPECT_EQ(xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS), sym) << code << " as " << name;
  }
  struct Case {
    const char* code;
    const char* name;  // "": none
  } cases[] = {
      {"KeyA", "a"},          {"Digit7", "7"},
      {"Space", "space"},     {"Enter", "Return"},
      {"PageUp", "Prior"},    {"AltRight", "Alt_R"},
      {"F24", "F24"},         {"MediaPlayPause", "XF86AudioPlay"},
      {"Quote", "apostrophe"}, {"NumpadEnter", "KP_Enter"},
      {"F25", ""},            {"F0", ""},
      {"F", ""},              {"Fn", ""},
      {"keya", ""},           {"KeyAB", ""},
      {"Key1", ""},           {"ContextMenu", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keysym_name(keysym_for_code(c.code)), c.name) << c.code;
  EXPECT_EQ(keysym_name(keysym_for_vk(0)), "");
  EXPECT_EQ(keysym_name(keysym_for_vk(255)), "");
}

// Where a character sits on a US keyboard, whatever the user's layout: at its first
// level, else at its second (a capital is its letter's key).
TEST(KeyNames, ACharacterHasItsUsKeyboardPlace) {
  struct Case {
    xkb_keysym_t sym;
    const char* place;  // "": none
  } cases[] = {
      {XKB_KEY_e, "AD03"},         {XKB_KEY_v, "AB04"},     {XKB_KEY_V, "AB04"},
      {XKB_KEY_1, "AE01"},         {XKB_KEY_slash, "AB10"}, {XKB_KEY_backslash, "BKSL"},
      {XKB_KEY_Cyrillic_u, ""},    {XKB_KEY_NoSymbol, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(us_key_name(c.sym), c.place) << c.sym;
}
