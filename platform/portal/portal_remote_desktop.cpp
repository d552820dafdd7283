#include "platform/portal/portal_remote_desktop.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/portal/portal_request.hpp"
#include "platform/wayland/xkb_keymap.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace voxkite::platform {
namespace {

using portal::VariantRef;

constexpr const char* kIface = "org.freedesktop.portal.RemoteDesktop";
constexpr guint32 kKeyboard = 1;
constexpr guint32 kPersistUntilRevoked = 2;
// The portal names evdev codes; xkb's are 8 higher.
constexpr int kXkbOffset = 8;
constexpr int kEvdevShiftLeft = 42;

const std::string kAllowRemedy =
    "Restart VoxKite and, in the dialog the desktop shows, tick \"Allow remote interaction\" and press Share.";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class PortalRemoteDesktop;

// Keys by their codes in the compositor's map, read in the layout the desktop names
// active; with `keysyms`, a key of that layout goes as its keysym, which the
// compositor finds in the layout it really has active (adding its Shift level
// itself), and only one of another layout by its code (mutter delivers nothing for a
// keysym its active layout lacks; applications match their Control shortcuts against
// the other layouts' keys). Without a map of the seat's, keysyms throughout.
class PortalKeySession final : public KeySession {
 public:
  PortalKeySession(std::unique_lock<std::mutex> lock, const wayland::SeatKeymap& keymap, bool keysyms,
                   PortalRemoteDesktop& road)
      : lock_(std::move(lock)), keymap_(keymap), keysyms_(keysyms), road_(road) {}
  ~PortalKeySession() override {
    while (!held_.empty()) {
      (void)send(held_.back(), false);
      held_.pop_back();
    }
  }
  std::expected<void, std::string> press(Key key) override {
    auto form = form_of(wayland::keysym_of(key), false);
    if (!form) return std::unexpected(std::string("the keyboard map has no such key"));
    return down(form->key);
  }
  std::expected<void, std::string> release(Key key) override {
    auto form = form_of(wayland::keysym_of(key), false);
    if (!form) return std::unexpected(std::string("the keyboard map has no such key"));
    return up(form->key);
  }
  std::expected<void, std::string> click(Key key) override {
    if (auto r = press(key); !r) return r;
    return release(key);
  }
  std::expected<void, std::string> click_character(char32_t character) override {
    auto form = form_of(xkb_utf32_to_keysym(character), true);
    if (!form)
      return std::unexpected(fmt::format("no key of the keyboard map types U+{:04X}", static_cast<std::uint32_t>(character)));
    std::optional<Sent> shift;
    if (form->shifted) {
      auto key = form_of(XKB_KEY_Shift_L, false);
      if (!key) return std::unexpected(std::string("the keyboard map has no Shift key"));
      shift = key->key;
      if (auto r = down(*shift); !r) return r;
    }
    if (auto r = down(form->key); !r) return r;
    if (auto r = up(form->key); !r) return r;
    if (shift) return up(*shift);
    return {};
  }

 private:
  struct Sent {
    int value;  // an evdev code, or a keysym
    bool keysym;
    bool operator==(const Sent&) const = default;
  };
  struct Form {
    Sent key;
    bool shifted;
  };
  std::optional<Form> form_of(xkb_keysym_t sym, bool allow_shift) const {
    if (sym == XKB_KEY_NoSymbol) return std::nullopt;
    if (keysyms_ && !keymap_.from_seat()) return Form{{static_cast<int>(sym), true}, false};
    auto found = keymap_.key_for(sym, allow_shift);
    if (!found) return std::nullopt;
    if (keysyms_ && found->layout == keymap_.active()) return Form{{static_cast<int>(sym), true}, false};
    return Form{{static_cast<int>(found->code) - kXkbOffset, false}, found->shifted};
  }
  std::expected<void, std::string> send(Sent key, bool down);
  std::expected<void, std::string> down(Sent key) {
    auto r = send(key, true);
    if (r) held_.push_back(key);
    return r;
  }
  std::expected<void, std::string> up(Sent key) {
    auto r = send(key, false);
    std::erase(held_, key);
    return r;
  }
  std::unique_lock<std::mutex> lock_;
  const wayland::SeatKeymap& keymap_;
  const bool keysyms_;
  PortalRemoteDesktop& road_;
  std::vector<Sent> held_;
};

class PortalRemoteDesktop final : public RemoteDesktopKeys, public std::enable_shared_from_this<PortalRemoteDesktop> {
 public:
  PortalRemoteDesktop(std::filesystem::path token_file, RemoteDesktopLimits limits, std::shared_ptr<RoadEvents> events)
      : token_file_(std::move(token_file)), limits_(limits),
        events_(events ? std::move(events) : std::make_shared<RoadEvents>()),
        keymap_(limits.keysyms ? wayland::gnome_active_layout : wayland::kde_active_layout) {}

  std::expected<void, std::string> start() {
    // Without a compositor to ask, the desktop's default map stands in.
    (void)keymap_.connect_own();
    if (!keymap_.keymap()) return std::unexpected(std::string("xkbcommon: no keyboard map"));
    auto self = shared_from_this();
    auto ready = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = ready->get_future();
    auto started = threads::spawn_detached("voxkite-portal-remote", [self, ready] { self->serve(*ready); });
    if (!started) return std::unexpected(started.error());
    if (result.wait_for(limits_.call * 2 + std::chrono::seconds(1)) != std::future_status::ready)
      return std::unexpected(std::string("the desktop portal did not answer in time"));
    return result.get();
  }

  // --- KeySynth ---
  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override {
    // A question nobody answered, or a session the desktop lost, is asked again now
    // that the user needs the keys.
    if (const State s = state(); s == State::TimedOut || s == State::Lost) ask_again();
    switch (await_answer(limits_.session_wait)) {
      case State::Ready: break;
      case State::Asking:
      case State::TimedOut:
      case State::Lost:
        return std::unexpected(std::string("the desktop is still asking whether VoxKite may send keys"));
      case State::Refused:
        return std::unexpected(std::string(kKeysRefused) + " through the desktop portal");
      case State::Failed: return std::unexpected("the desktop portal's remote desktop: " + reason());
    }
    std::unique_lock lock(session_mutex_);
    // The compositor's map and active layout as they are now (a connection lost
    // with a compositor that restarted is made again).
    (void)keymap_.connect_own();
    keymap_.refresh();
    return std::make_unique<PortalKeySession>(std::move(lock), keymap_, limits_.keysyms, *this);
  }
  // The dictation that asks again waits for the answer it asked for; a question the
  // road asked by itself (at the start, or for a portal that restarted) holds a
  // dictation back only for `session_wait`.
  // One dictation waits at a time: a second one meanwhile takes the brief hold, so that
  // two pastes never run side by side once the user answers.
  bool await_consent() override {
    {
      std::lock_guard lock(mutex_);
      const bool again = state_ == State::TimedOut || state_ == State::Lost;
      if (consent_waiter_ || (!again && !(state_ == State::Asking && asked_for_dictation_))) return false;
      consent_waiter_ = true;
    }
    ask_again(/*for_dictation=*/true);
    log::out("[voxkite] paste_keys: the desktop asks whether VoxKite may send keys; the dictation waits for the answer");
    // The question's requests: each of the two before the dialog, the dialog, and its close.
    const State answer = await_answer(limits_.consent + 3 * limits_.call);
    {
      std::lock_guard lock(mutex_);
      consent_waiter_ = false;
    }
    log::out("[voxkite] paste_keys: the desktop's question {}", answer == State::Ready      ? "was allowed"
                                                               : answer == State::Refused ? "was refused"
                                                                                          : "ended unanswered");
    return true;
  }
  // The portal tells nothing about the keyboard's modifiers: they cannot be waited for.
  bool await_modifiers_released(std::chrono::milliseconds) override { return true; }
  void set_own_keys(std::vector<std::uint8_t>) override {}

  // --- RemoteDesktopKeys ---
  State state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  State await_answer(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, limit, [&] { return state_ != State::Asking; });
    return state_;
  }

  // --- LiveRoad ---
  std::optional<Now> limits_now() const override {
    std::lock_guard lock(mutex_);
    switch (state_) {
      case State::Ready:
        // Before the interface's second version the portal keeps no consent; of those
        // desktops GNOME asks again in a dialog at each start, KDE's answers unasked.
        if (version_ < 2 && limits_.asks_at_each_start)
          return Now{"The desktop does not keep its consent: it asks again at each start of VoxKite.", ""};
        return std::nullopt;
      case State::Asking:
        if (asked_for_dictation_)
          return Now{"The desktop is asking whether VoxKite may send the paste keys; your dictation goes in once you "
                     "allow it.",
                     "In the desktop's dialog, tick \"Allow remote interaction\" and press Share."};
        return Now{"The desktop is asking whether VoxKite may send the paste keys; until you answer, the text goes in "
                   "through the desktop's accessibility support where the app offers it, else it is left on the "
                   "clipboard for you to paste.",
                   "In the desktop's dialog, tick \"Allow remote interaction\" and press Share."};
      case State::Refused:
        return Now{"You did not allow VoxKite to send the paste keys: the text is left on the clipboard for you to "
                   "paste.",
                   kAllowRemedy};
      case State::TimedOut:
        return Now{"The desktop's question whether VoxKite may send the paste keys went unanswered: it is asked again "
                   "at your next dictation, which goes in once you allow it.",
                   "At your next dictation, tick \"Allow remote interaction\" in the desktop's dialog and press Share."};
      case State::Lost:
        return Now{"The desktop ended VoxKite's permission to send the paste keys: VoxKite asks for it again; until "
                   "then the text goes in through the desktop's accessibility support where the app offers it.",
                   "In the desktop's dialog, tick \"Allow remote interaction\" and press Share."};
      case State::Failed:
        return Now{"The desktop portal gives VoxKite no paste keys (" + reason_ + "): the text goes in through the "
                   "desktop's accessibility support where the app offers it, else it is left on the clipboard.",
                   "Restart VoxKite."};
    }
    return std::nullopt;
  }

  // An evdev code, or with `keysym` a keysym.
  std::expected<void, std::string> key(int value, bool down, bool keysym = false) {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Ready) return std::unexpected("the desktop portal's remote desktop: " + reason_);
      session = session_;
    }
    auto sent = send_key(session, value, down, keysym);
    // The portal no longer knows the session (it restarted, or ended it without a
    // word): it is made again.
    if (!sent && sent.error().find("nvalid session") != std::string::npos) lose(session, "the portal no longer knows the session");
    return sent;
  }

 private:
  std::expected<void, std::string> send_key(const std::string& session, int value, bool down, bool keysym = false) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    // The key belongs to a session of the portal that runs: none is started for it.
    GVariant* r = g_dbus_connection_call_sync(
        bus_, portal::kName, portal::kPath, kIface, keysym ? "NotifyKeyboardKeysym" : "NotifyKeyboardKeycode",
        g_variant_new("(o@a{sv}iu)", session.c_str(), g_variant_builder_end(&options), value, down ? 1u : 0u), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limits_.call.count()), nullptr, &error);
    if (!r) {
      std::string why = fmt::format("the desktop portal did not take the key: {}", error ? error->message : "unknown");
      g_clear_error(&error);
      return std::unexpected(why);
    }
    g_variant_unref(r);
    return {};
  }

  std::string reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

  void settle(State state, std::string why = {}) {
    {
      std::lock_guard lock(mutex_);
      state_ = state;
      reason_ = std::move(why);
      asked_for_dictation_ = false;
    }
    answered_.notify_all();
    events_->changed(Facility::PasteKeys);
  }

  // Ready (or asking) no more: the session `session` is gone. Made again on the
  // portal's thread.
  void lose(const std::string& session, std::string why, bool again = true) {
    {
      std::lock_guard lock(mutex_);
      if (session_ != session || (state_ != State::Ready && state_ != State::Asking)) return;
    }
    log::err("[voxkite] paste_keys: VoxKite's remote desktop session was lost ({}); {}", why,
             again ? "it is made again" : "it is made again when a dictation needs it");
    settle(State::Lost, std::move(why));
    if (again) ask_again();
  }

  // Asks (again) on the portal's thread; a question already under way is not asked twice.
  void ask_again(bool for_dictation = false) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Asking || state_ == State::Ready || state_ == State::Refused) return;
      state_ = State::Asking;
      asked_for_dictation_ = for_dictation;
      reason_.clear();
    }
    events_->changed(Facility::PasteKeys);
    auto self = shared_from_this();
    GSource* idle = g_idle_source_new();
    // The callback's data is a shared pointer: the object outlives the wait.
    g_source_set_callback(
        idle,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::shared_ptr<PortalRemoteDesktop>*>(p))->ask_from_loop();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<PortalRemoteDesktop>(self),
        +[](gpointer p) { delete static_cast<std::shared_ptr<PortalRemoteDesktop>*>(p); });
    g_source_attach(idle, ctx_);
    g_source_unref(idle);
  }

  // Portal thread. A request waits by running this thread's loop, so a second ask can
  // come up inside the first: it is held until the first has ended.
  void ask_from_loop() {
    if (in_ask_) {
      ask_pending_ = true;
      return;
    }
    in_ask_ = true;
    do {
      ask_pending_ = false;
      ask();
    } while (ask_pending_);
    in_ask_ = false;
  }

  // A portal replaced by another at once is asked again at once; one that went away
  // forgot our session, which is made again when a dictation needs it (the bus starts
  // the portal again for that question).
  void on_owner_changed(const char* old_owner, const char* new_owner) {
    if (!old_owner || !*old_owner) return;
    const bool replaced = new_owner && *new_owner;
    std::string session;
    {
      std::lock_guard lock(mutex_);
      session = session_;
    }
    lose(session, replaced ? "the desktop portal restarted" : "the desktop portal went away", replaced);
  }

  std::optional<guint32> property(const char* name, std::string* why) {
    GError* error = nullptr;
    GVariant* v = g_dbus_connection_call_sync(bus_, portal::kName, portal::kPath, "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", kIface, name), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limits_.call.count()), nullptr,
                                              &error);
    if (!v) {
      *why = error ? error->message : "unknown";
      g_clear_error(&error);
      return std::nullopt;
    }
    VariantRef held(v);
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    VariantRef value(inner);
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
      *why = fmt::format("its {} is not a number", name);
      return std::nullopt;
    }
    return g_variant_get_uint32(inner);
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
    std::string why;
    auto types = property("AvailableDeviceTypes", &why);
    if (!types) {
      ready.set_value(std::unexpected("the desktop portal offers no remote desktop: " + why));
      return;
    }
    if (!(*types & kKeyboard)) {
      ready.set_value(std::unexpected(std::string("the desktop portal's remote desktop offers no keyboard")));
      return;
    }
    version_ = property("version", &why).value_or(1);
    g_dbus_connection_signal_subscribe(
        bus_, portal::kName, "org.freedesktop.portal.Session", "Closed", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*, gpointer self) {
          static_cast<PortalRemoteDesktop*>(self)->on_closed(path);
        },
        this, nullptr);
    // A portal that restarts sends no Closed for the sessions it forgot: its name
    // changes owner.
    g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        portal::kName, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
          const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
          g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
          static_cast<PortalRemoteDesktop*>(self)->on_owner_changed(old_owner, new_owner);
        },
        this, nullptr);
    ready.set_value({});
    ask_from_loop();
    // The facility lives as long as the process, as does this loop (it hears the
    // session's end).
    GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
    g_main_loop_run(loop);
  }

  std::string token() { return fmt::format("voxkite_rd{}", ++tokens_); }

  GVariant* options_with(const std::string& handle, GVariantBuilder* extra = nullptr) {
    GVariantBuilder* b = extra;
    GVariantBuilder local;
    if (!b) {
      g_variant_builder_init(&local, G_VARIANT_TYPE("a{sv}"));
      b = &local;
    }
    g_variant_builder_add(b, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
    return g_variant_builder_end(b);
  }

  std::optional<std::string> stored_token() {
    if (token_file_.empty()) return std::nullopt;
    auto text = fs::read_file(token_file_);
    if (!text) return std::nullopt;
    std::string t = trimmed(*text);
    if (t.empty()) return std::nullopt;
    return t;
  }

  void keep_token(const std::string& t) {
    if (token_file_.empty() || t.empty()) return;
    // It lets VoxKite send keys without asking: the user's alone, and never logged.
    if (auto w = fs::write_file_atomic(token_file_, t + "\n", fs::kPrivateFile); !w)
      log::err("[voxkite] paste_keys: the desktop's consent could not be kept for the next start: {}", w.error());
  }

  // CreateSession, SelectDevices (with the kept token) and Start, whose dialog the
  // desktop shows unless the token lets it skip the question.
  void ask() {
    using Kind = portal::Failure::Kind;
    auto fail = [&](const portal::Failure& f) {
      if (f.kind == Kind::Cancelled) {
        log::err("[voxkite] paste_keys: the user did not allow VoxKite to send keys through the desktop portal");
        return settle(State::Refused, "the user did not allow it");
      }
      log::err("[voxkite] paste_keys: the desktop portal's remote desktop is not available: {}", f.message);
      settle(State::Failed, f.message);
    };
    const std::string t = token();
    GVariantBuilder create;
    g_variant_builder_init(&create, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&create, "{sv}", "session_handle_token", g_variant_new_string(token().c_str()));
    auto created = portal::request(bus_, ctx_, kIface, "CreateSession", g_variant_new("(@a{sv})", options_with(t, &create)),
                                   t, limits_.call);
    if (!created) return fail(created.error());
    const gchar* handle = nullptr;
    if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle) &&
        !g_variant_lookup(created->get(), "session_handle", "&o", &handle))
      return fail({Kind::Failed, "the desktop portal gave no session"});
    const std::string session = handle;
    {
      std::lock_guard lock(mutex_);
      session_ = session;
    }

    const std::string st = token();
    GVariantBuilder select;
    g_variant_builder_init(&select, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&select, "{sv}", "types", g_variant_new_uint32(kKeyboard));
    // Restore tokens and persistence came with the interface's second version.
    const auto kept = version_ >= 2 ? stored_token() : std::nullopt;
    if (version_ >= 2) {
      g_variant_builder_add(&select, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (kept) g_variant_builder_add(&select, "{sv}", "restore_token", g_variant_new_string(kept->c_str()));
    }
    auto selected = portal::request(bus_, ctx_, kIface, "SelectDevices",
                                    g_variant_new("(o@a{sv})", session.c_str(), options_with(st, &select)), st,
                                    limits_.call);
    if (!selected) return fail(selected.error());

    const std::string gt = token();
    // Without a kept consent the desktop shows its dialog now.
    if (!kept) events_->about_to_ask(Facility::PasteKeys);
    auto started = portal::request(bus_, ctx_, kIface, "Start",
                                   g_variant_new("(os@a{sv})", session.c_str(), "", options_with(gt)), gt,
                                   limits_.consent);
    if (!started && started.error().kind == Kind::NoAnswer) {
      // Nobody answered: the dialog is down (the request closed it) and the session
      // goes with it; the question comes again when a dictation needs the keys. A portal
      // gone meanwhile took the session with it: the bus must not start one to close it.
      g_dbus_connection_call(bus_, portal::kName, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr, nullptr);
      log::err("[voxkite] paste_keys: nobody answered the desktop's question whether VoxKite may send keys; it is "
               "asked again at the next dictation");
      return settle(State::TimedOut, "nobody answered the desktop's question");
    }
    if (!started) return fail(started.error());
    guint32 devices = 0;
    g_variant_lookup(started->get(), "devices", "u", &devices);
    if (!(devices & kKeyboard)) {
      log::err("[voxkite] paste_keys: the desktop gave VoxKite no keyboard through its portal");
      return settle(State::Refused, "the desktop gave no keyboard");
    }
    const gchar* restore = nullptr;
    if (g_variant_lookup(started->get(), "restore_token", "&s", &restore) && restore) keep_token(restore);
    // The first key of a fresh session is lost on mutter: a lone Shift, which types
    // nothing, takes that place before any dictation can send its keys.
    (void)send_key(session, kEvdevShiftLeft, true);
    (void)send_key(session, kEvdevShiftLeft, false);
    settle(State::Ready);
    log::out("[voxkite] paste_keys: the desktop portal lets VoxKite send keys");
  }

  void on_closed(const char* path) {
    {
      std::lock_guard lock(mutex_);
      if (session_.empty() || session_ != path || state_ != State::Ready) return;
    }
    log::err("[voxkite] paste_keys: the desktop ended VoxKite's remote desktop session");
    lose(path, "the desktop ended the session");
  }

  const std::filesystem::path token_file_;
  const RemoteDesktopLimits limits_;
  const std::shared_ptr<RoadEvents> events_;
  wayland::SeatKeymap keymap_;  // key sessions only
  bool in_ask_ = false;       // portal thread only
  bool ask_pending_ = false;  // portal thread only
  GMainContext* ctx_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::atomic<guint32> version_{1};
  std::uint64_t tokens_ = 0;  // portal thread only

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  State state_ = State::Asking;
  bool asked_for_dictation_ = false;  // the question under way was asked for a dictation
  bool consent_waiter_ = false;       // a dictation waits for that answer
  std::string reason_;
  std::string session_;

  std::mutex session_mutex_;  // one key session at a time
};

std::expected<void, std::string> PortalKeySession::send(Sent key, bool down) {
  return road_.key(key.value, down, key.keysym);
}

}  // namespace

std::expected<std::shared_ptr<RemoteDesktopKeys>, std::string> portal_remote_desktop_synth(
    std::filesystem::path token_file, RemoteDesktopLimits limits, std::shared_ptr<RoadEvents> events) {
  auto road = std::make_shared<PortalRemoteDesktop>(std::move(token_file), limits, std::move(events));
  if (auto r = road->start(); !r) return std::unexpected(r.error());
  return road;
}

}  // namespace voxkite::platform
