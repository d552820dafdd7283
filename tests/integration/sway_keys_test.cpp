// compositor: sway --no-xwayland
// Push-to-talk and the shortcuts on a real headless sway, bound through its IPC: right
// Alt held 1 s through the virtual-keyboard protocol is one press and one release and
// never reaches the focused Wayland-native entry; Escape in a hold cancels it; a reload
// of sway's configuration loses nothing; once the bindings are removed the keys reach
// the entry again.
#include <gtest/gtest.h>

#include "platform/sway/sway_keys.hpp"
#include "src/dictation/ptt.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_actions.hpp"
#include "tests/support/wayland_entry.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace voxkite {
namespace {

using namespace std::chrono_literals;

using test::pump_until;
using test::WaylandEntry;

// Keys through the virtual-keyboard protocol. A fresh keymap loses a key sent at
// once: each run waits a little first.
void type(const std::string& args) { ASSERT_EQ(std::system(("wtype -s 60 " + args).c_str()), 0) << args; }

struct SwayKeysTest : ::testing::Test {
  static void SetUpTestSuite() {
    setenv("GDK_BACKEND", "wayland", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
};

TEST_F(SwayKeysTest, PushToTalkCancelAndReloadThroughSwaysBindings) {
  const char* sock = std::getenv("SWAYSOCK");
  ASSERT_TRUE(sock) << "no sway session";
  auto keys = platform::make_sway_keys(sock);
  ASSERT_TRUE(keys) << keys.error();
  auto actions = std::make_shared<test::RecordingActions>();
  ptt::Ptt ptt(actions, *keys);
  ptt.set_ptt_key("AltRight");

  WaylandEntry entry;
  // The entry has the keyboard once a typed letter reaches it.
  ASSERT_TRUE(pump_until([&] {
    type("-k q");
    return pump_until([&] { return entry.saw("q"); }, 500ms);
  }, 10s));

  auto hold = [&](std::size_t expect_total) {
    type("-P Alt_R -s 1000 -p Alt_R");
    return actions->wait_for(expect_total, 5s);
  };
  using Seen = std::vector<std::string>;
  // The hook's thread may still be starting: tap until the key comes through.
  ASSERT_TRUE(pump_until([&] {
    type("-P Alt_R -p Alt_R");
    return !actions->wait_for(2, 300ms).empty();
  }));
  EXPECT_EQ(actions->wait_for(2), (Seen{"press", "release"}));
  actions->clear();
  EXPECT_EQ(hold(2), (Seen{"press", "release"})) << "a 1 s hold";

  // Escape during the hold cancels it (no release) and stays with the program.
  actions->clear();
  type("-P Alt_R -s 200 -k Escape -s 200 -p Alt_R");
  EXPECT_EQ(actions->wait_for(2), (Seen{"press", "cancel"}));
  EXPECT_EQ(hold(4), (Seen{"press", "cancel", "press", "release"})) << "the next hold is a normal one";

  // A reload drops the runtime bindings; they are made again.
  test::LogCapture logs;
  // A loaded sway can answer the reload after swaymsg's own limit for the reply
  // ("Unable to receive IPC response"); the program's rebinding shows it happened.
  (void)std::system("swaymsg -q reload");
  ASSERT_TRUE(pump_until([&] {
    for (const auto& l : logs.out())
      if (l.find("bound again") != std::string::npos) return true;
    return false;
  }, 20s)) << "no rebinding after the reload";
  actions->clear();
  EXPECT_EQ(hold(2), (Seen{"press", "release"})) << "after the reload";

  ASSERT_TRUE(pump_until([&] { return entry.saw("q"); }));
  EXPECT_FALSE(entry.saw("Alt_R")) << "right Alt reached the entry";
  EXPECT_FALSE(entry.saw("Escape")) << "the cancelling Escape reached the entry";

  // Nothing of the program's is left in sway: the keys go to the entry again.
  (*keys)->remove_all();
  actions->clear();
  type("-P Alt_R -p Alt_R -k Escape");
  EXPECT_TRUE(pump_until([&] { return entry.saw("Alt_R") && entry.saw("Escape"); }));
  EXPECT_TRUE(actions->wait_for(1, 300ms).empty());
}

// A recording registers the cancel shortcut (Escape) while right Alt is held, on the
// key the hold keeps for itself: Escape then cancels and ends the hold, the next hold
// is a normal one, and the shortcut keeps its binding until it lets go of it.
TEST_F(SwayKeysTest, TheCancelShortcutRegisteredInAHoldSharesItsEscape) {
  const char* sock = std::getenv("SWAYSOCK");
  ASSERT_TRUE(sock) << "no sway session";
  auto keys = platform::make_sway_keys(sock);
  ASSERT_TRUE(keys) << keys.error();
  auto actions = std::make_shared<test::RecordingActions>();
  ptt::Ptt ptt(actions, *keys);
  ptt.set_ptt_key("AltRight");
  using Seen = std::vector<std::string>;
  ASSERT_TRUE(pump_until([&] {
    type("-P Alt_R -p Alt_R");
    return !actions->wait_for(2, 300ms).empty();
  }, 10s));
  EXPECT_EQ(actions->wait_for(2), (Seen{"press", "release"}));
  actions->clear();

  std::atomic<int> escapes{0};
  const platform::Chord cancel{0, "Escape"};
  // The hold lasts until the shortcut is surely registered, however busy the machine.
  std::thread hold([] { type("-P Alt_R -s 2500 -k Escape -s 200 -p Alt_R"); });
  const bool pressed = actions->wait_for(1, 2s) == Seen{"press"};
  auto registered = (*keys)->register_chord(cancel, [&](platform::ShortcutState s) {
    if (s == platform::ShortcutState::Pressed) ++escapes;
  });
  hold.join();
  ASSERT_TRUE(pressed);
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(actions->wait_for(2), (Seen{"press", "cancel"}));
  EXPECT_TRUE(pump_until([&] { return escapes.load() == 1; }));
  type("-P Alt_R -s 300 -p Alt_R");
  EXPECT_EQ(actions->wait_for(4), (Seen{"press", "cancel", "press", "release"})) << "the next hold is a normal one";
  type("-k Escape");
  EXPECT_TRUE(pump_until([&] { return escapes.load() == 2; })) << "the hold's end took the shortcut's binding";
  auto gone = (*keys)->unregister_chord(cancel);
  EXPECT_TRUE(gone) << gone.error();
  (*keys)->remove_all();
}

TEST_F(SwayKeysTest, ACombinationIsOnePressAndIsUnboundAgain) {
  auto keys = platform::make_sway_keys(std::getenv("SWAYSOCK") ? std::getenv("SWAYSOCK") : "");
  ASSERT_TRUE(keys) << keys.error();
  std::atomic<int> presses{0};
  const platform::Chord chord{platform::kChordCtrl | platform::kChordShift, "Space"};
  ASSERT_TRUE((*keys)->register_chord(chord, [&](platform::ShortcutState s) {
    if (s == platform::ShortcutState::Pressed) ++presses;
  }));
  EXPECT_TRUE((*keys)->is_registered(chord));
  auto again = (*keys)->register_chord(chord, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "already registered by this program");
  type("-M ctrl -M shift -P space -s 800 -p space -m shift -m ctrl");
  EXPECT_TRUE(pump_until([&] { return presses.load() == 1; }));
  ASSERT_TRUE((*keys)->unregister_chord(chord));
  EXPECT_FALSE((*keys)->unregister_chord(chord));
  auto unknown = (*keys)->register_chord(platform::Chord{0, "NoSuchKey"}, {});
  EXPECT_FALSE(unknown);
  (*keys)->remove_all();
}

}  // namespace
}  // namespace voxkite
