// display: private
// The push-to-talk hook on a real X server under openbox with its usual key bindings:
// right Alt is kept from the focused GTK entry; Escape during the hold cancels and is
// kept too (handed on it would be Alt+Escape, which openbox binds to sending the
// focus elsewhere); another key tapped during the hold reaches the entry once and does
// not stay down; the key can change while held, and a keyboard mapping change moves
// the grab with the key.
#include <gtest/gtest.h>

#include "platform/key_hook.hpp"
#include "src/dictation/ptt.hpp"
#include "tests/support/recording_actions.hpp"
#include "tests/support/x_test_keys.hpp"

#include <X11/keysym.h>

#include <algorithm>

namespace voxkite {
namespace {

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
    ASSERT_TRUE(entry->wait_focused());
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
      keys.down(XK_Pause);
      keys.up(XK_Pause);
      return !live->wait_for(1, std::chrono::milliseconds(50)).empty();
    });
    keys.down(XK_Alt_R);
    keys.up(XK_Alt_R);
    ok = test::pump_until([&] {
      auto seen = live->wait_for(1, std::chrono::milliseconds(10));
      return !seen.empty() && seen.back() == "release";
    }, std::chrono::seconds(30)) && ok;
    if (!ok) ADD_FAILURE() << "the hook reported " << ::testing::PrintToString(live->seen()) << " entry " << ::testing::PrintToString(entry->events());
    ptt->set_toggle_key("Ctrl+Shift+Space");
    live->clear();
    return ok;
  }

  std::vector<std::string> wait_actions(std::size_t n) {
    std::vector<std::string> seen;
    test::pump_until([&] { return (seen = live->wait_for(n, std::chrono::milliseconds(10))).size() >= n; });
    return seen;
  }
  // Types a letter and waits for the entry to show it: everything sent before has
  // been delivered by then.
  void fence(KeySym letter, const char* name) {
    keys.down(letter);
    keys.up(letter);
    ASSERT_TRUE(test::pump_until([&] { return entry->saw(std::string("release ") + name); }))
        << ::testing::PrintToString(entry->events()) << " active=" << gtk_window_is_active(GTK_WINDOW(entry->window()))
;
  }
};

TEST_F(HookOnX, RightAltGivesOnePressAndOneReleaseAndNeverReachesTheEntry) {
  keys.down(XK_Alt_R);
  keys.down(XK_Alt_R);  // a repeat
  EXPECT_EQ(wait_actions(1), (std::vector<std::string>{"press"}));
  keys.up(XK_Alt_R);
  EXPECT_EQ(wait_actions(2), (std::vector<std::string>{"press", "release"}));
  fence(XK_a, "a");
  EXPECT_EQ(entry->text(), "a");
  for (const auto& e : entry->events()) EXPECT_EQ(e.find("Alt"), std::string::npos) << e;
}

TEST_F(HookOnX, EscapeDuringTheHoldCancelsAndStaysWithTheHook) {
  keys.down(XK_Alt_R);
  ASSERT_EQ(wait_actions(1), (std::vector<std::string>{"press"}));
  keys.down(XK_Escape);
  keys.up(XK_Escape);
  EXPECT_EQ(wait_actions(2), (std::vector<std::string>{"press", "cancel"}));
  keys.up(XK_Alt_R);
  fence(XK_b, "b");
  // The hold was cancelled: its release sends nothing, and nothing of it reached the
  // entry, which kept the focus.
  EXPECT_EQ(live->seen(), (std::vector<std::string>{"press", "cancel"}));
  EXPECT_FALSE(entry->saw("press Escape"));
  EXPECT_FALSE(entry->saw("press Alt_R"));
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(entry->window())));
  // The next hold is a normal one.
  keys.down(XK_Alt_R);
  keys.up(XK_Alt_R);
  EXPECT_EQ(wait_actions(4), (std::vector<std::string>{"press", "cancel", "press", "release"}));
}

// A tap quicker than the hook: press and release have both reached the grab before
// the press is handed on, so the release is handed on with it.
TEST_F(HookOnX, AKeyTappedDuringTheHoldReachesTheEntryOnceAndComesUp) {
  keys.down(XK_Alt_R);
  ASSERT_EQ(wait_actions(1), (std::vector<std::string>{"press"}));
  // Both events in one request batch: the server takes the release before the hook
  // can let the keyboard go.
  for (KeySym sym : {XK_x, XK_y}) {
    XTestFakeKeyEvent(keys.display(), keys.code(sym), True, CurrentTime);
    XTestFakeKeyEvent(keys.display(), keys.code(sym), False, CurrentTime);
    XSync(keys.display(), False);
  }
  keys.up(XK_Alt_R);
  // The replayed keys may come after keys typed once the hold is over.
  EXPECT_TRUE(test::pump_until([&] { return entry->saw("release y"); })) << ::testing::PrintToString(entry->events());
  fence(XK_g, "g");
  auto count = [&](const std::string& e) { return std::ranges::count(entry->events(), e); };
  EXPECT_EQ(count("press x"), 1) << ::testing::PrintToString(entry->events());
  EXPECT_EQ(count("release x"), 1) << ::testing::PrintToString(entry->events());
  EXPECT_EQ(count("press y"), 1) << ::testing::PrintToString(entry->events());
  EXPECT_EQ(count("release y"), 1) << ::testing::PrintToString(entry->events());
  // The entry's keys and the hook's actions travel apart: the release may be reported
  // after the entry has its last key.
  EXPECT_EQ(wait_actions(2), (std::vector<std::string>{"press", "release"}));
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(entry->window())));
}

TEST_F(HookOnX, EscapeWithoutAHoldOnlyReachesTheEntry) {
  keys.down(XK_Escape);
  keys.up(XK_Escape);
  fence(XK_c, "c");
  EXPECT_TRUE(entry->saw("press Escape"));
  EXPECT_TRUE(live->seen().empty());
}

TEST_F(HookOnX, ChangingTheKeyWhileHeldForgetsTheOldHold) {
  keys.down(XK_Alt_R);
  ASSERT_EQ(wait_actions(1), (std::vector<std::string>{"press"}));
  ptt->set_ptt_key("Home");
  keys.up(XK_Alt_R);
  keys.down(XK_Home);
  keys.up(XK_Home);
  EXPECT_EQ(wait_actions(3), (std::vector<std::string>{"press", "press", "release"}));
  fence(XK_d, "d");
  EXPECT_FALSE(entry->saw("press Home"));
  EXPECT_FALSE(entry->saw("release Home"));
  // Right Alt is an ordinary key now and reaches the entry.
  keys.down(XK_Alt_R);
  keys.up(XK_Alt_R);
  fence(XK_e, "e");
  EXPECT_TRUE(entry->saw("press Alt_R"));
  EXPECT_EQ(live->seen().size(), 3u);
}

TEST_F(HookOnX, AKeyboardMappingChangeMovesTheGrabWithTheKey) {
  ptt->set_ptt_key("ScrollLock");
  KeyCode old_code = keys.code(XK_Scroll_Lock);
  ASSERT_NE(old_code, 0);
  KeyCode spare = keys.spare_keycode();
  ASSERT_NE(spare, 0);
  keys.move_keysym(XK_Scroll_Lock, old_code, spare);
  bool moved = test::pump_until([&] {
    keys.key(spare, true);
    keys.key(spare, false);
    return live->wait_for(2, std::chrono::milliseconds(50)).size() >= 2;
  });
  keys.move_keysym(XK_Scroll_Lock, spare, old_code);
  ASSERT_TRUE(moved);
  EXPECT_EQ(live->seen()[0], "press");
  EXPECT_EQ(live->seen()[1], "release");
  fence(XK_f, "f");
  EXPECT_FALSE(entry->saw("press Scroll_Lock"));
}

}  // namespace
}  // namespace voxkite
