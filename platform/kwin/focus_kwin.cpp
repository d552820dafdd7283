/*
 * Follows KWin's active window by having KWin run a script that calls back over D-Bus. A thread of
 * its own opens the connection, offers an object, loads the script and then stays in a main loop,
 * where each report updates the window maps under one mutex. Questions about windows are answered
 * from those maps, so they give the last reported state without a call to KWin. Bringing a window
 * to the front goes the other way: a one-off script carrying the window's id is loaded, and its
 * effect comes back as an ordinary report.
 */
#include "platform/kwin/focus_kwin.hpp"

#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/window_classes.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

namespace voxkite::platform {
namespace {

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kScriptingPath = "/Scripting";
constexpr const char* kScripting = "org.kde.kwin.Scripting";
constexpr const char* kPath = "/org/voxkite/KWinFocus";
constexpr const char* kIface = "org.voxkite.KWinFocus";
constexpr int kCallMs = 5000;

constexpr const char* kIntrospection =
    "<node><interface name='org.voxkite.KWinFocus'>"
    "<method name='Active'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/></method>"
    "<method name='Removed'><arg type='s' direction='in'/></method>"
    "</interface></node>";

// KWin 6 names them windows, KWin 5 clients; the class may be the X11 class or the
// Wayland app id (KWin 5 gives the desktop file's name where the class is empty).
constexpr const char* kWatchScript = R"JS((function () {
  var service = "%SERVICE%";
  function send(method, args) {
    callDBus.apply(null, [service, "/org/voxkite/KWinFocus", "org.voxkite.KWinFocus", method].concat(args));
  }
  function report(c) {
    if (!c) { send("Active", ["", "", ""]); return; }
    var klass = "" + (c.resourceClass || "");
    if (!klass && c.desktopFileName) klass = "" + c.desktopFileName;
    send("Active", ["" + c.internalId, klass, "" + (c.pid || 0)]);
  }
  (workspace.windowActivated || workspace.clientActivated).connect(report);
  (workspace.windowRemoved || workspace.clientRemoved).connect(function (c) {
    if (c) send("Removed", ["" + c.internalId]);
  });
  report(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);
})();
)JS";

// The id is compared as text, in the same form in which the watch script reported it. When no
// window has that id, the loop ends and nothing changes.
constexpr const char* kActivateScript = R"JS((function () {
  var list = workspace.windowList ? workspace.windowList() : workspace.clientList();
  for (var i = 0; i < list.length; ++i) {
    if ("" + list[i].internalId !== "%ID%") continue;
    if (workspace.activeWindow !== undefined) workspace.activeWindow = list[i];
    else workspace.activeClient = list[i];
  }
})();
)JS";

// The search goes on behind the inserted value, so a value that contains the key itself cannot
// make this loop forever.
std::string replaced(std::string text, std::string_view key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// What goes into a script's text: a bus name or a window's id, never anything that
// could end the string it stands in.
bool plain(std::string_view s) {
  if (s.empty()) return false;
  // ":1.42" and "{3f-a}" pass; a quote, a backslash, a space or a line break does not. The cast is
  // needed because isalnum is undefined for negative char values.
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '-' || c == '_' || c == '{' ||
          c == '}'))
      return false;
  return true;
}

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

class KWinFocus final : public Focus, public std::enable_shared_from_this<KWinFocus> {
 public:
  // Returns at the first report, at a failure, or when time is up. `limit` holds for each of the
  // two waits, so a slow start can take twice that plus the call in between. The object must
  // already be owned by a shared_ptr.
  std::expected<void, std::string> start(std::chrono::milliseconds limit) {
    // The thread keeps its own reference: the bus object calls back through a plain pointer, which
    // must stay valid even when the caller gives up and drops the road.
    auto self = shared_from_this();
    auto started = threads::spawn_detached("voxkite-kwin-focus", [self] { self->serve(); });
    if (!started) return std::unexpected(started.error());
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return reported_ || !failure_.empty(); });
    if (!failure_.empty()) return std::unexpected(failure_);
    if (reported_) return {};
    // A KWin that has just started may take a loaded script without running it: it
    // is asked to start its scripts once more.
    if (loaded_) {
      // The call can block for up to kCallMs, and the bus thread needs this mutex to record the
      // very report awaited here.
      lock.unlock();
      (void)call_scripting("start", nullptr);
      lock.lock();
      changed_.wait_for(lock, limit, [&] { return reported_ || !failure_.empty(); });
      if (reported_) return {};
    }
    return std::unexpected(failure_.empty() ? std::string("KWin's script did not report the window in front in time")
                                            : failure_);
  }

  std::optional<WindowId> foreground_window() override {
    std::lock_guard lock(mutex_);
    return active_;
  }
  // KWin hands the keyboard focus to the active window: the window itself has it.
  std::expected<std::optional<WindowId>, std::string> focus_inside(WindowId window) override {
    std::lock_guard lock(mutex_);
    // With no active window the comparison is false, and the answer is an empty optional rather
    // than an error.
    if (active_ == window) return std::optional<WindowId>(window);
    return std::optional<WindowId>{};
  }
  // A window becomes known when it is first reported active, so one that has not been in front
  // since the script started is answered with false.
  bool window_exists(WindowId window) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(window);
  }
  std::optional<std::int64_t> window_process(WindowId window) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    // The script sends 0 for a window without a process id; that counts as unknown.
    if (it == windows_.end() || it->second.pid <= 0) return std::nullopt;
    return it->second.pid;
  }
  std::optional<std::string> window_class(WindowId window) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end() || it->second.klass.empty()) return std::nullopt;
    return it->second.klass;
  }
  ClassTraits class_traits(std::string_view class_name) const override { return window_class_traits(class_name); }
  // Success means that KWin took and started the script, not that the window is in front already.
  std::expected<void, std::string> activate(WindowId window, std::optional<WindowId>) override {
    std::string id;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(window);
      if (it == windows_.end()) return std::unexpected(std::string("KWin no longer has that window"));
      id = it->second.uuid;
    }
    // The id goes between quotes in the script's text, so it is checked before it is put there.
    if (!plain(id)) return std::unexpected(std::string("KWin named the window in a way a script cannot hold"));
    std::lock_guard calls(activate_mutex_);
    // The earlier one-off script has run by now: it goes before the next is loaded.
    if (!activate_plugin_.empty()) (void)call_scripting("unloadScript", g_variant_new("(s)", activate_plugin_.c_str()));
    // The counter gives every call a new name: in process 4211 the first is
    // voxkite-activate-4211-1, the next voxkite-activate-4211-2.
    activate_plugin_ = fmt::format("voxkite-activate-{}-{}", ::getpid(), ++activations_);
    auto loaded = load(replaced(kActivateScript, "%ID%", id), activate_plugin_);
    if (!loaded) return std::unexpected(loaded.error());
    return {};
  }
  std::int64_t current_process() const override { return ::getpid(); }
  bool names_every_window() const override {
    std::lock_guard lock(mutex_);
    return reported_;
  }
  // Windows of one process count as one client; an unknown process matches nothing but the same
  // window. No lock is taken here because window_process takes the mutex itself, and it is not
  // recursive.
  bool same_client(WindowId a, WindowId b) override {
    if (a == b) return true;
    auto pa = window_process(a), pb = window_process(b);
    return pa && pb && *pa == *pb;
  }

 private:
  struct Known {
    std::string uuid;
    std::string klass;
    std::int64_t pid = 0;
  };

  void fail(std::string why) {
    {
      std::lock_guard lock(mutex_);
      failure_ = std::move(why);
    }
    changed_.notify_all();
  }

  // Needs an open `bus_`. The call takes over the floating reference of `args`, so callers pass
  // g_variant_new's result and do not release it.
  std::expected<VariantRef, std::string> call_scripting(const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, kKWin, kScriptingPath, kScripting, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
    if (!r) {
      std::string why = fmt::format("KWin's scripting did not take {}: {}", method, error ? error->message : "unknown");
      g_clear_error(&error);
      return std::unexpected(why);
    }
    return VariantRef(r);
  }

  // Writes the script to a private file, has KWin load and start it, then removes
  // the file (KWin reads it when it loads it).
  std::expected<void, std::string> load(const std::string& text, const std::string& plugin) {
    const char* runtime = g_get_user_runtime_dir();
    std::string path = fmt::format("{}/voxkite-kwin-XXXXXX.js", runtime && *runtime ? runtime : "/tmp");
    // Replaces the XXXXXX in `path` in place with a unique name; mode 0600 keeps the file to this
    // user.
    int fd = g_mkstemp_full(path.data(), O_RDWR, 0600);
    if (fd < 0) return std::unexpected(fmt::format("no file for KWin's script: {}", g_strerror(errno)));
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // Removes the file on every way out below, including the failed ones.
    struct Remove {
      const std::string& path;
      ~Remove() { g_unlink(path.c_str()); }
    } remove{path};
    if (!written) return std::unexpected(std::string("KWin's script could not be written"));
    auto loaded = call_scripting("loadScript", g_variant_new("(ss)", path.c_str(), plugin.c_str()));
    if (!loaded) return std::unexpected(loaded.error());
    // Stays -1 when the reply has another type, so the check below covers both that and a refusal
    // by KWin.
    gint32 id = -1;
    if (g_variant_is_of_type(loaded->get(), G_VARIANT_TYPE("(i)"))) g_variant_get(loaded->get(), "(i)", &id);
    if (id < 0) return std::unexpected(std::string("KWin did not load the script"));
    if (auto started = call_scripting("start", nullptr); !started) return std::unexpected(started.error());
    return {};
  }

  // The order matters: KWin's bus name is learned before the object is offered, since on_call
  // compares senders with it, and the object is offered before the script is loaded, since the
  // script reports as soon as it runs. Each early return goes through fail, which wakes start.
  void serve() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration. Pushing it first brings them to the loop at the end of this function; calls
    // that come earlier wait there.
    g_main_context_push_thread_default(ctx);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address)
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) {
      fail(fmt::format("no session bus: {}", error ? error->message : "unknown"));
      g_clear_error(&error);
      return;
    }
    g_dbus_connection_set_exit_on_close(bus_, FALSE);

    // Messages carry the sender's unique name, such as ":1.7", not the well-known one, so the
    // owner is looked up for the comparison in on_call.
    GVariant* owner = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kKWin),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
                                                  &error);
    if (!owner) {
      fail(fmt::format("KWin is not on the session bus: {}", error ? error->message : "unknown"));
      g_clear_error(&error);
      return;
    }
    const gchar* name = nullptr;
    g_variant_get(owner, "(&s)", &name);
    kwin_owner_ = name;
    g_variant_unref(owner);

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* args,
            GDBusMethodInvocation* call, gpointer self) { static_cast<KWinFocus*>(self)->on_call(sender, method, args, call); },
        nullptr, nullptr, {}};
    // The object lives as long as the process, as does this road.
    const guint object = g_dbus_connection_register_object(bus_, kPath, node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!object) {
      fail(fmt::format("the focus object could not be offered on the bus: {}", error ? error->message : "unknown"));
      g_clear_error(&error);
      return;
    }
    const char* unique = g_dbus_connection_get_unique_name(bus_);
    if (!unique || !plain(unique)) return fail("the bus gave this connection no name a script can hold");
    // Any script KWin still holds under this name is unloaded first; usually there is none, so the
    // answer is ignored.
    const std::string plugin = fmt::format("voxkite-focus-{}", ::getpid());
    (void)call_scripting("unloadScript", g_variant_new("(s)", plugin.c_str()));
    if (auto loaded = load(replaced(kWatchScript, "%SERVICE%", unique), plugin); !loaded) return fail(loaded.error());
    {
      std::lock_guard lock(mutex_);
      // Does not end the wait in start, but lets it ask KWin to start its scripts again if no
      // report follows.
      loaded_ = true;
    }
    changed_.notify_all();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    g_main_loop_run(loop);
  }

  void on_call(const gchar* sender, const gchar* method, GVariant* args, GDBusMethodInvocation* call) {
    // Only KWin's own script may say which window is in front.
    if (!sender || kwin_owner_ != sender) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "only KWin may report windows");
      return;
    }
    const std::string which = method;
    if (which == "Active") {
      // These point into `args` and last only as long as this call; the map entries are made from
      // copies.
      const gchar *uuid = nullptr, *klass = nullptr, *pid = nullptr;
      g_variant_get(args, "(&s&s&s)", &uuid, &klass, &pid);
      // The process id travels as text, "1234" becoming 1234; text without a leading number gives
      // 0.
      active(uuid, klass, std::strtoll(pid, nullptr, 10));
    } else if (which == "Removed") {
      const gchar* uuid = nullptr;
      g_variant_get(args, "(&s)", &uuid);
      removed(uuid);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  // An empty uuid means that no window is active. That is a report too, so start succeeds with
  // nothing in front.
  void active(std::string uuid, std::string klass, std::int64_t pid) {
    {
      std::lock_guard lock(mutex_);
      reported_ = true;
      if (uuid.empty()) {
        active_.reset();
      } else {
        // A uuid keeps its number while the window lives: A gets 1, B gets 2, and A activated
        // again is still 1. The entry is written anew each time, so a changed class or process id
        // is picked up.
        auto [it, fresh] = by_uuid_.try_emplace(uuid, next_id_);
        if (fresh) ++next_id_;
        windows_[it->second] = Known{std::move(uuid), std::move(klass), pid};
        active_ = it->second;
      }
    }
    changed_.notify_all();
  }

  void removed(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    auto it = by_uuid_.find(uuid);
    if (it == by_uuid_.end()) return;
    // A closed window must not stay in front until the next activation arrives. Its number is not
    // given out again, because next_id_ only grows.
    if (active_ == it->second) active_.reset();
    windows_.erase(it->second);
    by_uuid_.erase(it);
  }

  GDBusConnection* bus_ = nullptr;
  std::string kwin_owner_;  // set before the object is offered

  // Guards the fields from here to next_id_, which the bus thread writes and callers on other
  // threads read.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool loaded_ = false;
  bool reported_ = false;
  std::string failure_;
  std::map<WindowId, Known> windows_;
  std::map<std::string, WindowId> by_uuid_;
  std::optional<WindowId> active_;
  WindowId next_id_ = 1;

  // Guards the two fields below and keeps each unload and load together. It is separate from
  // mutex_ so that slow calls to KWin do not hold up reports or queries.
  std::mutex activate_mutex_;
  std::string activate_plugin_;
  unsigned activations_ = 0;
};

}  // namespace

std::expected<std::shared_ptr<Focus>, std::string> kwin_focus(std::chrono::milliseconds limit) {
  auto road = std::make_shared<KWinFocus>();
  if (auto r = road->start(limit); !r) return std::unexpected(r.error());
  return std::shared_ptr<Focus>(road);
}

}  // namespace voxkite::platform
