// A desktop portal's GlobalShortcuts that works, for the shortcut road's tests (see
// portal_stand_in.hpp): CreateSession makes a session holding the shortcuts its
// options name, each given its preferred trigger; ListShortcuts lists them; the
// version is answered only after a while, if asked (a portal starting on a loaded
// desktop). Also what reaches the program from the road, and the road's changes.
#pragma once

#include "platform/portal/portal_keys.hpp"
#include "tests/support/portal_stand_in.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxkite::test {

using namespace std::chrono_literals;

inline constexpr const char* kFullXml = R"(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// A portal that works: CreateSession makes a session holding the shortcuts its options
// name (each given its preferred trigger), ListShortcuts lists them; the version is
// answered only after a while (a portal starting on a loaded desktop).
struct WorkingPortal {
  std::chrono::steady_clock::time_point up_at;
  std::mutex mutex;
  int sessions = 0;
  std::string last_session, sender;
  std::vector<std::string> session_tokens;  // each CreateSession's session_handle_token
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> shortcuts;  // session -> id, trigger
  std::map<std::string, std::string> session_sender;  // session -> the connection that made it
  std::optional<test::PortalStandIn> portal;

  // Its first answer comes `delay` after its start; later ones at once.
  explicit WorkingPortal(std::chrono::milliseconds delay = 0ms) : up_at(std::chrono::steady_clock::now() + delay) {
    portal.emplace(
        kFullXml,
        [this](GDBusConnection* c, const gchar* from, const gchar* method, GVariant* params, GDBusMethodInvocation* call) {
          const bool create = std::string_view(method) == "CreateSession";
          GVariant* options = g_variant_get_child_value(params, create ? 0 : 1);
          const gchar* token = "t";
          g_variant_lookup(options, "handle_token", "&s", &token);
          std::string who = from + 1;
          for (char& ch : who)
            if (ch == '.') ch = '_';
          const std::string request = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
          g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
          GVariantBuilder results;
          g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
          std::lock_guard lock(mutex);
          sender = from;
          if (create) {
            const std::string session = "/org/freedesktop/portal/desktop/session/standin/s" + std::to_string(++sessions);
            last_session = session;
            session_sender[session] = from;
            const gchar* session_token = "";
            g_variant_lookup(options, "session_handle_token", "&s", &session_token);
            session_tokens.push_back(session_token);
            GVariant* list = g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
            if (list) {
              GVariantIter it;
              g_variant_iter_init(&it, list);
              const gchar* id = nullptr;
              GVariant* props = nullptr;
              while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
                const gchar* trigger = "";
                g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
                shortcuts[session].emplace_back(id, trigger);
                g_variant_unref(props);
              }
              g_variant_unref(list);
            }
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
          } else {
            const gchar* session = nullptr;
            g_variant_get_child(params, 0, "&o", &session);
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
            for (auto& [id, trigger] : shortcuts[session]) {
              GVariantBuilder props;
              g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
              g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(trigger.c_str()));
              g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
            }
            g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&list));
          }
          g_dbus_connection_emit_signal(c, from, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                        g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)), nullptr);
          g_variant_unref(options);
        },
        [this](const gchar*) -> GVariant* {
          std::this_thread::sleep_until(up_at);
          return g_variant_new_uint32(1);
        });
  }
  // A signal of the shortcuts interface to the program's connection.
  void emit(const char* member, GVariant* params) {
    std::string to;
    {
      std::lock_guard lock(mutex);
      to = sender;
    }
    g_dbus_connection_emit_signal(portal->bus(), to.empty() ? nullptr : to.c_str(), "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.GlobalShortcuts", member, params, nullptr);
    g_dbus_connection_flush_sync(portal->bus(), nullptr, nullptr);
  }
  // To every session that bound `id`: a road of an earlier test in the same process
  // binds its shortcuts again when this portal appears, and must not take the press
  // meant for the road under test.
  void press(const std::string& id, bool down) {
    std::vector<std::pair<std::string, std::string>> to;  // session, sender
    {
      std::lock_guard lock(mutex);
      for (const auto& [session, list] : shortcuts)
        for (const auto& bound : list)
          if (bound.first == id) to.emplace_back(session, session_sender[session]);
      if (to.empty()) to.emplace_back(last_session, sender);
    }
    for (const auto& [session, from] : to) {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
      g_dbus_connection_emit_signal(portal->bus(), from.empty() ? nullptr : from.c_str(), "/org/freedesktop/portal/desktop",
                                    "org.freedesktop.portal.GlobalShortcuts", down ? "Activated" : "Deactivated",
                                    g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{0},
                                                  g_variant_builder_end(&none)),
                                    nullptr);
    }
    g_dbus_connection_flush_sync(portal->bus(), nullptr, nullptr);
  }
  void close_session() {
    std::string session;
    {
      std::lock_guard lock(mutex);
      session = last_session;
    }
    g_dbus_connection_emit_signal(portal->bus(), nullptr, session.c_str(), "org.freedesktop.portal.Session", "Closed",
                                  nullptr, nullptr);
    g_dbus_connection_flush_sync(portal->bus(), nullptr, nullptr);
  }
  int session_count() {
    std::lock_guard lock(mutex);
    return sessions;
  }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex);
    return session_tokens;
  }
};

// What reaches the program from the road: hook key events, and the toggle's presses.
struct Received {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(s));
  }
  bool wait_for(const std::string& s, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mutex);
        if (std::find(seen.begin(), seen.end(), s) != seen.end()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex);
    seen.clear();
  }
};

// The road's word that the shortcuts changed, counted. The road outlives the test
// that made it (one road a process) and may say a stand-in's loss on its own thread
// after the test returned: the listener holds the count it adds to, never the test.
struct Changes {
  std::shared_ptr<platform::RoadEvents> events = std::make_shared<platform::RoadEvents>();
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  Changes() {
    events->on_changed([count = count](platform::Facility f) {
      if (f == platform::Facility::Shortcuts) ++*count;
    });
  }
  int said() const { return count->load(); }
};

inline const std::string kF9Id = "voxkite-key-120";
inline const std::string kToggleId = "voxkite-chord-6-Space";

// Waits (bounded) until the portal has answered the road's first question.
inline bool answered(platform::PortalKeys& keys, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (keys.limits_now() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  return !keys.limits_now();
}

}  // namespace voxkite::test
