// display: private --wm-config tests/data/openbox/no-keybindings.xml
// Global shortcuts on a real X server: a combination reaches its handler and not the
// focused entry, whatever the lock keys; one held by another X client gives the
// user's sentence and one notice; a cancel variant the window manager holds is said
// once; a keyboard mapping change moves the grab; on a layout without a Latin group a
// letter's shortcut is the key at the letter's US place. The cancel key that the program's
// own push-to-talk hook holds during a hold is no other program's: its registration
// says nothing, and the key cancels once the hold has let it go.
#include <gtest/gtest.h>

#include "platform/global_shortcuts.hpp"
#include "platform/key_hook.hpp"
#include "src/dictation/ptt.hpp"
#include "src/dictation/shortcuts.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_actions.hpp"
#include "tests/support/x_test_keys.hpp"

#include <X11/keysym.h>

#include <atomic>

namespace voxkite {
namespace {

using platform::Chord;
constexpr std::uint8_t kCtrlAlt = platform::kChordCtrl | platform::kChordAlt;

struct ShortcutsOnX : ::testing::Test {
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  test::XTestKeys keys;
  std::shared_ptr<platform::GlobalShortcuts> facility = platform::make_global_shortcuts();
  std::atomic<int> presses{0}, releases{0};
  std::unique_ptr<test::EntryWindow> entry;

  void SetUp() override {
    ASSERT_TRUE(keys);
    ASSERT_TRUE(facility);
    entry = std::make_unique<test::EntryWindow>();
    ASSERT_TRUE(entry->wait_focused()) << entry->focus_report();
    // Keys reach the entry: no other client holds the keyboard (a window manager
    // still starting up may).
    ASSERT_TRUE(test::pump_until([&] {
      keys.down(XK_x);
      keys.up(XK_x);
      return test::pump_until([&] { return entry->saw("release x"); }, std::chrono::milliseconds(100));
    }));
  }
  platform::ShortcutHandler counter() {
    return [this](platform::ShortcutState s) { ++(s == platform::ShortcutState::Pressed ? presses : releases); };
  }
  void chord(KeyCode key) {
    keys.down(XK_Control_L);
    keys.down(XK_Alt_L);
    keys.key(key, true);
    keys.key(key, false);
    keys.up(XK_Alt_L);
    keys.up(XK_Control_L);
  }
  void fence(KeySym letter, const char* name) {
    keys.down(letter);
    keys.up(letter);
    ASSERT_TRUE(test::pump_until([&] { return entry->saw(std::string("release ") + name); }));
  }
};

TEST_F(ShortcutsOnX, ACombinationReachesItsHandlerWhateverTheLockKeys) {
  ASSERT_TRUE(facility->register_chord(Chord{kCtrlAlt, "KeyJ"}, counter()));
  EXPECT_TRUE(facility->is_registered(Chord{kCtrlAlt, "KeyJ"}));
  chord(keys.code(XK_j));
  ASSERT_TRUE(test::pump_until([&] { return presses == 1 && releases == 1; })) << presses << " " << releases;
  // With Num Lock on the grab still matches.
  keys.down(XK_Num_Lock);
  keys.up(XK_Num_Lock);
  chord(keys.code(XK_j));
  ASSERT_TRUE(test::pump_until([&] { return presses == 2; }));
  keys.down(XK_Num_Lock);
  keys.up(XK_Num_Lock);
  fence(XK_q, "q");
  EXPECT_FALSE(entry->saw("press j"));
  ASSERT_TRUE(facility->unregister_chord(Chord{kCtrlAlt, "KeyJ"}));
  EXPECT_FALSE(facility->unregister_chord(Chord{kCtrlAlt, "KeyJ"}));
  chord(keys.code(XK_j));
  fence(XK_w, "w");
  EXPECT_TRUE(entry->saw("press j"));
  EXPECT_EQ(presses, 2);
}

TEST_F(ShortcutsOnX, ACombinationHeldByAnotherClientIsInUse) {
  // Another program holds Ctrl+Alt+K.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  auto actions = std::make_shared<test::RecordingActions>();
  ptt::Ptt ptt(actions, nullptr);
  std::vector<std::string> toasts;
  shortcuts::Shortcuts s(shortcuts::Deps{facility, &ptt, actions,
                                         [&](std::string m, std::uint64_t d) { toasts.push_back(m + " " + std::to_string(d)); },
                                         [](std::function<void()> w) -> std::expected<void, std::string> {
                                           w();
                                           return {};
                                         },
                                         {}});
  ASSERT_TRUE(s.register_toggle_hotkey("Ctrl+Alt+L"));
  test::LogCapture logs;
  auto r = s.register_toggle_hotkey("Ctrl+Alt+K");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), shortcuts::kHotkeyInUse);
  EXPECT_EQ(toasts, (std::vector<std::string>{std::string(shortcuts::kHotkeyInUse) + " 3200"}));
  ASSERT_FALSE(logs.err().empty());
  EXPECT_EQ(logs.err()[0], "[zerin] " + std::string(shortcuts::kHotkeyInUse) + " (held by another program (BadAccess))");
  // The earlier combination is bound again and still works.
  chord(keys.code(XK_l));
  EXPECT_EQ(actions->wait_for(1), (std::vector<std::string>{"toggle"}));
  XCloseDisplay(other);
  ASSERT_TRUE(facility->unregister_chord(Chord{kCtrlAlt, "KeyL"}));
}

// Window managers bind Alt+Escape (openbox lowers the window with it): that cancel
// variant cannot be taken, which is said once, and Escape alone still cancels.
TEST_F(ShortcutsOnX, ACancelVariantTheWindowManagerHoldsLeavesEscapeCancelling) {
  Display* wm = XOpenDisplay(nullptr);
  ASSERT_TRUE(wm);
  for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(wm, XKeysymToKeycode(wm, XK_Escape), Mod1Mask | locks, DefaultRootWindow(wm), True, GrabModeAsync,
             GrabModeAsync);
  XSync(wm, False);
  auto actions = std::make_shared<test::RecordingActions>();
  ptt::Ptt ptt(actions, nullptr);
  shortcuts::Shortcuts s(shortcuts::Deps{facility, &ptt, actions, {},
                                         [](std::function<void()> w) -> std::expected<void, std::string> {
                                           w();
                                           return {};
                                         },
                                         {}});
  test::LogCapture logs;
  const std::vector<std::string> escape_only{"Escape"};
  for (int recording = 1; recording <= 3; ++recording) {
    s.register_cancel_shortcut();
    ASSERT_TRUE(test::pump_until([&] { return s.registered_cancel_hotkeys() == escape_only; }));
    keys.down(XK_Escape);
    keys.up(XK_Escape);
    ASSERT_EQ(actions->wait_for(recording).size(), static_cast<std::size_t>(recording));
    s.unregister_cancel_shortcut();
    ASSERT_TRUE(test::pump_until([&] { return !facility->is_registered(Chord{0, "Escape"}); }));
  }
  EXPECT_EQ(logs.err(), (std::vector<std::string>{
                            "[zerin] failed to register cancel shortcut (Alt+Escape): held by another program (BadAccess)"}));
  fence(XK_e, "e");
  EXPECT_FALSE(entry->saw("press Escape")) << "a cancelling Escape reached the window";
  XCloseDisplay(wm);
}

// The cancel shortcut is registered once a recording runs, which a hold of the
// push-to-talk key starts: the hook holds Escape for that hold (in every modifier
// state another client has left it), and hands it to the shortcut when the hold ends.
TEST_F(ShortcutsOnX, TheCancelKeyTheHookHoldsIsNoOtherProgramsAndCancelsAfterTheHold) {
  constexpr KeyCode kRightAlt = 108;
  ASSERT_TRUE(keys.open_physical());
  // The hook thread never ends: what it uses lives for the whole test program.
  static auto* live = new test::RecordingActions;
  static auto* hook_ptt = new ptt::Ptt(std::shared_ptr<test::RecordingActions>(std::shared_ptr<void>(), live),
                                       platform::make_key_hook());
  hook_ptt->set_cancel_key_vk(27);
  hook_ptt->set_toggle_key("Ctrl+Shift+Space");
  hook_ptt->set_ptt_key("AltRight");
  // The hook is live once a hold reaches the worker.
  ASSERT_TRUE(test::pump_until([&] {
    live->clear();
    keys.physical_tap(kRightAlt);
    return live->wait_for(2, std::chrono::milliseconds(100)).size() == 2;
  }));
  struct Case {
    const char* name;
    bool other_holds_alt_escape;
    std::vector<std::string> registered;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"no other client holds Escape", false, {"Escape", "Alt+Escape"}, {}},
      {"another client holds Alt+Escape",
       true,
       {"Escape"},
       {"[zerin] failed to register cancel shortcut (Alt+Escape): held by another program (BadAccess)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    if (c.other_holds_alt_escape)
      for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XGrabKey(other, XKeysymToKeycode(other, XK_Escape), Mod1Mask | locks, DefaultRootWindow(other), True,
                 GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    shortcuts::Shortcuts s(shortcuts::Deps{facility, hook_ptt, std::shared_ptr<ptt::PttActions>(std::shared_ptr<void>(), live),
                                           {},
                                           [](std::function<void()> w) -> std::expected<void, std::string> {
                                             w();
                                             return {};
                                           },
                                           {}});
    live->clear();
    // The user holds right Alt; the hook has let the keyboard go (and holds Escape) once
    // the key is up for the other programs.
    keys.physical_key(kRightAlt, true);
    ASSERT_EQ(live->wait_for(1), (std::vector<std::string>{"press"}));
    ASSERT_TRUE(test::pump_until([&] { return !keys.is_down(kRightAlt); }));
    test::LogCapture logs;
    s.register_cancel_shortcut();
    EXPECT_TRUE(test::pump_until([&] { return s.registered_cancel_hotkeys() == c.registered; }, std::chrono::seconds(5)))
        << ::testing::PrintToString(s.registered_cancel_hotkeys()) << ::testing::PrintToString(logs.err());
    EXPECT_EQ(logs.err(), c.said);
    keys.physical_key(kRightAlt, false);
    ASSERT_EQ(live->wait_for(2), (std::vector<std::string>{"press", "release"}));
    // The recording a toggle started would run on: Escape cancels it, once the
    // shortcut has the key from the hook (a moment after the hold's end, in which an
    // Escape reaches the window), and from then on never reaches the window.
    EXPECT_TRUE(test::pump_until([&] {
      keys.down(XK_Escape);
      keys.up(XK_Escape);
      return live->wait_for(3, std::chrono::milliseconds(100)).size() == 3;
    }, std::chrono::seconds(5)));
    fence(XK_e, "e");
    entry->clear_events();
    keys.down(XK_Escape);
    keys.up(XK_Escape);
    EXPECT_EQ(live->wait_for(4), (std::vector<std::string>{"press", "release", "cancel", "cancel"}));
    fence(XK_e, "e");
    EXPECT_FALSE(entry->saw("press Escape")) << "a cancelling Escape reached the window";
    s.unregister_cancel_shortcut();
    ASSERT_TRUE(test::pump_until([&] {
      return !facility->is_registered(Chord{0, "Escape"}) && !facility->is_registered(Chord{platform::kChordAlt, "Escape"});
    }));
    XCloseDisplay(other);
  }
}

// "ru" alone has no key that carries "e": the polish shortcut Ctrl+Shift+E is then the
// key where E sits on a US keyboard, as on Windows, registered without a word, and one
// registered before the user switched to that layout follows it there. A layout that
// has the letter keeps the shortcut on the key that types it.
TEST_F(ShortcutsOnX, ALetterShortcutIsTheKeyThatTypesTheLetterElseItsUSPlace) {
  constexpr KeyCode kUsE = 26, kUsD = 40;  // the keys of US "e" and "d"
  struct Case {
    const char* name;
    const char* setxkbmap;
    KeyCode letter;  // the key Ctrl+Shift+E is pressed on
    KeyCode other;   // a key that is not the shortcut's
  };
  const Case cases[] = {
      {"us(dvorak): E sits on US D", "-layout us -variant dvorak", kUsD, kUsE},
      {"ru alone: E's US place", "-layout ru -variant ''", kUsE, kUsD},
      {"ru,us with Russian active: the US group's E", "-layout ru,us -variant ,", kUsE, kUsD},
      {"us", "-layout us -variant ''", kUsE, kUsD},
  };
  auto set_layout = [&](const std::string& args) { return keys.set_layout(args); };
  struct Back {
    std::function<bool(const std::string&)> set;
    ~Back() { set("-layout us -variant ''"); }
  } back{set_layout};
  const auto press = [&](std::initializer_list<KeySym> modifiers, KeyCode key) {
    for (KeySym m : modifiers) keys.down(m);
    keys.key(key, true);
    keys.key(key, false);
    for (KeySym m : modifiers) keys.up(m);
  };
  constexpr std::uint8_t kCtrlShift = platform::kChordCtrl | platform::kChordShift;
  // Registered on the US layout, before any of the cases.
  ASSERT_TRUE(facility->register_chord(Chord{kCtrlAlt, "KeyE"}, counter()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_layout(c.setxkbmap));
    auto actions = std::make_shared<test::RecordingActions>();
    ptt::Ptt ptt(actions, nullptr);
    std::vector<std::string> toasts;
    shortcuts::Shortcuts s(shortcuts::Deps{facility, &ptt, actions,
                                           [&](std::string m, std::uint64_t) { toasts.push_back(m); },
                                           [](std::function<void()> w) -> std::expected<void, std::string> {
                                             w();
                                             return {};
                                           },
                                           {}});
    test::LogCapture logs;
    ASSERT_TRUE(s.register_toggle_hotkey("Ctrl+Alt+Space"));  // the fence below
    EXPECT_TRUE(s.register_polish_hotkey("CmdOrCtrl+Shift+E"));
    EXPECT_EQ(logs.err(), std::vector<std::string>{});
    EXPECT_EQ(toasts, std::vector<std::string>{});
    // The layout's change reaches the facility's connection in its own time, and
    // takes its grabs anew: a chord pressed meanwhile reaches the entry.
    EXPECT_TRUE(test::pump_until([&] {
      actions->clear();
      press({XK_Control_L, XK_Shift_L}, c.letter);
      return !actions->wait_for(1, std::chrono::milliseconds(100)).empty();
    })) << "Ctrl+Shift+E did not reach its handler";
    EXPECT_TRUE(test::pump_until([&] {
      presses = 0;
      press({XK_Control_L, XK_Alt_L}, c.letter);
      return test::pump_until([&] { return presses > 0; }, std::chrono::milliseconds(100));
    })) << "the shortcut registered before the layout changed did not follow the letter";
    // Once the handlers have heard everything so far (the fence's toggle comes after
    // it), the other key is no shortcut.
    press({XK_Control_L, XK_Alt_L}, XKeysymToKeycode(keys.display(), XK_space));
    ASSERT_TRUE(test::pump_until([&] { return !actions->seen().empty() && actions->seen().back() == "toggle"; }));
    actions->clear();
    presses = 0;
    press({XK_Control_L, XK_Shift_L}, c.other);
    press({XK_Control_L, XK_Alt_L}, c.other);
    press({XK_Control_L, XK_Alt_L}, XKeysymToKeycode(keys.display(), XK_space));
    EXPECT_EQ(actions->wait_for(1), std::vector<std::string>{"toggle"});
    EXPECT_EQ(presses, 0);
    ASSERT_TRUE(facility->unregister_chord(Chord{kCtrlShift, "KeyE"}));
    ASSERT_TRUE(facility->unregister_chord(Chord{kCtrlAlt, "Space"}));
  }
  ASSERT_TRUE(facility->unregister_chord(Chord{kCtrlAlt, "KeyE"}));
}

TEST_F(ShortcutsOnX, AKeyboardMappingChangeMovesTheGrab) {
  ASSERT_TRUE(facility->register_chord(Chord{kCtrlAlt, "KeyY"}, counter()));
  KeyCode old_code = keys.code(XK_y);
  KeyCode spare = keys.spare_keycode();
  ASSERT_NE(spare, 0);
  keys.move_keysym(XK_y, old_code, spare);
  bool moved = test::pump_until([&] {
    chord(spare);
    return presses > 0;
  });
  keys.move_keysym(XK_y, spare, old_code);
  EXPECT_TRUE(moved);
  ASSERT_TRUE(facility->unregister_chord(Chord{kCtrlAlt, "KeyY"}));
}

}  // namespace
}  // namespace voxkite
