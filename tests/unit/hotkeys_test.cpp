/*
 * Fixes the text rules for hotkeys: which accelerator texts parse and to what, how typed text is
 * tidied, and how key code names turn into virtual-key numbers, accelerator tokens and cancel
 * shortcuts. The functions under test map text to values, and no shortcut is registered with the
 * system. parse_accelerator judges the text as it stands, while parse_hotkey tidies it first and
 * on failure logs the cause and returns one fixed sentence. Most tests are tables run by a loop,
 * so a new spelling needs only a row. The last test joins the parts: the cancel shortcuts built
 * for the default keys must parse again.
 */
#include "src/settings/hotkeys.hpp"
#include "base/log.hpp"

#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace voxkite;
using namespace voxkite::hotkeys;

// The last piece is the key and the ones before it are modifiers, in any order and case. Modifiers
// are combined as bits, so repeats and synonyms merge: three spellings of control still give only
// kCtrl. CmdOrCtrl means control here, while Cmd alone means kSuper.
TEST(AcceleratorGrammar, ValidTextsParseToModifiersAndCanonicalKey) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    const char* key;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+Space", kCtrl | kShift, "Space"},
      {"option+shift+z", kAlt | kShift, "KeyZ"},
      {"Opt+Space", kAlt, "Space"},
      {"CmdOrCtrl+Shift+E", kCtrl | kShift, "KeyE"},
      {"COMMANDORCONTROL+a", kCtrl, "KeyA"},
      {"ctrl+a", kCtrl, "KeyA"},
      {"control+CmdOrControl+CommandOrCtrl+a", kCtrl, "KeyA"},
      {"Cmd+a", kSuper, "KeyA"},
      {"Command+a", kSuper, "KeyA"},
      {"super+alt+a", kSuper | kAlt, "KeyA"},
      {"Shift+Shift+A", kShift, "KeyA"},
      {"Shift + Ctrl + F5", kShift | kCtrl, "F5"},
      // Lone tokens are keys with no modifiers.
      {"z", 0, "KeyZ"},
      {"F13", 0, "F13"},
      {"Escape", 0, "Escape"},
      // Single characters.
      {"Ctrl+7", kCtrl, "Digit7"},
      {"Ctrl+`", kCtrl, "Backquote"},
      {"Ctrl+-", kCtrl, "Minus"},
      {"Ctrl+=", kCtrl, "Equal"},
      {"Ctrl+[", kCtrl, "BracketLeft"},
      {"Ctrl+]", kCtrl, "BracketRight"},
      {"Ctrl+\\", kCtrl, "Backslash"},
      {"Ctrl+;", kCtrl, "Semicolon"},
      {"Ctrl+'", kCtrl, "Quote"},
      {"Ctrl+,", kCtrl, "Comma"},
      {"Ctrl+.", kCtrl, "Period"},
      {"Ctrl+/", kCtrl, "Slash"},
      // Code values, any case.
      {"Alt+keyq", kAlt, "KeyQ"},
      {"Alt+DIGIT0", kAlt, "Digit0"},
      {"Alt+f24", kAlt, "F24"},
      {"Alt+f1", kAlt, "F1"},
      {"Alt+pagedown", kAlt, "PageDown"},
      {"Alt+Numpad9", kAlt, "Numpad9"},
      {"Alt+NumpadMultiply", kAlt, "NumpadMultiply"},
      {"Alt+MediaPlayPause", kAlt, "MediaPlayPause"},
      {"Alt+AudioVolumeMute", kAlt, "AudioVolumeMute"},
      {"Alt+PrintScreen", kAlt, "PrintScreen"},
      // Short forms.
      {"Alt+esc", kAlt, "Escape"},
      {"Alt+Up", kAlt, "ArrowUp"},
      {"Alt+down", kAlt, "ArrowDown"},
      {"Alt+Left", kAlt, "ArrowLeft"},
      {"Alt+Right", kAlt, "ArrowRight"},
      {"Alt+Num3", kAlt, "Numpad3"},
      {"Alt+NumAdd", kAlt, "NumpadAdd"},
      {"Alt+NumpadPlus", kAlt, "NumpadAdd"},
      {"Alt+NumEnter", kAlt, "NumpadEnter"},
      {"Alt+PauseBreak", kAlt, "Pause"},
      {"Alt+VolumeUp", kAlt, "AudioVolumeUp"},
      {"Alt+MediaTrackPrev", kAlt, "MediaTrackPrevious"},
  };
  for (const auto& c : cases) {
    auto r = parse_hotkey(c.text);
    // Stops at the first text that fails, because the next line reads the result.
    ASSERT_TRUE(r) << c.text;
    // The extra parentheses are needed: the macro would otherwise take the comma inside the braces
    // as a separator between its arguments.
    EXPECT_EQ(*r, (Accelerator{c.modifiers, c.key})) << c.text << " gave " << accelerator_to_string(*r);
  }
}

TEST(AcceleratorGrammar, InvalidTextsFailWithTheSentenceAndLogTheOriginalText) {
  // A text needs exactly one key, in last place, and no empty pieces. F0 and F25 lie just outside
  // F1 to F24, and Numpad10 and Digit10 just past the single digits. Names with a side, such as
  // AltLeft, are refused as the key of a combination even though other tables below accept them.
  const char* cases[] = {
      "",         "   ",      "Ctrl+",    "+A",        "Ctrl++A",   "Ctrl+Shift", "A+Shift",  "Ctrl",
      "Ctrl+A+B", "Ctrl+Fn",  "Ctrl+F25", "Ctrl+F0",   "Ctrl+AltLeft", "Ctrl+ControlRight", "Ctrl+ContextMenu",
      "Ctrl+é",   "Ctrl+Key", "Ctrl+Numpad10", "Ctrl+Digit10", "Ctrl+!", "Hyper+A",
  };
  for (const char* text : cases) {
    test::LogCapture log;
    auto r = parse_hotkey(text);
    ASSERT_FALSE(r) << text << " gave " << accelerator_to_string(*r);
    // The user sees the same sentence for every cause; what exactly was wrong goes to the log
    // alone.
    EXPECT_EQ(r.error(), "Enter a valid hotkey, e.g. Cmd/Ctrl+Shift+Space or Shift+z.");
    ASSERT_EQ(log.lines().size(), 1u) << text;
    EXPECT_TRUE(log.lines()[0].first);
    // Compares up to the start of the reason, so its wording may change. The quoted text is the
    // one passed in, before tidying: the row of three spaces is logged with its three spaces.
    EXPECT_EQ(log.lines()[0].second.rfind("[zerin] invalid hotkey \"" + std::string(text) + "\": ", 0), 0u)
        << log.lines()[0].second;
  }
}

TEST(AcceleratorGrammar, LoneTokenIsNotTrimmedByTheGrammarButIsByParseHotkey) {
  // The leading space counts as part of the token here, and no key has that name. parse_hotkey
  // removes it before the grammar sees the text.
  EXPECT_FALSE(parse_accelerator(" z"));
  EXPECT_EQ(*parse_hotkey(" z "), (Accelerator{0, "KeyZ"}));
}

// Only tidies and never judges: "ctrl++a" passes through unchanged and is left for the parser to
// refuse. A piece is replaced only when all of it is opt or option in any case, so "Optional"
// stays, and other pieces keep their case.
TEST(HotkeyText, NormalizeTrimsPiecesAndSpellsOptionAsAlt) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The literal with the ideographic space is split in two because the C of "Ctrl" is a hex digit
  // and would be read as part of the escape before it.
  const Case cases[] = {
      {" Option + shift+Z ", "Alt+shift+Z"},
      {"opt+Space", "Alt+Space"},
      {"OPT+x", "Alt+x"},
      {"Optional+x", "Optional+x"},
      {"ctrl++a", "ctrl++a"},  // empty pieces are kept
      {"+", "+"},
      {"\xE3\x80\x80" "Ctrl\xC2\xA0+\tA\n", "Ctrl+A"},  // Unicode white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_hotkey_text(c.in), c.out) << c.in;
}

// Empty text and text with a plus sign fall back to AltRight. A single name is trimmed but not
// checked against the key tables, as "anything" shows.
TEST(HotkeyText, PushToTalkKeyIsAlwaysOneKey) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "AltRight"}, {"   ", "AltRight"}, {"Ctrl+Space", "AltRight"}, {"+", "AltRight"},
      {" F13 ", "F13"}, {"ControlLeft", "ControlLeft"}, {"anything", "anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_ptt_hotkey(c.in), c.out) << c.in;
}

TEST(KeyTables, KeyCodeToVirtualKey) {
  struct Case {
    const char* code;
    int vk;  // 0: none
  };
  // Letters and digits map to the ASCII code of the capital letter or digit, so "q" and "KeyQ"
  // would both be 81. Function keys are 111 plus their number: F1 is 112 and F24 is 135. Single
  // letters may have either case, but names must match exactly, so "f5" and "escape" have no
  // number.
  const Case cases[] = {
      {"q", 81}, {"Q", 81}, {"a", 65}, {"z", 90}, {"7", 55}, {"0", 48}, {" 9 ", 57},
      {"KeyA", 65}, {"KeyZ", 90}, {"Digit0", 48}, {"Digit9", 57}, {"F1", 112}, {"F12", 123}, {"F13", 124},
      {"F24", 135},
      {"Backspace", 8}, {"Tab", 9}, {"Enter", 13}, {"Pause", 19}, {"CapsLock", 20}, {"Escape", 27},
      {"Space", 32}, {"PageUp", 33}, {"PageDown", 34}, {"End", 35}, {"Home", 36}, {"ArrowLeft", 37},
      {"ArrowUp", 38}, {"ArrowRight", 39}, {"ArrowDown", 40}, {"Insert", 45}, {"Delete", 46},
      {"MetaLeft", 91}, {"MetaRight", 92}, {"NumLock", 144}, {"ScrollLock", 145}, {"ShiftLeft", 160},
      {"ShiftRight", 161}, {"ControlLeft", 162}, {"ControlRight", 163}, {"AltLeft", 164}, {"AltRight", 165},
      {" AltRight\t", 165}, {"Semicolon", 186}, {"Equal", 187}, {"Comma", 188}, {"Minus", 189}, {"Period", 190},
      {"Slash", 191}, {"Backquote", 192}, {"BracketLeft", 219}, {"Backslash", 220}, {"BracketRight", 221},
      {"Quote", 222},
      // Outside the tables.
      {"Esc", 0}, {"esc", 0}, {"escape", 0}, {"keya", 0}, {"Keya", 0}, {"Fn", 0}, {"Numpad1", 0},
      {"PrintScreen", 0}, {"ContextMenu", 0}, {"F25", 0}, {"F0", 0}, {"F01", 0}, {"f5", 0}, {"Digit10", 0},
      {";", 0}, {"-", 0}, {"", 0}, {"\xC3\xA9", 0},
  };
  for (const auto& c : cases) {
    auto vk = key_code_to_vk(c.code);
    // The message after EXPECT_FALSE is evaluated only when the check fails, so an empty result is
    // not read.
    if (c.vk == 0)
      EXPECT_FALSE(vk) << c.code << " gave " << int(*vk);
    else
      EXPECT_EQ(vk, std::optional<std::uint8_t>(c.vk)) << c.code;
  }
}

// Left and right variants share one token, because an accelerator does not name a side. The prefix
// of Key or Digit is dropped only when one character follows: "Keya" gives "a", but "KeyAB" and
// "Digit" stay whole. Unknown names are returned trimmed and do not count as modifiers.
TEST(KeyTables, KeyCodeToAcceleratorTokenAndModifierKeys) {
  struct Case {
    const char* code;
    const char* token;
    bool modifier;
  };
  const Case cases[] = {
      {"Fn", "F20", true},           {"Function", "F20", true},      {"AltLeft", "Alt", true},
      {"AltRight", "Alt", true},     {"ControlLeft", "Control", true}, {"ControlRight", "Control", true},
      {"ShiftLeft", "Shift", true},  {"ShiftRight", "Shift", true},  {"MetaLeft", "Super", true},
      {"MetaRight", "Super", true},  {" AltRight ", "Alt", true},
      {"ArrowUp", "Up", false},      {"ArrowDown", "Down", false},   {"ArrowLeft", "Left", false},
      {"ArrowRight", "Right", false}, {"KeyA", "A", false},          {"Keya", "a", false},
      {"Digit5", "5", false},        {"Escape", "Escape", false},    {"F5", "F5", false},
      {"KeyAB", "KeyAB", false},     {"Digit", "Digit", false},      {" Escape ", "Escape", false},
      {"altright", "altright", false}, {"Numpad1", "Numpad1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_code_to_accelerator(c.code), c.token) << c.code;
    EXPECT_EQ(is_modifier_key_code(c.code), c.modifier) << c.code;
  }
}

TEST(KeyTables, CancelShortcutVariants) {
  using V = std::vector<std::string>;
  // While a modifier is held for push-to-talk, the cancel key arrives combined with it, so a
  // second text with that modifier's token is needed beside the plain one. F13 is not a modifier
  // and adds nothing.
  EXPECT_EQ(cancel_shortcut_variants("Escape", "AltRight"), (V{"Escape", "Alt+Escape"}));
  EXPECT_EQ(cancel_shortcut_variants("Escape", "ControlLeft"), (V{"Escape", "Control+Escape"}));
  EXPECT_EQ(cancel_shortcut_variants("Escape", "Fn"), (V{"Escape", "F20+Escape"}));
  EXPECT_EQ(cancel_shortcut_variants("Escape", "F13"), (V{"Escape"}));
  EXPECT_EQ(cancel_shortcut_variants("Q", "MetaRight"), (V{"Q", "Super+Q"}));
  // The defaults: the cancel key name turned into its token first.
  EXPECT_EQ(cancel_shortcut_variants(key_code_to_accelerator("Escape"), normalize_ptt_hotkey("")),
            (V{"Escape", "Alt+Escape"}));
  // Every variant of the defaults is valid accelerator text.
  for (const auto& text : cancel_shortcut_variants("Escape", "AltRight")) EXPECT_TRUE(parse_accelerator(text)) << text;
}
