// bus: private
// The desktop portal's shortcuts against a stand-in on the test session's bus that
// answers out of line: a CreateSession whose Response never comes is given up on in
// bounded time with the reason, and a session the portal closes is said once and ends
// the key events.
#include <gtest/gtest.h>

#include "platform/portal/portal_keys.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/portal_stand_in.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace voxkite::platform {
namespace {

using namespace std::chrono_literals;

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
  auto started = std::chrono::steady_clock::now();
  auto r = (*keys)->register_chord(Chord{kChordCtrl | kChordShift, "Space"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the desktop portal did not answer CreateSession within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE((*keys)->is_registered(Chord{kChordCtrl | kChordShift, "Space"}));
}

TEST(PortalKeysFaults, ASessionThePortalClosesIsSaidOnceAndEndsTheKeys) {
  StandInPortal portal(true);
  auto keys = make_portal_keys(300ms);
  ASSERT_TRUE(keys) << keys.error();
  // No ListShortcuts on the stand-in: the binding falls back to BindShortcuts, which
  // it does not have either, and fails with that reason; the session stays ours.
  (void)(*keys)->register_chord(Chord{kChordCtrl, "KeyJ"}, {});
  (*keys)->set_swallowed({120});
  test::LogCapture logs;
  auto ended = std::async(std::launch::async, [&] { return (*keys)->run([](const KeyEvent&) { return false; }); });
  portal.close_session();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the key events did not end";
  EXPECT_FALSE(ended.get());
  portal.close_session();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs.err(), (std::vector<std::string>{
                            "[voxkite] shortcuts through the desktop portal stopped: the desktop portal closed the "
                            "shortcut session"}));
  auto after = (*keys)->register_chord(Chord{kChordCtrl, "KeyK"}, {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "the desktop portal closed the shortcut session");
}

}  // namespace
}  // namespace voxkite::platform
