// compositor: kwin --no-xwayland
// The real desktop portal (xdg-desktop-portal with its KDE backend) on a headless KWin
// killed while the program runs, first the portal and then its KDE backend (or only
// the bus name VOXKITE_KILL_PORTAL names): each time the program says the keys are
// lost, asks the portal again (the session bus starts it anew), names F9 to it again,
// and a combination (each in a session of its own), which KDE gives their triggers,
// says so, and F9's press and release and the combination's (through KWin's fake
// input) reach the program again, F9 within 30 s of the kill. (A file of
// its own: the road lives as long as the process.)
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "platform/portal/portal_keys.hpp"
#include "src/dictation/ptt.hpp"
#include "tests/support/recording_actions.hpp"
#include "tests/support/kwin_fake_keys.hpp"
#include "tests/support/wayland_entry.hpp"

#include <gio/gio.h>
#include <signal.h>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace voxkite {
namespace {

using namespace std::chrono_literals;

using test::pump_until;
using test::WaylandEntry;

// Linux input key codes.
constexpr int kF9 = 67, kLeftCtrl = 29, kLeftShift = 42, kSpace = 57;

struct PortalRestartTest : ::testing::Test {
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

// The process that owns the portal's name on the session bus.
pid_t portal_pid(const char* name = "org.freedesktop.portal.Desktop") {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return -1;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetConnectionUnixProcessID",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return -1;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return static_cast<pid_t>(pid);
}

TEST_F(PortalRestartTest, ThePortalKilledAndStartedAgainGivesF9BackAndSaysBothChanges) {
  auto events = std::make_shared<platform::RoadEvents>();
  // The road outlives the test (its thread keeps it) and still speaks when the portal
  // goes at the end: the count is shared with it.
  auto changes_seen = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& changes = *changes_seen;
  events->on_changed([changes_seen](platform::Facility f) {
    if (f == platform::Facility::PushToTalk) ++*changes_seen;
  });
  auto portal = platform::make_portal_keys(std::chrono::seconds(5), events);
  ASSERT_TRUE(portal) << portal.error();
  ASSERT_TRUE(pump_until([&] { return !(*portal)->limits_now(); }, 30s)) << "the portal never answered";
  auto actions = std::make_shared<test::RecordingActions>();
  ptt::Ptt ptt(actions, *portal);
  ptt.set_ptt_key("F9");
  using Seen = std::vector<std::string>;
  keys(fmt::format("down:{} sleep:300 up:{}", kF9, kF9));
  ASSERT_EQ(actions->wait_for(2), (Seen{"press", "release"}));
  actions->clear();
  // A combination named later, in a session of its own: two sessions to make again.
  std::atomic<int> presses{0}, releases{0};
  const platform::Chord chord{platform::kChordCtrl | platform::kChordShift, "Space"};
  ASSERT_TRUE((*portal)->register_chord(chord, [&](platform::ShortcutState s) {
    ++(s == platform::ShortcutState::Pressed ? presses : releases);
  }));
  const auto chord_keys = fmt::format("down:{} down:{} down:{} sleep:300 up:{} up:{} up:{}", kLeftCtrl, kLeftShift,
                                      kSpace, kSpace, kLeftShift, kLeftCtrl);
  keys(chord_keys);
  ASSERT_TRUE(pump_until([&] { return presses == 1 && releases == 1; })) << presses << " " << releases;
  const std::vector<platform::AssignedTrigger> assigned = {{"CTRL+SHIFT+space", "Ctrl+Shift+Space"}, {"F9", "F9"}};

  std::vector<std::string> kills = {"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.kde"};
  if (const char* which = std::getenv("VOXKITE_KILL_PORTAL")) kills = {which};
  for (const std::string& which : kills) {
    SCOPED_TRACE("killed: " + which);
    const pid_t pid = portal_pid(which.c_str());
    ASSERT_GT(pid, 0);
    const int before = changes.load();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(pump_until([&] { return (*portal)->limits_now().has_value(); }, 10s)) << "the loss was not seen";
    ASSERT_TRUE(pump_until([&] { return !(*portal)->limits_now(); }, 30s)) << "the portal never came back";
    EXPECT_EQ((*portal)->assigned(), assigned);
    EXPECT_GE(changes.load(), before + 2) << "the loss and the return were not both said";
    EXPECT_NE(portal_pid(which.c_str()), pid);
    keys(fmt::format("down:{} sleep:300 up:{}", kF9, kF9));
    EXPECT_EQ(actions->wait_for(2), (Seen{"press", "release"})) << "F9 did not reach the program after the return";
    presses = releases = 0;
    keys(chord_keys);
    EXPECT_TRUE(pump_until([&] { return presses == 1 && releases == 1; }, 10s))
        << "the combination did not reach the program after the return: " << presses << " " << releases;
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s);
    actions->clear();
  }
}

}  // namespace
}  // namespace voxkite
