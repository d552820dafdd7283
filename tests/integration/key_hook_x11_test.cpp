// display: private
// The push-to-talk hook on a real X server under openbox with its usual key bindings:
// right Alt is kept from the focused GTK entry; Escape during the hold cancels and is
// kept too (handed on it would be Alt+Escape, which openbox binds to sending the
// focus elsewhere); another key tapped during the hold reaches the entry once and does
// not stay down; the key can change while held, and a keyboard mapping change moves
// the grab with the key. On a US and on a German (AltGr) layout, the physical right
// Alt key held during typing is invisible to the entry, and the keys typed meanwhile
// arrive as typed, without Alt or AltGr. On "ru" alone a letter key is the key at the
// letter's US place.
#include <gtest/gtest.h>

#include "platform/key_hook.hpp"
#include "platform/key_synth.hpp"
#include "src/dictation/ptt.hpp"
#include "tests/support/recording_actions.hpp"
#include "tests/support/x_test_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

namespace voxkite {
namespace {

// The physical right Alt key: Alt_R on a US layout, AltGr (ISO_Level3_Shift) on a
// German one.
constexpr KeyCode kRightAlt = 108;

struct HookOnX : ::testing::Test {
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  std::shared_ptr<test::RecordingActions> actions = std::make_shared<test::RecordingActions>();
  // The hook thread never ends; the objects it uses live for the whole test program.
  static inline ptt::Ptt* ptt = nullptr;
  static inline test::RecordingActions* live = nullptr;
  test::XTestKeys keys;
  std::unique_ptr<test::EntryWindow> entry;

  void SetUp() override {
    ASSERT_TRUE(keys);
    // The user types on the server's own keyboard: were the tests' keys on the XTest
    // keyboard, the hook's own release of a held key and the user's release would be
    // one device's, and whichever came second would be dropped by the server.
    ASSERT_TRUE(keys.open_physical());
    if (!ptt) {
      auto shared = std::make_shared<test::RecordingActions>();
      live = shared.get();
      ptt = new ptt::Ptt(shared, platform::make_key_hook());
    }
    live->clear();
    ptt->set_toggle_key("Ctrl+Shift+Space");
    ptt->set_cancel_key_vk(27);
    ptt->set_ptt_key("AltRight");
    entry = std::make_unique<test::EntryWindow>();
    ASSERT_TRUE(entry->wait_focused()) << entry->focus_report();
    // The hook is live once a key it watches reaches the worker.
    ASSERT_TRUE(settle());
  }

  // Taps a stand-in toggle key (Pause) until the hook reports it: the grabs are in place.
  // A busy machine can be slower than one round of that loop, so taps after the first
  // one reported may still be on their way and would each report a toggle into the
  // test. The hook reports in the order keys arrive: one tap of the push-to-talk key
  // after them is reported last, and once its release is in nothing of the taps is
  // left to come.
  bool settle() {
    ptt->set_toggle_key("Pause");
    bool ok = test::pump_until([&] {
      down(XK_Pause);
      up(XK_Pause);
      return !live->wait_for(1, std::chrono::milliseconds(50)).empty();
    });
    type(kRightAlt, true);
    type(kRightAlt, false);
    ok = test::pump_until([&] {
      auto seen = live->wait_for(1, std::chrono::milliseconds(10));
      return !seen.empty() && seen.back() == "release";
    }, std::chrono::seconds(30)) && ok;
    if (!ok) ADD_FAILURE() << "the hook reported " << ::testing::PrintToString(live->seen()) << " entry " << ::testing::PrintToString(entry->events());
    ptt->set_toggle_key("Ctrl+Shift+Space");
    live->clear();
    return ok;
  }

  // A key typed by the user, on the server's own keyboard (the program's key synthesis
  // has the XTest keyboard to itself, as on a desktop).
  void type(KeyCode code, bool down) { keys.physical_key(code, down); }
  void down(KeySym sym) { type(keys.code(sym), true); }
  void up(KeySym sym) { type(keys.code(sym), false); }

  std::vector<std::string> wait_actions(std::size_t n) {
    std::vector<std::string> seen;
    test::pump_until([&] { return (seen = live->wait_for(n, std::chrono::milliseconds(10))).size() >= n; });
    return seen;
  }
  // Taps `code`, then the stand-in toggle key Pause and a letter; returns whether the
  // tap reached the entry. The hook reports keys in the order they arrive, so its
  // actions for the tap are all in once Pause's toggle is; the entry's events once the
  // letter is. The actions are left in `live`.
  // The letter is one the layout has.
  bool tap_reaches_entry(KeyCode code, KeySym letter = XK_f, const char* name = "f") {
    entry->clear_events();
    live->clear();
    type(code, true);
    type(code, false);
    down(XK_Pause);
    up(XK_Pause);
    fence(letter, name);
    EXPECT_TRUE(test::pump_until([&] { return std::ranges::count(live->seen(), "toggle") > 0; }))
        << ::testing::PrintToString(live->seen());
    for (const auto& e : entry->events())
      if (!e.ends_with(std::string(" ") + name) && !e.ends_with(" Pause")) return true;
    return false;
  }
  // Types a letter and waits for the entry to show it: everything sent before has
  // been delivered by then.
  void fence(KeySym letter, const char* name) {
    type(keys.code(letter), true);
    type(keys.code(letter), false);
    ASSERT_TRUE(test::pump_until([&] { return entry->saw(std::string("release ") + name); }))
        << ::testing::PrintToString(entry->events()) << " active=" << gtk_window_is_active(GTK_WINDOW(entry->window()))
;
  }
};

TEST_F(HookOnX, RightAltGivesOnePressAndOneReleaseAndNeverReachesTheEntry) {
  down(XK_Alt_R);
  down(XK_Alt_R);  // a repeat
  EXPECT_EQ(wait_actions(1), (std::vector<std::string>{"press"}));
  up(XK_Alt_R);
  EXPECT_EQ(wait_actions(2), (std::vector<std::string>{"press", "release"}));
  fence(XK_a, "a");
  EXPECT_EQ(entry->text(), "a");
  for (const auto& e : entry->events()) EXPECT_EQ(e.find("Alt"), std::string::npos) << e;
}

TEST_F(HookOnX, EscapeDuringTheHoldCancelsAndStaysWithTheHook) {
  down(XK_Alt_R);
  ASSERT_EQ(wait_actions(1), (std::vector<std::string>{"press"}));
  down(XK_Escape);
  up(XK_Escape);
  EXPECT_EQ(wait_actions(2), (std::vector<std::string>{"press", "cancel"}));
  up(XK_Alt_R);
  fence(XK_b, "b");
  // The hold was cancelled: its release sends nothing, and nothing of it reached the
  // entry, which kept the focus.
  EXPECT_EQ(live->seen(), (std::vector<std::string>{"press", "cancel"}));
  EXPECT_FALSE(entry->saw("press Escape"));
  EXPECT_FALSE(entry->saw("press Alt_R"));
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(entry->window())));
  // The next hold is a normal one.
  down(XK_Alt_R);
  up(XK_Alt_R);
  EXPECT_EQ(wait_actions(4), (std::vector<std::string>{"press", "cancel", "press", "release"}));
}

// A tap quicker than the hook: press and release have both reached the grab before
// the press is handed on, so the release is handed on with it.
TEST_F(HookOnX, AKeyTappedDuringTheHoldReachesTheEntryOnceAndComesUp) {
  down(XK_Alt_R);
  ASSERT_EQ(wait_actions(1), (std::vector<std::string>{"press"}));
  // Both events in one request batch: the server takes the release before the hook
  // can let the keyboard go, as a rule. A loaded server may hear the hook between the
  // two: that release reaches the entry at once, before the handed-on press, and a
  // window ignores the release of a key it never saw pressed.
  for (KeySym sym : {XK_x, XK_y}) keys.physical_tap(keys.code(sym));
  up(XK_Alt_R);
  // What each key did at the entry from its first press on.
  auto from_press = [&](const std::string& name) {
    std::vector<std::string> seen;
    for (const auto& e : entry->events())
      if (e == "press " + name || (!seen.empty() && e == "release " + name)) seen.push_back(e);
    return seen;
  };
  // A tap that reached the grab is handed on once the grab has let the keyboard go,
  // which on a loaded machine can be after the keys typed since (the next tap among
  // them): each key is waited for on its own.
  EXPECT_TRUE(test::pump_until([&] { return from_press("x").size() >= 2 && from_press("y").size() >= 2; }))
      << ::testing::PrintToString(entry->events());
  fence(XK_g, "g");
  for (const char* name : {"x", "y"})
    EXPECT_EQ(from_press(name), (std::vector<std::string>{std::string("press ") + name, std::string("release ") + name}))
        << ::testing::PrintToString(entry->events());
  // The entry's keys and the hook's actions travel apart: the release may be reported
  // after the entry has its last key.
  EXPECT_EQ(wait_actions(2), (std::vector<std::string>{"press", "release"}));
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(entry->window())));
}

// Keys typed right after the press (within 5 ms, while the hook is letting the
// keyboard go: some reach its grab, some the window) arrive in the order typed.
TEST_F(HookOnX, KeysTypedAtTheStartOfAHoldKeepTheirOrder) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    entry->clear_events();
    live->clear();
    down(XK_Alt_R);
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    keys.physical_tap(keys.code(XK_x));
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
    keys.physical_tap(keys.code(XK_y));
    // The hold goes on; its release and a letter after it, once both keys are in.
    EXPECT_TRUE(test::pump_until([&] { return entry->saw("release x") && entry->saw("release y"); }))
        << ::testing::PrintToString(entry->events());
    up(XK_Alt_R);
    fence(XK_f, "f");
    std::vector<std::string> presses;
    for (const auto& e : entry->events())
      if (e.starts_with("press ")) presses.push_back(e);
    EXPECT_EQ(presses, (std::vector<std::string>{"press x", "press y", "press f"}))
        << ::testing::PrintToString(entry->events());
    EXPECT_EQ(wait_actions(2), (std::vector<std::string>{"press", "release"}));
  }
}

TEST_F(HookOnX, EscapeWithoutAHoldOnlyReachesTheEntry) {
  down(XK_Escape);
  up(XK_Escape);
  fence(XK_c, "c");
  EXPECT_TRUE(entry->saw("press Escape"));
  EXPECT_TRUE(live->seen().empty());
}

TEST_F(HookOnX, ChangingTheKeyWhileHeldForgetsTheOldHold) {
  down(XK_Alt_R);
  ASSERT_EQ(wait_actions(1), (std::vector<std::string>{"press"}));
  ptt->set_ptt_key("Home");
  up(XK_Alt_R);
  down(XK_Home);
  up(XK_Home);
  EXPECT_EQ(wait_actions(3), (std::vector<std::string>{"press", "press", "release"}));
  fence(XK_d, "d");
  EXPECT_FALSE(entry->saw("press Home"));
  EXPECT_FALSE(entry->saw("release Home"));
  // Right Alt is an ordinary key now and reaches the entry.
  down(XK_Alt_R);
  up(XK_Alt_R);
  fence(XK_e, "e");
  EXPECT_TRUE(entry->saw("press Alt_R"));
  EXPECT_EQ(live->seen().size(), 3u);
}

// The hook hears of a mapping change only after the server has made it: until its
// grab has moved, the key in its new place is an ordinary key that reaches the focused
// window (no one can know better then). So the test taps it until it is swallowed.
TEST_F(HookOnX, AKeyboardMappingChangeMovesTheGrabWithTheKey) {
  ptt->set_ptt_key("ScrollLock");
  ptt->set_toggle_key("Pause");  // the stand-in key that shows the hook's reports are in
  KeyCode old_code = keys.code(XK_Scroll_Lock);
  ASSERT_NE(old_code, 0);
  KeyCode spare = keys.spare_keycode();
  ASSERT_NE(spare, 0);
  keys.move_keysym(XK_Scroll_Lock, old_code, spare);
  bool moved = test::pump_until([&] { return !tap_reaches_entry(spare); });
  const auto reported = live->seen();
  // The place the key left is let go as well (the hook may still be on the first of the
  // change's two notices, which bound the key to both places).
  bool left = test::pump_until([&] { return tap_reaches_entry(old_code); });
  keys.move_keysym(XK_Scroll_Lock, spare, old_code);
  ptt->set_toggle_key("Ctrl+Shift+Space");
  ASSERT_TRUE(moved) << "the key in its new place kept reaching the entry";
  EXPECT_EQ(reported, (std::vector<std::string>{"press", "release", "toggle"}));
  EXPECT_TRUE(left) << "the key's old place stayed grabbed";
}

// "ru" alone has no key that carries "k": push-to-talk on KeyK is then the key where K
// sits on a US keyboard, as on Windows, where such a layout's letter keys keep the
// virtual-key codes of their US places. A layout that has the letter keeps the key
// that types it. (K, as openbox binds Super+E and Super+D: a key another client holds
// in any modifier state cannot be the hook's.)
TEST_F(HookOnX, ALetterKeyIsTheKeyThatTypesTheLetterElseItsUSPlace) {
  constexpr KeyCode kUsK = 45, kUsV = 55;  // the keys of US "k" and "v"
  struct Case {
    const char* name;
    const char* setxkbmap;
    KeyCode letter;  // the key K
    KeyCode other;   // a key that is not K
  };
  const Case cases[] = {
      {"us(dvorak): K sits on US V", "-layout us -variant dvorak", kUsV, kUsK},
      {"ru alone: K's US place", "-layout ru -variant ''", kUsK, kUsV},
      {"ru,us with Russian active: the US group's K", "-layout ru,us -variant ,", kUsK, kUsV},
  };
  auto set_layout = [&](const std::string& args) { return keys.set_layout(args); };
  struct Back {
    std::function<bool(const std::string&)> set;
    ~Back() {
      set("-layout us -variant ''");
      ptt->set_ptt_key("AltRight");
      ptt->set_toggle_key("Ctrl+Shift+Space");
    }
  } back{set_layout};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_layout(c.setxkbmap));
    // Setting the keys reads the layout afresh.
    ptt->set_ptt_key("KeyK");
    ptt->set_toggle_key("Pause");  // the stand-in key that shows the hook's reports are in
    EXPECT_FALSE(tap_reaches_entry(c.letter, XK_1, "1")) << ::testing::PrintToString(entry->events());
    EXPECT_EQ(live->seen(), (std::vector<std::string>{"press", "release", "toggle"}));
    EXPECT_TRUE(tap_reaches_entry(c.other, XK_1, "1")) << ::testing::PrintToString(entry->events());
    EXPECT_EQ(live->seen(), (std::vector<std::string>{"toggle"}));
  }
}

// The program's paste while the user holds its push-to-talk key where no grab took it
// off the keyboard: the paste neither releases the key nor waits for it; another
// modifier the user holds is waited for.
TEST_F(HookOnX, KeySynthesisLeavesTheProgramsOwnKeysAlone) {
  ptt->set_ptt_key("Home");  // right Alt is an ordinary key now: nothing lets it go
  ASSERT_TRUE(keys.open_physical());
  keys.physical_key(kRightAlt, true);
  auto synth = platform::system_key_synth();
  synth->set_own_keys({165, 27});
  EXPECT_TRUE(synth->await_modifiers_released(std::chrono::milliseconds(0)));
  {
    auto session = synth->open_session();
    ASSERT_TRUE(session.has_value()) << session.error();
  }
  EXPECT_TRUE(keys.is_down(kRightAlt));
  synth->set_own_keys({27});
  EXPECT_FALSE(synth->await_modifiers_released(std::chrono::milliseconds(0)));
  keys.physical_key(kRightAlt, false);
  EXPECT_TRUE(synth->await_modifiers_released(std::chrono::seconds(5)));
}

// ---------------------------------------------------------------------------
// The physical right Alt key (keycode 108: Alt_R on a US layout, AltGr on a German
// one) held while other keys are typed.

constexpr unsigned kAlt = Mod1Mask, kAltGr = Mod5Mask;

struct Op {
  KeySym sym;
  bool down;
  const char* reaches = nullptr;  // the entry's event to wait for before the next key
  const char* action = nullptr;   // or the hook's action
};
struct HoldCase {
  const char* name;
  std::vector<Op> during;  // keys sent while right Alt is held
  std::vector<Op> after;   // keys sent once it is let go
  std::vector<std::string> actions;
  std::vector<std::string> entry;  // every key event the entry receives
  std::string text;
  std::vector<std::pair<std::string, unsigned>> states;  // an event's exact modifier state
  // Keys pressed in the same request batch as right Alt: they reach the hold's grab
  // before the hook can let the keyboard go, and are handed on through XTest.
  std::vector<KeySym> with_press = {};
};

const std::vector<HoldCase>& hold_cases() {
  static const std::vector<HoldCase> cases = {
      {"alone", {}, {}, {"press", "release"}, {}, "", {}},
      {"a letter",
       {{XK_q, true}, {XK_q, false, "release q"}},
       {},
       {"press", "release"},
       {"press q", "release q"},
       "q",
       {{"press q", 0}}},
      {"a Ctrl chord",
       {{XK_Control_L, true, "press Control_L"}, {XK_a, true, "press a"}, {XK_a, false, "release a"},
        {XK_Control_L, false, "release Control_L"}},
       {},
       {"press", "release"},
       {"press Control_L", "press a", "release a", "release Control_L"},
       "",
       {{"press a", ControlMask}}},
      {"an F-key", {{XK_F5, true}, {XK_F5, false, "release F5"}}, {}, {"press", "release"}, {"press F5", "release F5"}, "", {}},
      {"Ctrl held over the hold's end",
       {{XK_Control_L, true, "press Control_L"}},
       {{XK_Control_L, false, "release Control_L"}},
       {"press", "release"},
       {"press Control_L", "release Control_L"},
       "",
       {}},
      {"Escape after a letter",
       {{XK_q, true}, {XK_q, false, "release q"}, {XK_Escape, true, nullptr, "cancel"}, {XK_Escape, false}},
       {},
       {"press", "cancel"},
       {"press q", "release q"},
       "q",
       {}},
      {"Escape after a Ctrl chord",
       {{XK_Control_L, true, "press Control_L"}, {XK_c, true, "press c"}, {XK_c, false, "release c"},
        {XK_Control_L, false, "release Control_L"}, {XK_Escape, true, nullptr, "cancel"}, {XK_Escape, false}},
       {},
       {"press", "cancel"},
       {"press Control_L", "press c", "release c", "release Control_L"},
       "",
       {}},
      {"Ctrl pressed with right Alt",
       {{XK_Control_L, false, "release Control_L"}},
       {},
       {"press", "release"},
       {"press Control_L", "release Control_L"},
       "",
       {},
       {XK_Control_L}},
      {"a letter pressed with right Alt",
       {{XK_w, false, "release w"}},
       {},
       {"press", "release"},
       {"press w", "release w"},
       "w",
       {{"press w", 0}},
       {XK_w}},
  };
  return cases;
}

struct HookOnLayout : HookOnX, ::testing::WithParamInterface<std::string> {
  // The X server compiles the layout into /var/lib/xkb/server-<display>.xkm, which a
  // server of another test session with the same display number (in a network
  // namespace of its own) may be writing at the same moment: that load fails ("Error
  // loading new keyboard description") and the next one succeeds.
  static bool set_layout(const std::string& layout) {
    for (int attempt = 0; attempt < 5; ++attempt)
      if (std::system(("setxkbmap -layout " + layout).c_str()) == 0) return true;
    return false;
  }
  void SetUp() override {
    ASSERT_TRUE(set_layout(GetParam()));
    HookOnX::SetUp();
    // The grabs of the new layout are in place once the key is set again.
    ptt->set_ptt_key("AltRight");
    ASSERT_TRUE(settle());
    // Right Alt taps until the hook takes it: a layout change makes the window manager
    // take its key grabs anew, and a grab of it may hold the keyboard for a moment.
    ASSERT_TRUE(test::pump_until([&] {
      live->clear();
      type(kRightAlt, true);
      bool taken = test::pump_until([&] { return right_alt_up(); }, std::chrono::milliseconds(100));
      type(kRightAlt, false);
      return taken;
    }));
    ASSERT_TRUE(test::pump_until([&] { return !live->seen().empty() && live->seen().back() == "release"; }));
    live->clear();
    entry->clear_events();
  }

  bool right_alt_up() { return !keys.is_down(kRightAlt); }
  void TearDown() override { ASSERT_TRUE(set_layout("us")); }

  // Holds right Alt (with `with` pressed in the same batch) until the hook has taken
  // it (its modifier) off the keyboard.
  void hold_right_alt(const std::vector<KeySym>& with = {}) {
    std::vector<KeyCode> codes{kRightAlt};
    for (KeySym sym : with) codes.push_back(keys.code(sym));
    keys.physical_presses(codes);
    ASSERT_EQ(wait_actions(1), (std::vector<std::string>{"press"}));
    ASSERT_TRUE(test::pump_until([&] { return right_alt_up(); }));
  }

  // Sends the keys, each once the one before has reached the entry where it should.
  void send(const std::vector<Op>& ops) {
    for (const auto& op : ops) {
      type(keys.code(op.sym), op.down);
      if (op.reaches) {
        ASSERT_TRUE(test::pump_until([&] { return entry->saw(op.reaches); }))
            << op.reaches << " " << ::testing::PrintToString(entry->events());
      }
      if (op.action) {
        ASSERT_TRUE(test::pump_until([&] { return !live->seen().empty() && live->seen().back() == op.action; }))
            << op.action << " " << ::testing::PrintToString(live->seen());
      }
    }
  }

  // Pastes `text` with the program's key synthesis into the entry.
  void paste(const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
    auto synth = platform::system_key_synth();
    synth->set_own_keys({165, 27});
    ASSERT_TRUE(synth->await_modifiers_released(std::chrono::seconds(2)));
    auto session = synth->open_session();
    ASSERT_TRUE(session.has_value()) << session.error();
    ASSERT_TRUE((*session)->press(platform::Key::Control));
    ASSERT_TRUE((*session)->click_character(U'v'));
    ASSERT_TRUE((*session)->release(platform::Key::Control));
  }
};

TEST_P(HookOnLayout, RightAltHeldIsInvisibleAndKeysTypedMeanwhileArriveAsTyped) {
  const KeySym held = GetParam() == "de" ? XK_ISO_Level3_Shift : XK_Alt_R;
  ASSERT_EQ(XkbKeycodeToKeysym(keys.display(), kRightAlt, 0, 0), held);
  for (const auto& c : hold_cases()) {
    SCOPED_TRACE(c.name);
    entry->clear_events();
    gtk_entry_set_text(GTK_ENTRY(entry->entry()), "");
    live->clear();
    hold_right_alt(c.with_press);
    send(c.during);
    type(kRightAlt, false);
    EXPECT_EQ(wait_actions(c.actions.size()), c.actions);
    send(c.after);
    fence(XK_g, "g");
    auto events = entry->events();
    auto states = entry->states();
    events.resize(events.size() - 2);  // the fence's
    EXPECT_EQ(events, c.entry) << ::testing::PrintToString(entry->events());
    EXPECT_EQ(entry->text(), c.text + "g");
    for (std::size_t i = 0; i < entry->events().size(); ++i)
      EXPECT_EQ(entry->states()[i] & (kAlt | kAltGr), 0u) << entry->events()[i] << " state " << entry->states()[i];
    for (const auto& [event, state] : c.states) {
      auto at = std::ranges::find(events, event);
      ASSERT_NE(at, events.end()) << event;
      EXPECT_EQ(states[static_cast<std::size_t>(at - events.begin())] & ~LockMask, state) << event;
    }
    // The program's paste afterwards is a paste, not a "v".
    paste("[pasted]");
    EXPECT_TRUE(test::pump_until([&] { return entry->text() == c.text + "g[pasted]"; })) << entry->text();
    EXPECT_EQ(live->seen(), c.actions);
    // Whatever the hook pressed through XTest it has released there.
    EXPECT_TRUE(test::pump_until([&] { return keys.synthetic_down().empty(); }))
        << ::testing::PrintToString(keys.synthetic_down());
  }
}

// The program pastes the last result while the user holds right Alt for the next one:
// the paste lands, and the hold goes on until the user lets go.
TEST_P(HookOnLayout, APasteDuringTheNextHoldLandsAndTheHoldGoesOn) {
  hold_right_alt();
  paste("first");
  EXPECT_TRUE(test::pump_until([&] { return entry->text() == "first"; })) << entry->text();
  // Every key of the paste comes up again.
  EXPECT_TRUE(test::pump_until([&] { return entry->saw("release Control_L"); }))
      << ::testing::PrintToString(entry->events());
  EXPECT_EQ(live->seen(), (std::vector<std::string>{"press"}));
  // Typed keys and Escape behave as in any hold.
  type(keys.code(XK_q), true);
  type(keys.code(XK_q), false);
  ASSERT_TRUE(test::pump_until([&] { return entry->saw("release q"); }));
  type(kRightAlt, false);
  EXPECT_EQ(wait_actions(2), (std::vector<std::string>{"press", "release"}));
  fence(XK_g, "g");
  EXPECT_EQ(entry->text(), "firstqg") << ::testing::PrintToString(entry->events())
                                      << ::testing::PrintToString(entry->states());
  for (std::size_t i = 0; i < entry->events().size(); ++i)
    EXPECT_EQ(entry->states()[i] & (kAlt | kAltGr), 0u) << entry->events()[i];
  // The paste's "v" came with Control, as the program sent it.
  auto v = std::ranges::find(entry->events(), std::string("press v"));
  ASSERT_NE(v, entry->events().end());
  EXPECT_EQ(entry->states()[static_cast<std::size_t>(v - entry->events().begin())] & ~LockMask, unsigned(ControlMask));
}

INSTANTIATE_TEST_SUITE_P(Layouts, HookOnLayout, ::testing::Values("us", "de"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace voxkite
