// compositor: kwin --no-xwayland
// Push-to-talk and the shortcuts through the real desktop portal (xdg-desktop-portal
// with its KDE backend) on a headless KWin, keys sent through KWin's fake input: F9
// held 1 s is one press and one release and never reaches the focused Wayland-native
// entry; a combination is one press; the trigger the desktop gave is reported, and a
// lone right Alt gets none.
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "platform/portal/portal_keys.hpp"
#include "src/dictation/ptt.hpp"
#include "tests/support/recording_actions.hpp"
#include "tests/support/kwin_fake_keys.hpp"
#include "tests/support/wayland_entry.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace voxkite {
namespace {

using namespace std::chrono_literals;

using test::pump_until;
using test::WaylandEntry;

// Linux input key codes.
constexpr int kF9 = 67, kQ = 16, kLeftCtrl = 29, kLeftShift = 42, kSpace = 57;

struct PortalKeysTest : ::testing::Test {
  static inline std::string fake_keys;
  static void SetUpTestSuite() {
    fake_keys = test::granted_kwin_fake_keys();
    ASSERT_FALSE(fake_keys.empty());
    setenv("GDK_BACKEND", "wayland", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void keys(const std::string& steps) {
    ASSERT_EQ(std::system((fake_keys + " " + steps).c_str()), 0) << steps;
  }
};

TEST_F(PortalKeysTest, PushToTalkAndACombinationThroughThePortal) {
  auto portal = platform::make_portal_keys();
  ASSERT_TRUE(portal) << portal.error();
  ASSERT_TRUE(pump_until([&] { return !(*portal)->limits_now(); }, 30s)) << "the portal never answered";
  auto actions = std::make_shared<test::RecordingActions>();
  ptt::Ptt ptt(actions, *portal);
  ptt.set_ptt_key("F9");
  EXPECT_EQ((*portal)->assigned(), (std::vector<platform::AssignedTrigger>{{"F9", "F9"}}));

  WaylandEntry entry;
  ASSERT_TRUE(pump_until([&] {
    keys(fmt::format("down:{} up:{}", kQ, kQ));
    return pump_until([&] { return entry.saw("q"); }, 500ms);
  }, 10s)) << "the entry never got the keyboard";

  using Seen = std::vector<std::string>;
  keys(fmt::format("down:{} sleep:1000 up:{}", kF9, kF9));
  EXPECT_EQ(actions->wait_for(2), (Seen{"press", "release"}));
  keys(fmt::format("down:{} sleep:200 up:{}", kF9, kF9));
  EXPECT_EQ(actions->wait_for(4), (Seen{"press", "release", "press", "release"}));

  // The road keeps the handler after the test (the road lives as long as the process):
  // it counts into what it shares, never into the test's frame.
  struct Count {
    std::atomic<int> presses{0}, releases{0};
  };
  auto count = std::make_shared<Count>();
  std::atomic<int>& presses = count->presses;
  std::atomic<int>& releases = count->releases;
  const platform::Chord chord{platform::kChordCtrl | platform::kChordShift, "Space"};
  ASSERT_TRUE((*portal)->register_chord(chord, [count](platform::ShortcutState s) {
    ++(s == platform::ShortcutState::Pressed ? count->presses : count->releases);
  }));
  EXPECT_TRUE((*portal)->is_registered(chord));
  keys(fmt::format("down:{} down:{} down:{} sleep:800 up:{} up:{} up:{}", kLeftCtrl, kLeftShift, kSpace, kSpace,
                   kLeftShift, kLeftCtrl));
  EXPECT_TRUE(pump_until([&] { return presses == 1 && releases == 1; })) << presses << " " << releases;
  // F9 still works after the rebinding that added the combination.
  keys(fmt::format("down:{} sleep:200 up:{}", kF9, kF9));
  EXPECT_EQ(actions->wait_for(6).size(), 6u);

  pump_until([] { return false; }, 200ms);
  EXPECT_FALSE(entry.saw("F9")) << "F9 reached the entry";
  EXPECT_FALSE(entry.saw("space")) << "the combination reached the entry";
}

// Keys the desktop cannot take or would keep: a lone right Alt gets no trigger, a
// plain Escape is refused (the desktop would keep it from every application).
TEST_F(PortalKeysTest, ALoneModifierGetsNoTriggerAndAPlainKeyIsRefused) {
  auto portal = platform::make_portal_keys();
  ASSERT_TRUE(portal) << portal.error();
  ASSERT_TRUE(pump_until([&] { return !(*portal)->limits_now(); }, 30s)) << "the portal never answered";
  (*portal)->set_swallowed({165});
  EXPECT_EQ((*portal)->assigned(), (std::vector<platform::AssignedTrigger>{{"Alt_R", ""}}));
  auto escape = (*portal)->register_chord(platform::Chord{0, "Escape"}, {});
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error(), "the desktop would keep Escape from every application until the program ends");
}

}  // namespace
}  // namespace voxkite
