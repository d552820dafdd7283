// bus: private
// The desktop portal's shortcuts against stand-ins on the test session's bus that
// answer out of line: a CreateSession whose Response never comes is given up on in
// bounded time with the reason; a portal that answers late at start binds what was
// asked for meanwhile; signals of another shape are dropped. (The road lives as long
// as the process: the tests that count sessions run in files of their own or first.)
#include <gtest/gtest.h>

#include "platform/portal/portal_keys.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/portal_stand_in.hpp"
#include "tests/support/shortcut_portal.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace voxkite::platform {
namespace {

using namespace std::chrono_literals;
using test::answered;
using test::Changes;
using test::Received;
using test::WorkingPortal;
using test::kF9Id;
using test::kToggleId;

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// Owns the portal's name on a connection of its own, served by a thread of its own.
// `respond`: answer CreateSession's request with a session (else never answer).
struct StandInPortal {
  bool respond;
  std::string session = "/org/freedesktop/portal/desktop/session/standin/s1";
  test::PortalStandIn portal{
      kXml,
      [this](GDBusConnection* c, const gchar* sender, const gchar*, GVariant* params, GDBusMethodInvocation* call) {
        GVariant* options = g_variant_get_child_value(params, 0);
        const gchar* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        std::string who = sender + 1;
        for (char& ch : who)
          if (ch == '.') ch = '_';
        const std::string request = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
        g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
        if (respond) {
          GVariantBuilder results;
          g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
          g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
          g_dbus_connection_emit_signal(c, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                        g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)), nullptr);
        }
        g_variant_unref(options);
      },
      [](const gchar*) -> GVariant* { return g_variant_new_uint32(1); }};

  explicit StandInPortal(bool respond_) : respond(respond_) {}
  void close_session() {
    g_dbus_connection_emit_signal(portal.bus(), nullptr, session.c_str(), "org.freedesktop.portal.Session", "Closed", nullptr,
                                  nullptr);
    g_dbus_connection_flush_sync(portal.bus(), nullptr, nullptr);
  }
};

TEST(PortalKeysFaults, APortalThatNeverAnswersIsGivenUpOnInBoundedTime) {
  StandInPortal portal(false);
  auto keys = make_portal_keys(300ms);
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_TRUE(answered(**keys));
  auto started = std::chrono::steady_clock::now();
  auto r = (*keys)->register_chord(Chord{kChordCtrl | kChordShift, "Space"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the desktop portal did not answer CreateSession within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE((*keys)->is_registered(Chord{kChordCtrl | kChordShift, "Space"}));
}

// The portal answers its first question only after a while; the start is not held
// up, the page hears it is waiting, and what was asked for meanwhile is bound once it
// answers.
TEST(PortalKeysFaults, APortalThatAnswersLateAtStartBindsWhatWasAskedMeanwhile) {
  // VOXKITE_PORTAL_LATE_MS: how late (2.5 s by default; a loaded KDE took 15 s).
  const char* late = std::getenv("VOXKITE_PORTAL_LATE_MS");
  const auto delay = std::chrono::milliseconds(late ? std::atol(late) : 2500);
  WorkingPortal portal(delay);
  Changes changes;
  test::LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  auto keys = make_portal_keys(300ms, changes.events, 1000ms);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the start waited for the portal";
  auto got = std::make_shared<Received>();
  ASSERT_TRUE((*keys)->register_chord(Chord{kChordCtrl | kChordShift, "Space"}, [got](ShortcutState s) {
    if (s == ShortcutState::Pressed) got->add("toggle");
  }));
  (*keys)->set_swallowed({120});
  auto limits = (*keys)->limits_now();
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->note, "The desktop portal has not answered yet: the shortcut keys work once it does.");
  // The hook thread runs as long as the road does (the process): detached.
  std::thread([keys = *keys, got] {
    (void)keys->run([got](const KeyEvent& e) {
      got->add(std::string("F9 ") + (e.down ? "down" : "up"));
      return false;
    });
  }).detach();
  ASSERT_TRUE(answered(**keys, delay + 20s));
  EXPECT_EQ(portal.session_count(), 1) << "one session for what was asked while waiting";
  portal.press(kF9Id, true);
  portal.press(kF9Id, false);
  portal.press(kToggleId, true);
  portal.press(kToggleId, false);
  EXPECT_TRUE(got->wait_for("F9 down"));
  EXPECT_TRUE(got->wait_for("F9 up"));
  EXPECT_TRUE(got->wait_for("toggle"));
  EXPECT_GE(changes.said(), 1) << "the page never heard that the portal answered";
  std::size_t waiting = 0;
  for (const auto& l : logs.err()) waiting += l.find("has not answered yet") != std::string::npos;
  EXPECT_EQ(waiting, 1u) << "the wait is said once";
}

// Signals with other argument lists than the interface's are dropped with one log
// line each kind, and never end the program; the next proper one still works.
TEST(PortalKeysFaults, SignalsOfAnotherShapeAreDroppedWithALogLine) {
  WorkingPortal portal;
  test::LogCapture logs;
  auto keys = make_portal_keys(300ms);
  ASSERT_TRUE(keys) << keys.error();
  (*keys)->set_swallowed({120});
  auto got = std::make_shared<Received>();
  // The hook thread runs as long as the road does (the process): detached.
  std::thread([keys = *keys, got] {
    (void)keys->run([got](const KeyEvent& e) {
      got->add(std::string("F9 ") + (e.down ? "down" : "up"));
      return false;
    });
  }).detach();
  ASSERT_TRUE(answered(**keys));
  portal.emit("Activated", g_variant_new("(s)", "voxkite-key-120"));
  portal.emit("Activated", g_variant_new("(oss)", "/x", "voxkite-key-120", "late"));
  portal.emit("Deactivated", nullptr);
  portal.emit("ShortcutsChanged", g_variant_new("(i)", 3));
  portal.press(kF9Id, true);
  ASSERT_TRUE(got->wait_for("F9 down"));
  // The earlier tests' roads live on (one road a run, as in the program) and may say
  // now that their stand-ins went: only what was said of the portal's signals counts.
  std::vector<std::string> said;
  for (const auto& l : logs.err())
    if (l.starts_with("[voxkite] the desktop portal sent ")) said.push_back(l);
  EXPECT_EQ(said, (std::vector<std::string>{
                            "[voxkite] the desktop portal sent Activated with the arguments (s) (not (osta{sv})); it "
                            "was dropped",
                            "[voxkite] the desktop portal sent Deactivated with the arguments () (not (osta{sv})); it "
                            "was dropped",
                            "[voxkite] the desktop portal sent ShortcutsChanged with the arguments (i) (not "
                            "(oa(sa{sv}))); it was dropped"}));
}

}  // namespace
}  // namespace voxkite::platform
