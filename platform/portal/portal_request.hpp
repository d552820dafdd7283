// One request of the desktop portal (org.freedesktop.portal.Desktop): the method is
// called with its handle_token, and its Request's Response is waited for, bounded,
// on the caller's own main context. Shared by the portal roads (shortcuts, remote
// desktop keys).
//
// Threads: call on the thread that owns `ctx` (the road's portal thread); the
// subscription is made before the call, so an answer that comes at once is not lost.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace voxkite::platform::portal {

inline constexpr const char* kName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

struct Failure {
  // Cancelled: the user said no (Response 1). Failed: the portal ended it (2).
  // NoAnswer: no Response within the limit (the request was closed). Call: the
  // method itself failed.
  enum class Kind { Cancelled, Failed, NoAnswer, Call } kind;
  std::string message;
};

// A session bus connection of the road's own, made on the calling thread (its
// signals arrive on that thread's default main context), which never ends the
// process when the bus goes away; the reason when none can be made.
std::expected<GDBusConnection*, std::string> open_session_bus();

// The part of the request's object path the portal takes from our bus name.
std::string sender_path_part(GDBusConnection* bus);

// Calls `iface`.`method` with `args` (floating, consumed), whose options carry
// handle_token = `token`, and gives the Response's results.
std::expected<VariantRef, Failure> request(GDBusConnection* bus, GMainContext* ctx, const char* iface,
                                           const char* method, GVariant* args, const std::string& token,
                                           std::chrono::milliseconds limit);

}  // namespace voxkite::platform::portal
