// A stand-in of the desktop portal for tests: it owns org.freedesktop.portal.Desktop on
// the session bus, on a connection of its own served by a thread of its own, and
// exports one interface (`xml`, a node with that interface first) at the portal's
// path. Calls and property reads go to the handlers, on the stand-in's thread.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <future>
#include <thread>

namespace voxkite::test {

// A connection to the session bus of the caller's own (not the process's shared one),
// made on the calling thread: its messages reach the bus in its own order.
inline GDBusConnection* own_session_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

class PortalStandIn {
 public:
  using OnCall = std::function<void(GDBusConnection*, const gchar* sender, const gchar* method, GVariant* params,
                                    GDBusMethodInvocation* call)>;
  using OnProperty = std::function<GVariant*(const gchar* name)>;

  PortalStandIn(const char* xml, OnCall on_call, OnProperty on_property)
      : on_call_(std::move(on_call)), on_property_(std::move(on_property)) {
    std::promise<void> up;
    thread_ = std::thread([this, xml, &up] {
      g_main_context_push_thread_default(ctx_);
      bus_ = own_session_connection();
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
              GVariant* params, GDBusMethodInvocation* call, gpointer self) {
            static_cast<PortalStandIn*>(self)->on_call_(c, sender, method, params, call);
          },
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
              gpointer self) -> GVariant* { return static_cast<PortalStandIn*>(self)->on_property_(name); },
          nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      up.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    up.get_future().wait();
  }
  PortalStandIn(const PortalStandIn&) = delete;
  PortalStandIn& operator=(const PortalStandIn&) = delete;
  ~PortalStandIn() {
    // Quit from inside the loop: a quit asked before the thread has entered the loop
    // (a test that fails at once) would be lost, and the join would wait for ever.
    g_main_context_invoke(ctx_, +[](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    // The name goes with the connection, for the next test's stand-in to take.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  GDBusConnection* bus() const { return bus_; }

 private:
  OnCall on_call_;
  OnProperty on_property_;
  GMainContext* ctx_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(ctx_, FALSE);
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
};

}  // namespace voxkite::test
