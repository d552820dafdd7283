#include "platform/portal/portal_keys.hpp"

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/portal/portal_request.hpp"
#include "platform/xkb/key_names.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace voxkite::platform {
namespace {

constexpr const char* kPortal = portal::kName;
constexpr const char* kPortalPath = portal::kPath;
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";

using portal::VariantRef;

}  // namespace

// The key's name in the shortcut text the portal takes is the xkb keysym name ("a",
// "space", "Return", "F9", "Alt_R").
std::string portal_trigger(const Chord& chord) {
  std::string key = xkb::keysym_name(xkb::keysym_for_code(chord.key));
  if (key.empty()) return {};
  std::string out;
  if (chord.modifiers & kChordCtrl) out += "CTRL+";
  if (chord.modifiers & kChordAlt) out += "ALT+";
  if (chord.modifiers & kChordShift) out += "SHIFT+";
  if (chord.modifiers & kChordSuper) out += "LOGO+";
  return out + key;
}

// A lone modifier is asked for by its name; the desktop gives it no trigger.
std::string portal_trigger(std::uint8_t vk) { return xkb::keysym_name(xkb::keysym_for_vk(vk)); }

namespace {

class PortalKeysImpl final : public PortalKeys, public std::enable_shared_from_this<PortalKeysImpl> {
  // The portal: not answered yet, answering, gone (asked again), or without the
  // shortcuts interface (for good).
  enum class Link { Waiting, Ready, Lost, NoShortcuts };
  static constexpr std::chrono::milliseconds kFirstBackoff{1000};

 public:
  PortalKeysImpl(std::chrono::milliseconds limit, std::shared_ptr<RoadEvents> events, std::chrono::milliseconds first_answer)
      : limit_(limit), first_answer_(first_answer), events_(std::move(events)) {
    auto [tx, rx] = channel::make_channel<KeyEvent>();
    key_tx_ = std::move(tx);
    key_rx_ = std::make_shared<channel::Receiver<KeyEvent>>(std::move(rx));
  }

  std::expected<void, std::string> start() {
    auto self = shared_from_this();
    auto ready = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = ready->get_future();
    auto started = threads::spawn_detached("zerin-portal-keys", [self, ready] { self->serve(*ready); });
    if (!started) return std::unexpected(started.error());
    // Only the bus itself is asked here (whether the portal is on it, or can be
    // started there): the portal's own answer may take long and never holds up the
    // program's start.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return std::unexpected(std::string("the session bus did not answer in time"));
    return result.get();
  }

  // --- LiveRoad ---
  std::optional<Now> limits_now() const override {
    std::lock_guard lock(mirror_mutex_);
    switch (link_) {
      case Link::Ready: return std::nullopt;
      case Link::Waiting:
        return Now{"The desktop portal has not answered yet: the shortcut keys work once it does.",
                   "VoxKite keeps asking; nothing to do unless it takes minutes (then log out and in again)."};
      case Link::Lost:
        return Now{"The desktop portal stopped: the shortcut keys work again once it is back.",
                   "VoxKite asks it again by itself."};
      case Link::NoShortcuts:
        return Now{"The desktop portal offers no global shortcuts.", ""};
    }
    return std::nullopt;
  }

  // --- GlobalShortcuts ---
  std::expected<void, std::string> register_chord(const Chord& chord, ShortcutHandler handler) override {
    // The desktop gives a shortcut's key back to the other applications only when the
    // program ends: a plain key (Escape, Enter) would be lost to them for good.
    if (chord.modifiers == 0)
      return std::unexpected("the desktop would keep " + chord.key + " from every application until the program ends");
    std::string trigger = portal_trigger(chord);
    if (trigger.empty()) return std::unexpected("no desktop trigger for key " + chord.key);
    return on_thread([this, chord, handler = std::move(handler), trigger]() mutable -> std::expected<void, std::string> {
      for (auto& c : chords_)
        if (c.chord == chord) return std::unexpected(std::string("already registered by this program"));
      chords_.push_back(ChordEntry{chord, std::move(handler), trigger, chord_id(chord)});
      if (auto r = bind_new(); !r) {
        chords_.pop_back();
        return r;
      }
      publish();
      return {};
    });
  }

  // The key stays the desktop's shortcut until the program ends; its activations
  // are no longer handed on.
  std::expected<void, std::string> unregister_chord(const Chord& chord) override {
    return on_thread([this, chord]() -> std::expected<void, std::string> {
      auto it = std::find_if(chords_.begin(), chords_.end(), [&](auto& c) { return c.chord == chord; });
      if (it == chords_.end()) return std::unexpected(std::string("not registered by this program"));
      chords_.erase(it);
      publish();
      return {};
    });
  }

  bool is_registered(const Chord& chord) override {
    std::lock_guard lock(mirror_mutex_);
    return std::find(registered_.begin(), registered_.end(), chord) != registered_.end();
  }

  // --- KeyHook ---
  std::expected<void, std::string> run(OnKey on_key) override {
    auto rx = key_rx_;
    while (auto event = rx->recv()) (void)on_key(*event);
    return std::unexpected(std::string("the desktop portal's shortcut session ended"));
  }

  void set_swallowed(std::vector<std::uint8_t> vks) override {
    (void)on_thread([this, vks = std::move(vks)]() -> std::expected<void, std::string> {
      std::set<std::uint8_t> wanted(vks.begin(), vks.end());
      std::map<std::uint8_t, HookKey> next;
      for (std::uint8_t vk : wanted) {
        auto it = keys_.find(vk);
        next[vk] = it != keys_.end() ? it->second : HookKey{portal_trigger(vk), false};
      }
      keys_ = std::move(next);
      if (auto r = bind_new(); !r) log::err("[voxkite] the desktop portal did not bind the push-to-talk key: {}", r.error());
      publish();
      return {};
    });
  }

  // The cancel key of a hold comes through the cancel shortcut, which the portal
  // binds for the recording's length (a new session); nothing to keep here.
  void set_kept_in_hold(std::vector<std::uint8_t>) override {}

  std::vector<AssignedTrigger> assigned() override {
    std::lock_guard lock(mirror_mutex_);
    return assigned_;
  }

 private:
  struct ChordEntry {
    Chord chord;
    ShortcutHandler handler;
    std::string trigger;
    std::string id;
    bool pressed = false;
  };
  struct HookKey {
    std::string trigger;
    bool down = false;
  };

  // Runs `work` on the portal thread, one change at a time, and waits for it (bounded
  // by the portal's waits). A change asked for while another one waits on the portal
  // (a handler run from inside that wait) is queued behind it.
  using Work = std::function<std::expected<void, std::string>()>;
  struct Call {
    Work work;
    std::shared_ptr<std::promise<std::expected<void, std::string>>> done;
  };

  std::expected<void, std::string> on_thread(Work work) {
    if (g_main_context_is_owner(ctx_) && !busy_) {
      busy_ = true;
      auto r = work();
      busy_ = false;
      drain();
      return r;
    }
    if (link_now() == Link::NoShortcuts) return std::unexpected(dead_reason());
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(calls_mutex_);
      calls_.push_back(Call{std::move(work), done});
    }
    if (g_main_context_is_owner(ctx_)) return {};  // runs once the current change is done
    g_main_context_invoke(ctx_, +[](gpointer self) -> gboolean {
      static_cast<PortalKeysImpl*>(self)->drain();
      return G_SOURCE_REMOVE;
    }, this);
    // A binding makes up to three requests, each bounded by the limit.
    if (result.wait_for(limit_ * 4 + std::chrono::seconds(2)) != std::future_status::ready)
      return std::unexpected(std::string("the desktop portal did not answer in time"));
    return result.get();
  }

  void drain() {
    if (busy_) return;
    busy_ = true;
    for (;;) {
      std::optional<Call> call;
      {
        std::lock_guard lock(calls_mutex_);
        if (calls_.empty()) break;
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call->done->set_value(call->work());
    }
    busy_ = false;
  }

  std::string dead_reason() {
    std::lock_guard lock(mirror_mutex_);
    return dead_reason_;
  }

  // True when the bus has the portal, or can start it.
  static std::expected<void, std::string> portal_on_bus(GDBusConnection* bus) {
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
      GError* error = nullptr;
      const bool has_owner = std::string_view(method) == "NameHasOwner";
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
          has_owner ? g_variant_new("(s)", kPortal) : nullptr, has_owner ? G_VARIANT_TYPE("(b)") : G_VARIANT_TYPE("(as)"),
          G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
      if (!r) {
        std::string why = fmt::format("the session bus did not answer {}: {}", method, error ? error->message : "unknown");
        g_clear_error(&error);
        return std::unexpected(why);
      }
      bool found = false;
      if (has_owner) {
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        found = owned;
      } else {
        GVariantIter* names = nullptr;
        const gchar* name = nullptr;
        g_variant_get(r, "(as)", &names);
        while (g_variant_iter_next(names, "&s", &name))
          if (std::string_view(name) == kPortal) found = true;
        g_variant_iter_free(names);
      }
      g_variant_unref(r);
      if (found) return {};
    }
    return std::unexpected(std::string("the desktop portal is not on the session bus"));
  }

  void serve(std::promise<std::expected<void, std::string>>& ready) {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    auto bus = portal::open_session_bus();
    if (!bus) {
      ready.set_value(std::unexpected(bus.error()));
      return;
    }
    bus_ = *bus;
    if (auto there = portal_on_bus(bus_); !there) {
      ready.set_value(std::unexpected(there.error()));
      return;
    }
    auto on_signal = +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
                         GVariant* params, gpointer self) {
      static_cast<PortalKeysImpl*>(self)->on_signal(path, member, params);
    };
    g_dbus_connection_signal_subscribe(bus_, kPortal, kShortcutsIface, nullptr, kPortalPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    g_dbus_connection_signal_subscribe(bus_, kPortal, "org.freedesktop.portal.Session", "Closed", nullptr, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // The portal ending (killed, crashed, restarted) loses every session of ours.
    g_bus_watch_name_on_connection(
        bus_, kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          // Back (or there at last): asked at once, not at the next pause's end.
          static_cast<PortalKeysImpl*>(self)->ask_portal();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<PortalKeysImpl*>(self)->on_portal_gone(); },
        this, nullptr);
    // So does the desktop's backend behind it ending (xdg-desktop-portal-kde killed):
    // the portal in front stays and says nothing of the sessions it lost.
    g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        "org.freedesktop.impl.portal.desktop", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
          if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
          const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
          g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
          if (*old_owner && !*new_owner)
            static_cast<PortalKeysImpl*>(self)->lose_sessions("the desktop portal's backend ended");
        },
        this, nullptr);
    started_at_ = std::chrono::steady_clock::now();
    ready.set_value({});
    ask_portal();
    // The object lives as long as the process (the facility is never dropped), as
    // does this loop.
    GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
    g_main_loop_run(loop);
  }

  // --- the portal's answer, its loss and its return (portal thread) ---

  // Asks the portal whether it offers the shortcuts (its version), waiting long; a
  // portal that is not there yet is started by the bus on this call.
  void ask_portal() {
    if (asking_ || portal_up_ || link_now() == Link::NoShortcuts) return;
    asking_ = true;
    g_dbus_connection_call(
        bus_, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcutsIface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(first_answer_.count()), nullptr,
        +[](GObject* bus, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* version = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
          static_cast<PortalKeysImpl*>(self)->on_portal_answer(version, error);
          if (version) g_variant_unref(version);
          g_clear_error(&error);
        },
        this);
  }

  void on_portal_answer(GVariant* version, GError* error) {
    asking_ = false;
    if (portal_up_) return;
    if (!version) {
      const bool lacks = error && error->domain == G_DBUS_ERROR &&
                         (error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE || error->code == G_DBUS_ERROR_UNKNOWN_PROPERTY ||
                          error->code == G_DBUS_ERROR_INVALID_ARGS);
      if (lacks) {
        set_link(Link::NoShortcuts, fmt::format("the desktop portal offers no global shortcuts: {}", error->message));
        return;
      }
      // Not there yet, busy, or starting: asked again after a pause that grows.
      if (!said_waiting_) {
        said_waiting_ = true;
        log::err("[voxkite] the desktop portal has not answered yet ({}); the shortcuts are bound once it does",
                 error ? error->message : "no answer");
      }
      retry_in(backoff_);
      backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(30000));
      return;
    }
    said_waiting_ = false;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at_);
    portal_up_ = true;
    auto bound = bind_new();
    if (!bound && ever_ready_) {
      // The portal answers but cannot bind yet (its backend is starting anew): the
      // keys are not back; asked again after a pause that grows.
      portal_up_ = false;
      if (!said_bind_failed_) {
        said_bind_failed_ = true;
        log::err("[voxkite] the desktop portal answers but did not bind the shortcuts yet ({}); asked again",
                 bound.error());
      }
      retry_in(backoff_);
      backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(30000));
      return;
    }
    said_bind_failed_ = false;
    backoff_ = kFirstBackoff;
    const bool again = ever_ready_;
    ever_ready_ = true;
    publish();
    set_link(Link::Ready, "");
    if (again)
      log::out("[voxkite] shortcuts through the desktop portal are back");
    else
      log::out("[voxkite] the desktop portal answered after {} ms{}", waited.count(),
               bound ? "" : "; binding the shortcuts failed: " + bound.error());
    drain();
  }

  void retry_in(std::chrono::milliseconds pause) {
    GSource* later = g_timeout_source_new(static_cast<guint>(pause.count()));
    g_source_set_callback(later, +[](gpointer self) -> gboolean {
      static_cast<PortalKeysImpl*>(self)->ask_portal();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
    g_source_attach(later, ctx_);
    g_source_unref(later);
  }

  // Every session of ours is gone with the portal (or was closed by it): a key held
  // now is released, nothing is bound any more, and the portal is asked again.
  void lose_sessions(const std::string& why) {
    if (!portal_up_) return;
    portal_up_ = false;
    for (auto& [vk, k] : keys_)
      if (k.down) {
        k.down = false;
        key_tx_.send(KeyEvent{vk, false});
      }
    for (auto& c : chords_) {
      if (c.pressed && c.handler) c.handler(ShortcutState::Released);
      c.pressed = false;
    }
    sessions_.clear();
    bound_ids_.clear();
    triggers_.clear();
    for (auto& n : named_) n.open = false;
    publish();
    set_link(Link::Lost, why);
    log::err("[voxkite] shortcuts through the desktop portal were lost: {}; they come back when it answers again", why);
    retry_in(kFirstBackoff);
  }

  void on_portal_gone() { lose_sessions("the desktop portal ended"); }

  Link link_now() const {
    std::lock_guard lock(mirror_mutex_);
    return link_;
  }
  void set_link(Link link, const std::string& why) {
    {
      std::lock_guard lock(mirror_mutex_);
      if (link_ == link) return;
      link_ = link;
      dead_reason_ = why;
    }
    if (link == Link::NoShortcuts) log::err("[voxkite] shortcuts through the desktop portal stopped: {}", why);
    if (events_) {
      events_->changed(Facility::Shortcuts);
      events_->changed(Facility::PushToTalk);
    }
  }

  std::expected<VariantRef, std::string> request(const char* method, GVariant* args, const std::string& token) {
    auto r = portal::request(bus_, ctx_, kShortcutsIface, method, args, token, limit_);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
  }

  static bool lone_modifier(const std::string& trigger) {
    static const std::set<std::string> names = {"Alt_L",   "Alt_R",   "Control_L", "Control_R",       "Shift_L",
                                                "Shift_R", "Super_L", "Super_R",   "ISO_Level3_Shift", "Meta_L",
                                                "Meta_R"};
    return names.count(trigger) > 0;
  }

  // The ids a shortcut is named by; the same after a loss of the portal (see bind_new).
  static std::string key_id(std::uint8_t vk) { return fmt::format("voxkite-key-{}", vk); }
  static std::string chord_id(const Chord& chord) { return fmt::format("voxkite-chord-{}-{}", chord.modifiers, chord.key); }

  static GVariant* shortcut_list(const std::vector<std::pair<std::string, std::string>>& shortcuts) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (auto& [id, trigger] : shortcuts) {
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
      const std::string description =
          id.rfind("voxkite-key-", 0) == 0 ? "VoxKite: push to talk (" + trigger + ")" : "VoxKite: " + trigger;
      g_variant_builder_add(&opts, "{sv}", "description", g_variant_new_string(description.c_str()));
      // A lone modifier cannot be a desktop shortcut (KDE turns Alt_R into a key of
      // its own that nothing presses): the shortcut is named without a trigger, for
      // the user to give one in the desktop's settings.
      if (!trigger.empty() && !lone_modifier(trigger))
        g_variant_builder_add(&opts, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&opts));
    }
    return g_variant_builder_end(&list);
  }

  std::string token() { return fmt::format("voxkite{}", ++tokens_); }

  std::expected<VariantRef, std::string> list_shortcuts(const std::string& session) {
    const std::string t = token();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
    return request("ListShortcuts", g_variant_new("(o@a{sv})", session.c_str(), g_variant_builder_end(&opts)), t);
  }

  // Binds the shortcuts the desktop has not been given yet, in a session of their own.
  // KDE's desktop keeps a shortcut (and its key) with the session token that first
  // named it (its global shortcut component is named by that token), also when the
  // portal or its backend ended: a shortcut named in a session of another token gets
  // no key, since the old component still holds it, and the old one's presses reach
  // no portal session. So after a loss every session is made again with its own
  // token and the same shortcuts, which gives the new portal session the component
  // that holds the keys. Sessions are never closed otherwise (closing one lets its key
  // go); they end with the program's bus connection.
  std::expected<void, std::string> bind_new() {
    if (link_now() == Link::NoShortcuts) return std::unexpected(dead_reason());
    if (!portal_up_) return {};  // bound once the portal answers
    std::optional<std::string> refused;  // every old session is tried in each pass
    for (auto& n : named_) {
      if (n.open) continue;
      // A portal that stayed while its backend ended still has the old session (and
      // would refuse its path): it is closed there first. A portal started anew has
      // no such session and says so, which is fine; but the backend that stayed still
      // has it, and refuses the first try: the portal then closes it there, and the
      // next try (after the pause of a failed binding) makes it anew.
      close_session(n.handle);
      auto made = create_session(n.token, n.shortcuts);
      if (!made) {
        if (!refused) refused = made.error();
        continue;
      }
      n.open = true;
    }
    if (refused) return std::unexpected(*refused);
    std::vector<std::pair<std::string, std::string>> fresh;  // id, trigger
    for (auto& c : chords_)
      if (!bound_ids_.count(c.id)) fresh.emplace_back(c.id, c.trigger);
    for (auto& [vk, k] : keys_)
      if (!bound_ids_.count(key_id(vk))) fresh.emplace_back(key_id(vk), k.trigger);
    if (fresh.empty()) return {};
    const std::string session_token = token();
    auto made = create_session(session_token, fresh);
    if (!made) return std::unexpected(made.error());
    named_.push_back(Named{session_token, *made, fresh, true});
    return {};
  }

  void close_session(const std::string& handle) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, kPortal, handle.c_str(), "org.freedesktop.portal.Session", "Close",
                                              nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              static_cast<int>(limit_.count()), nullptr, &error);
    if (r) g_variant_unref(r);
    g_clear_error(&error);
  }

  // Makes a session of token `session_token` naming `shortcuts` (id, trigger); gives
  // its handle.
  std::expected<std::string, std::string> create_session(const std::string& session_token,
                                                         const std::vector<std::pair<std::string, std::string>>& fresh) {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    const std::string t = token();
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    // portal-kde 5.27 binds what CreateSession names (its BindShortcuts only opens the
    // desktop's shortcut settings); the other backends bind through BindShortcuts.
    g_variant_builder_add(&opts, "{sv}", "shortcuts", shortcut_list(fresh));
    auto created = request("CreateSession", g_variant_new("(@a{sv})", g_variant_builder_end(&opts)), t);
    if (!created) return std::unexpected(created.error());
    const gchar* handle = nullptr;
    if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle) &&
        !g_variant_lookup(created->get(), "session_handle", "&o", &handle))
      return std::unexpected(std::string("the desktop portal gave no session"));
    const std::string session = handle;
    sessions_.insert(session);
    std::vector<std::pair<std::string, std::string>> triggers;
    if (auto listed = list_shortcuts(session)) read_triggers(listed->get(), triggers);
    bool all_there = std::all_of(fresh.begin(), fresh.end(), [&](auto& f) {
      return std::any_of(triggers.begin(), triggers.end(), [&](auto& t) { return t.first == f.first; });
    });
    if (!all_there) {
      const std::string bt = token();
      GVariantBuilder bopts;
      g_variant_builder_init(&bopts, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&bopts, "{sv}", "handle_token", g_variant_new_string(bt.c_str()));
      auto bound = request("BindShortcuts",
                           g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), shortcut_list(fresh), "",
                                         g_variant_builder_end(&bopts)),
                           bt);
      if (!bound) return std::unexpected(bound.error());
      triggers.clear();
      read_triggers(bound->get(), triggers);
    }
    for (auto& [id, _] : fresh) bound_ids_.insert(id);
    for (auto& [id, trigger] : triggers) triggers_[id] = trigger;
    return session;
  }

  static void read_triggers(GVariant* results, std::vector<std::pair<std::string, std::string>>& out) {
    GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!list) return;
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
      const gchar* trigger = nullptr;
      std::string t = g_variant_lookup(props, "trigger_description", "&s", &trigger) ? trigger : "";
      out.emplace_back(id, t);
      g_variant_unref(props);
    }
    g_variant_unref(list);
  }

  void publish() {
    auto given = [&](const std::string& id) {
      auto it = triggers_.find(id);
      return it == triggers_.end() ? std::string() : it->second;
    };
    std::vector<AssignedTrigger> assigned;
    std::vector<Chord> registered;
    for (auto& c : chords_) {
      assigned.push_back({c.trigger, given(c.id)});
      registered.push_back(c.chord);
    }
    for (auto& [vk, k] : keys_) assigned.push_back({k.trigger, given(key_id(vk))});
    std::lock_guard lock(mirror_mutex_);
    assigned_ = std::move(assigned);
    registered_ = std::move(registered);
  }

  // A signal of another shape than the interface gives is dropped with a log line
  // (once per kind): it must never end the program.
  bool shaped(GVariant* params, const char* type, const std::string& member) {
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(type))) return true;
    if (odd_said_.insert(member).second)
      log::err("[voxkite] the desktop portal sent {} with the arguments {} (not {}); it was dropped", member,
               params ? g_variant_get_type_string(params) : "()", type);
    return false;
  }

  void on_signal(const char* path, const char* member, GVariant* params) {
    std::string m = member;
    if (m == "Closed") {
      if (!sessions_.count(path)) return;
      lose_sessions("the desktop portal closed the shortcut session");
      return;
    }
    if (m == "ShortcutsChanged") {
      // The user gave a shortcut another trigger in the desktop's settings.
      if (!shaped(params, "(oa(sa{sv}))", m)) return;
      const gchar* session = nullptr;
      GVariant* taken = nullptr;
      g_variant_get(params, "(&o@a(sa{sv}))", &session, &taken);
      VariantRef list(taken);  // ours to let go; the wrap below takes a reference of its own
      if (!sessions_.count(session)) return;
      std::vector<std::pair<std::string, std::string>> triggers;
      GVariantBuilder wrap;
      g_variant_builder_init(&wrap, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&wrap, "{sv}", "shortcuts", list.get());
      VariantRef results(g_variant_ref_sink(g_variant_builder_end(&wrap)));
      read_triggers(results.get(), triggers);
      for (auto& [id, trigger] : triggers) triggers_[id] = trigger;
      publish();
      return;
    }
    if (m != "Activated" && m != "Deactivated") return;
    if (!shaped(params, "(osta{sv})", m)) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
    g_variant_unref(options);
    if (!sessions_.count(session)) return;
    const bool down = m == "Activated";
    const std::string sid = id;
    if (sid.rfind("voxkite-key-", 0) == 0) {
      unsigned vk = std::strtoul(sid.c_str() + 12, nullptr, 10);
      if (vk > 255) return;
      auto it = keys_.find(static_cast<std::uint8_t>(vk));
      if (it == keys_.end() || it->second.down == down) return;  // key repeat
      it->second.down = down;
      key_tx_.send(KeyEvent{static_cast<std::uint8_t>(vk), down});
      return;
    }
    for (auto& c : chords_)
      if (c.id == sid) {
        if (c.pressed == down) return;
        c.pressed = down;
        ShortcutHandler handler = c.handler;  // the handler may change the list
        if (handler) handler(down ? ShortcutState::Pressed : ShortcutState::Released);
        return;
      }
  }

  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds first_answer_;
  const std::shared_ptr<RoadEvents> events_;
  GMainContext* ctx_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  // Portal thread only.
  bool asking_ = false;
  bool ever_ready_ = false;
  bool portal_up_ = false;  // answered, and not lost since
  bool said_waiting_ = false;
  bool said_bind_failed_ = false;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  std::chrono::steady_clock::time_point started_at_;
  std::set<std::string> odd_said_;
  std::uint64_t tokens_ = 0;
  bool busy_ = false;  // portal thread only
  std::mutex calls_mutex_;
  std::deque<Call> calls_;

  // Portal thread only.
  std::vector<ChordEntry> chords_;
  std::map<std::uint8_t, HookKey> keys_;
  std::set<std::string> sessions_;                // ours, all open
  // Every session ever made, to be made again with the same token after a loss.
  struct Named {
    std::string token;
    std::string handle;
    std::vector<std::pair<std::string, std::string>> shortcuts;  // id, trigger
    bool open = false;
  };
  std::vector<Named> named_;
  std::set<std::string> bound_ids_;               // named to the portal already
  std::map<std::string, std::string> triggers_;   // id -> the trigger the desktop gave

  mutable std::mutex mirror_mutex_;  // what other threads read
  Link link_ = Link::Waiting;
  std::vector<AssignedTrigger> assigned_;
  std::vector<Chord> registered_;
  std::string dead_reason_;

  channel::Sender<KeyEvent> key_tx_;
  std::shared_ptr<channel::Receiver<KeyEvent>> key_rx_;
};

}  // namespace

std::expected<std::shared_ptr<PortalKeys>, std::string> make_portal_keys(std::chrono::milliseconds limit,
                                                                         std::shared_ptr<RoadEvents> events,
                                                                         std::chrono::milliseconds first_answer) {
  auto keys = std::make_shared<PortalKeysImpl>(limit, std::move(events), first_answer);
  if (auto r = keys->start(); !r) return std::unexpected(r.error());
  return keys;
}

}  // namespace voxkite::platform
