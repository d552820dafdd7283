// GNOME on a headless mutter for tests: a keyboard on the seat, and GNOME's own desktop
// portal whose remote desktop dialog a test answers as the user would.
#pragma once

#include "tests/support/text_target.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace voxkite::test {

// Headless mutter's seat has no keyboard, and without one no window gets the
// keyboard focus: a remote-desktop session of mutter's own puts a virtual one there
// (and a virtual pointer) for as long as the connection that made it lives. Its keys
// and buttons are evdev codes; the pointer moves by relative steps only (absolute
// positions need a screen cast stream), kept inside the monitor by mutter.
class MutterSeat {
 public:
  MutterSeat() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      fail(error);
      return;
    }
    GVariant* made = g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                                 "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr,
                                                 G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!made) {
      fail(error);
      return;
    }
    const gchar* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    session_ = path;
    g_variant_unref(made);
    if (!call("Start", nullptr)) return;
    // The first key of a session is lost: one that changes nothing.
    ok_ = key(42, true) && key(42, false);
  }
  ~MutterSeat() {
    if (bus_) g_object_unref(bus_);
  }
  MutterSeat(const MutterSeat&) = delete;
  MutterSeat& operator=(const MutterSeat&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  bool key(unsigned code, bool down) { return call("NotifyKeyboardKeycode", g_variant_new("(ub)", code, gboolean(down))); }
  bool move_by(double dx, double dy) { return call("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy)); }
  bool button(int code, bool down) { return call("NotifyPointerButton", g_variant_new("(ib)", code, gboolean(down))); }
  // `count` clicks of the left button at (x, y) of the monitor: the pointer goes to
  // the top left corner first, then there.
  bool click_at(double x, double y, int count) {
    constexpr int kLeft = 0x110;  // BTN_LEFT
    if (!move_by(-100000, -100000) || !move_by(x, y)) return false;
    for (int i = 0; i < count; ++i) {
      if (!button(kLeft, true) || !button(kLeft, false)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    return true;
  }

 private:
  bool call(const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", session_.c_str(),
                                              "org.gnome.Mutter.RemoteDesktop.Session", method, parameters, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!r) {
      fail(error);
      return false;
    }
    g_variant_unref(r);
    return true;
  }
  void fail(GError* error) {
    error_ = error ? error->message : "no session bus";
    g_clear_error(&error);
  }
  GDBusConnection* bus_ = nullptr;
  std::string session_, error_;
  bool ok_ = false;
};

// GNOME's own desktop portal with its remote desktop dialog, started on this
// session's bus for the test (the dialog is answered through the accessibility bus,
// as a user would with the mouse).
class GnomePortal {
 public:
  GnomePortal() {
    backend_ = std::make_unique<Process>(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal-gnome"},
                                               std::vector<std::string>{"GDK_BACKEND=wayland"}, false);
    if (!pump_until([&] { return has_owner("org.freedesktop.impl.portal.desktop.gnome"); }, 20s)) return;
    // It takes the name over from one the bus may have started for an earlier test
    // (which does not see this session's display).
    portal_ = std::make_unique<Process>(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal", "--replace"},
                                              std::vector<std::string>{}, false);
    up_ = pump_until([&] { return offers_remote_desktop(); }, 20s);
  }
  bool up() const { return up_; }
  // "allow" or "cancel"; true once the dialog's button was pressed.
  static bool answer(const std::string& how) {
    const char* data = std::getenv("VOXKITE_TEST_DATA");
    if (!data) return false;
    const auto script = std::filesystem::path(data).parent_path() / "support" / "portal_dialog.py";
    std::atomic<int> code{-1};
    std::thread run([&] { code = std::system(("/usr/bin/python3 '" + script.string() + "' " + how + " 30").c_str()); });
    pump_until([&] { return code.load() != -1; }, 40s);
    run.join();
    return code.load() == 0;
  }
  static guint32 version() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 0;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.portal.RemoteDesktop", "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    guint32 v = 0;
    if (r) {
      GVariant* inner = nullptr;
      g_variant_get(r, "(v)", &inner);
      if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) v = g_variant_get_uint32(inner);
      g_variant_unref(inner);
      g_variant_unref(r);
    }
    g_object_unref(bus);
    return v;
  }

 private:
  static bool offers_remote_desktop() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.portal.RemoteDesktop", "AvailableDeviceTypes"), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_object_unref(bus);
    return r != nullptr;
  }
  static bool has_owner(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    g_object_unref(bus);
    return owned;
  }
  std::unique_ptr<Process> backend_, portal_;
  bool up_ = false;
};

}  // namespace voxkite::test
