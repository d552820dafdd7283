// The desktop commands of the built program as a desktop entry's actions and a key
// bound by the desktop run them, with the desktop's notification server a stand-in of
// the test's on the account's bus:
// - with no program running, --quit and the push-to-talk and polish commands end at
//   once with their sentence and exit code and show a notification;
// - with no program running, --show-about starts the program, which shows its About
//   box; --toggle-dictation starts it with a notification to press again, and does
//   not record;
// - against the running program, --show-settings and --show-about are answered, and
//   --quit ends it as the tray's Quit does.
// display: private
#include "tests/support/app_session.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace voxkite::test;

namespace {

// org.freedesktop.Notifications on the account's bus: the summaries and bodies shown.
class NotificationServer {
 public:
  NotificationServer() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar *summary = nullptr, *body = nullptr;
          g_variant_get_child(params, 3, "&s", &summary);
          g_variant_get_child(params, 4, "&s", &body);
          static_cast<NotificationServer*>(self)->shown_.push_back(std::string(summary) + ": " + body);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return;
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    ok_ = code == 1;
  }
  ~NotificationServer() {
    if (bus_) g_object_unref(bus_);
  }
  bool ok() const { return ok_; }
  const std::vector<std::string>& shown() const { return shown_; }
  bool shows(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return pump_until([&] {
      for (const auto& s : shown_)
        if (s == text) return true;
      return false;
    }, limit);
  }

 private:
  GDBusConnection* bus_ = nullptr;
  bool ok_ = false;
  std::vector<std::string> shown_;
};

std::string first_line_of(const std::string& command) {
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return "";
  char buffer[256] = {};
  std::string line = std::fgets(buffer, sizeof buffer, p) ? buffer : "";
  ::pclose(p);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

bool about_box_of(const ProgramRun& program) {
  return !first_line_of("xdotool search --all --onlyvisible --pid " + std::to_string(program.pid()) +
                        " --name '^About VoxKite$'")
              .empty();
}

TEST(DesktopCommandsApp, WithNoProgramRunningACommandThatCannotStartItSaysSoOnScreen) {
  UserAccount account;
  ASSERT_FALSE(account.problem()) << *account.problem();
  NotificationServer notifications;
  ASSERT_TRUE(notifications.ok());
  for (const char* flag : {"--quit", "--push-to-talk-press", "--push-to-talk-release", "--polish-selection"}) {
    SCOPED_TRACE(flag);
    const std::size_t before = notifications.shown().size();
    ProgramRun launch(account, {flag});
    EXPECT_EQ(launch.wait_exit(10s), std::optional<int>(1)) << launch.log();
    EXPECT_EQ(launch.err(), "VoxKite is not running; start it first.\n");
    EXPECT_TRUE(notifications.shows("VoxKite is not running: VoxKite is not running; start it first."));
    EXPECT_EQ(notifications.shown().size(), before + 1);
  }
}

TEST(DesktopCommandsApp, TheDesktopEntrysActionsStartTheProgramOrReachTheRunningOne) {
  UserAccount account;
  ASSERT_FALSE(account.problem()) << *account.problem();
  NotificationServer notifications;
  ASSERT_TRUE(notifications.ok());
  {
    // The toggle starts the program and asks for the key again; nothing records.
    ProgramRun program(account, {"--toggle-dictation"});
    EXPECT_TRUE(notifications.shows("VoxKite is starting: Press the key again once VoxKite is ready."));
    ASSERT_TRUE(program.wait_log("[zerin] registered global hotkey", 60s)) << program.log();
    pump_until([] { return false; }, 1s);
    EXPECT_EQ(program.count("(hotkey press)."), 0u) << program.log();
    ProgramRun quit(account, {"--quit"});
    EXPECT_EQ(quit.wait_exit(10s), std::optional<int>(0)) << quit.log();
    EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << program.log();
  }
  {
    // The About box's action starts the program, which shows it.
    ProgramRun program(account, {"--show-about"});
    EXPECT_TRUE(pump_until([&] { return about_box_of(program); }, 60s)) << program.log();
    for (const char* flag : {"--show-settings", "--show-about"}) {
      ProgramRun launch(account, {flag});
      EXPECT_EQ(launch.wait_exit(10s), std::optional<int>(0)) << flag << "\n" << launch.log();
    }
    EXPECT_TRUE(program.wait_log("[voxkite] desktop command --show-settings")) << program.log();
    EXPECT_TRUE(program.wait_log("[voxkite] desktop command --show-about")) << program.log();
    ProgramRun quit(account, {"--quit"});
    EXPECT_EQ(quit.wait_exit(10s), std::optional<int>(0)) << quit.log();
    EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << program.log();
  }
  // No notification beyond the toggle's: the others had a program to reach.
  EXPECT_EQ(notifications.shown().size(), 1u);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
