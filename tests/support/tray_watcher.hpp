// The panel's side of the tray: org.kde.StatusNotifierWatcher on the session bus
// that DBUS_SESSION_BUS_ADDRESS names when it is constructed. A test stands in for
// the panel with it: the program's item registers here, and its exported menu
// (dbusmenu) can be listed and clicked.
#pragma once

#include "tests/support/text_target.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace voxkite::test {

// Claims the watcher name on a private bus connection and serves its calls from a thread with its
// own main context, while the test's thread asks the registered item for its menu and clicks
// entries by blocking calls on the same connection. A registration lands in a list under a mutex;
// the menu functions read the first entry, ask it where its menu lives, then talk to that object.
// The constructor returns once the thread has set up the connection or given up, so ownership of
// the name has to be checked before the rest is relied on.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// `loop_` and `connection_` are written by the loop's thread before `ready_` turns true and read
// by the test's thread after it, so they need no lock; `items_` and `first_registered_` change
// while the test runs and are used under `mutex_`.
class TrayWatcher {
 public:
  // A watcher that does not `answer` keeps every registration waiting, as a panel
  // that hangs does (each is answered with an error when the watcher goes).
  explicit TrayWatcher(bool answer = true) : answer_(answer) {
    // Started in the body, not in the initializer list: `loop()` uses members declared after
    // `thread_`, which are constructed by now.
    thread_ = std::thread([this] { loop(); });
    // The wait also ends when no bus could be reached, or after 10 seconds; neither throws, and
    // `owns_name()` tells whether the watcher is in place.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !ready_.load() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TrayWatcher() {
    // Null when the connection failed: the thread has then left `loop()` already, and the join
    // returns without a quit.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  // False without a bus, and also when another watcher on it already holds the name.
  bool owns_name() const { return owned_.load(); }

  struct Item {
    std::string bus_name, path;
  };
  // A copy, in order of arrival. Entries are never removed or merged, so an item that registers
  // twice is listed twice, and the front one stays the same for the watcher's life.
  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // When the first item registered (the tray is up); none before.
  std::optional<std::chrono::steady_clock::time_point> first_registered() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return first_registered_;
  }

  // The menu items (id, label) of the first registered item, in order.
  std::vector<std::pair<int, std::string>> menu() {
    // Empty when nothing has registered or a call fails, so a caller can't tell these from a menu
    // without entries.
    std::vector<std::pair<int, std::string>> out;
    auto path = menu_path();
    if (!path) return out;
    GError* error = nullptr;
    // Asks from the root (0) to any depth (-1), with no property names, which means all of them.
    // `items()` can't be empty here: `menu_path()` found an entry and none is ever removed.
    GVariant* r = g_dbus_connection_call_sync(
        connection_, items().front().bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) {
      g_clear_error(&error);
      return out;
    }
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    // A layout is (id, properties, children), so index 2 holds the children. Only this top level
    // is read; entries of submenus are not listed.
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      std::string text;
      // `&s` borrows the string from `props`, so it is copied into `text` before `props` is
      // released.
      if (g_variant_lookup(props, "label", "&s", &label)) text = label;
      const char* type = nullptr;
      // An entry without a type is an ordinary one; an ordinary entry without a label is kept with
      // an empty text.
      if (!g_variant_lookup(props, "type", "&s", &type) || std::string(type) != "separator") out.emplace_back(id, text);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // Waits until the menu holds an item with this label: the item names what a click
  // would do ("Stop Recording" while a recording runs), so speech is played only once
  // the microphone records (on a busy machine it opens late, and earlier speech is lost).
  bool offers(const std::string& label, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Each poll fetches the menu anew. Its two calls block this thread for up to 5 seconds each,
    // and the limit is checked only between polls, so the wait can outlast `limit`.
    return pump_until(
        [&] {
          for (const auto& [id, text] : menu())
            if (text == label) return true;
          return false;
        },
        limit);
  }

  // Clicks the menu item with this label. An item that ends the program cannot
  // answer: `answered` off only waits for the click to be sent.
  bool click(const std::string& label, bool answered = true) {
    auto path = menu_path();
    if (!path) return false;
    // The id comes from a fresh layout, and the first entry whose label matches exactly is the one
    // clicked.
    for (auto& [id, text] : menu()) {
      if (text != label) continue;
      GError* error = nullptr;
      GVariant* r = g_dbus_connection_call_sync(
          connection_, items().front().bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, &error);
      // A program that quits drops its reply, so with `answered` off an error or a timeout counts
      // as clicked too.
      if (!r && !answered) {
        g_clear_error(&error);
        return true;
      }
      if (!r) {
        g_clear_error(&error);
        return false;
      }
      g_variant_unref(r);
      return true;
    }
    return false;
  }

 private:
  // Reads the item's `Menu` property; none when nothing has registered or the item doesn't answer
  // within 5 seconds.
  std::optional<std::string> menu_path() {
    auto list = items();
    if (list.empty()) return std::nullopt;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(connection_, list.front().bus_name.c_str(), list.front().path.c_str(),
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) {
      g_clear_error(&error);
      return std::nullopt;
    }
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return path;
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<TrayWatcher*>(self_ptr);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      Item item;
      // A service that starts with a slash is an object path on the caller's own connection:
      // "/tray" from ":1.7" gives {":1.7", "/tray"}. Otherwise it is a bus name, and the path is
      // the customary one.
      if (service[0] == '/') {
        item = {sender, service};
      } else {
        item = {service, "/StatusNotifierItem"};
      }
      // The item is recorded even when the call stays unanswered, so `items()` and `menu()` work
      // with a watcher that hangs.
      std::lock_guard lock(self->mutex_);
      if (self->items_.empty()) self->first_registered_ = std::chrono::steady_clock::now();
      self->items_.push_back(item);
      if (!self->answer_) {
        // The handler owns the invocation until it is answered, so the pointer stays valid until
        // `loop()` answers it at the end.
        self->unanswered_.push_back(invocation);
        return;
      }
    }
    // Host registrations come straight here: they are acknowledged and not recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self_ptr) {
    auto* self = static_cast<TrayWatcher*>(self_ptr);
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // The remaining property is the list of items, each as bus name and path joined: ":1.7/tray".
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (auto& i : self->items_) g_variant_builder_add(&b, "s", (i.bus_name + i.path).c_str());
    return g_variant_builder_end(&b);
  }

  void loop() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers an object's calls to the context that is the thread's default when the object
    // is registered, so this comes first; registrations are then served even while the test's
    // thread blocks.
    g_main_context_push_thread_default(ctx);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A connection of its own, not the process's shared one, which could still belong to a bus
    // used earlier.
    connection_ = address ? g_dbus_connection_new_for_address_sync(
                                address,
                                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                nullptr, nullptr, &error)
                          : nullptr;
    g_free(address);
    if (!connection_) {
      g_clear_error(&error);
      // Releases the constructor at once; `owned_` stays false and no item can ever register.
      ready_ = true;
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    // Exported before the name is requested, so a program that sees the name appear finds the
    // object there.
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      // 1 means this connection became the owner; with no queueing, a name held elsewhere gives
      // another code.
      owned_ = code == 1;
      g_variant_unref(r);
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    // Set only after `loop_`, which the destructor reads to stop the thread.
    ready_ = true;
    g_main_loop_run(loop_);
    // The loop has ended, so no `on_call` can add to the list meanwhile. Answering also releases
    // each invocation.
    for (auto* invocation : unanswered_)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "the watcher ended");
    unanswered_.clear();
    g_main_loop_unref(loop_);
    g_object_unref(connection_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  const bool answer_;
  std::vector<GDBusMethodInvocation*> unanswered_;  // its loop's thread only
  std::thread thread_;
  std::atomic<bool> ready_{false}, owned_{false};
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::vector<Item> items_;
  std::chrono::steady_clock::time_point first_registered_;
};

}  // namespace voxkite::test
