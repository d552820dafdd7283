/*
 * Turns the portal's two-step exchange, a method call followed by a later Response signal, into
 * one blocking call. The object path of the coming Request is worked out from the connection's
 * unique name and the token, and the signal is subscribed to on that path before the method is
 * called. The main context is then run by hand until the signal's handler has filled a Reply on
 * the stack or the time is up. Each way of ending becomes either the results or one kind of
 * Failure.
 */
#include "platform/portal/portal_request.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace voxkite::platform::portal {

std::expected<GDBusConnection*, std::string> open_session_bus() {
  GError* error = nullptr;
  // Stays null whether the address lookup or the connection fails, so the one check below covers
  // both, with the reason in `error`.
  GDBusConnection* bus = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address)
    bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    std::string why = fmt::format("no session bus: {}", error ? error->message : "unknown");
    g_clear_error(&error);
    return std::unexpected(why);
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// A unique name of ":1.42" gives "1_42"; a connection without a unique name gives an empty string.
std::string sender_path_part(GDBusConnection* bus) {
  const gchar* unique = g_dbus_connection_get_unique_name(bus);
  std::string name = unique ? unique : "";
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

namespace {

struct Reply {
  bool done = false;
  guint32 code = 2;
  VariantRef results;
};

}  // namespace

std::expected<VariantRef, Failure> request(GDBusConnection* bus, GMainContext* ctx, const char* iface,
                                           const char* method, GVariant* args, const std::string& token,
                                           std::chrono::milliseconds limit) {
  const std::string path = fmt::format("{}/request/{}/{}", kPath, sender_path_part(bus), token);
  Reply reply;
  // The handler writes to `reply` on this stack frame, so every return below must come after an
  // unsubscribe. It runs only while `ctx` is iterated on this thread, hence no lock.
  guint sub = g_dbus_connection_signal_subscribe(
      bus, kName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
        auto* r = static_cast<Reply*>(p);
        if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
          // Not the Response the interface gives: dropped, the wait goes on (bounded).
          log::err("[voxkite] the desktop portal sent a Response with the arguments {}; it was dropped",
                   params ? g_variant_get_type_string(params) : "()");
          return;
        }
        GVariant* results = nullptr;
        // "@a{sv}" hands over a new reference, which `results` then owns.
        g_variant_get(params, "(u@a{sv})", &r->code, &results);
        r->results.reset(results);
        r->done = true;
      },
      &reply, nullptr);
  GError* error = nullptr;
  // Blocks without running `ctx`: a Response arriving meanwhile stays queued until the loop below.
  GVariant* handle = g_dbus_connection_call_sync(bus, kName, kPath, iface, method, args, G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr,
                                                 &error);
  if (!handle) {
    g_dbus_connection_signal_unsubscribe(bus, sub);
    Failure f{Failure::Kind::Call, fmt::format("{} failed: {}", method, error ? error->message : "unknown")};
    g_clear_error(&error);
    return std::unexpected(std::move(f));
  }
  g_variant_unref(handle);
  // The limit starts afresh here, so with 5000 ms the call and the Response may each take up to 5
  // s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reply.done && std::chrono::steady_clock::now() < deadline) {
    // Wakes at least every 50 ms to look at the clock.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(tick, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, ctx);
    g_main_context_iteration(ctx, TRUE);
    // Another source may have ended the iteration, leaving the tick attached; without this, ticks
    // would pile up in `ctx`.
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  g_dbus_connection_signal_unsubscribe(bus, sub);
  if (!reply.done) {
    // A dialog left waiting would outlive the question: it is taken down (by the portal
    // that shows it; one started for the call would know nothing of it).
    g_dbus_connection_call(bus, kName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr, nullptr);
    return std::unexpected(Failure{Failure::Kind::NoAnswer,
                                   fmt::format("the desktop portal did not answer {} within {} ms", method, limit.count())});
  }
  if (reply.code == 1)
    return std::unexpected(Failure{Failure::Kind::Cancelled, fmt::format("the desktop portal refused {} (cancelled)", method)});
  // Any other nonzero code, 2 or 3 alike, counts as Failed.
  if (reply.code != 0)
    return std::unexpected(Failure{Failure::Kind::Failed, fmt::format("the desktop portal refused {} (failed)", method)});
  return std::move(reply.results);
}

}  // namespace voxkite::platform::portal
