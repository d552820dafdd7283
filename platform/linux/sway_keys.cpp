/*
 * Turns chords and hook keys into sway bindings that run a `nop` command carrying this process's
 * tag and an id, then acts on the binding events sway sends back. One connection carries the
 * commands and a second the events. A detached thread reads the events and either calls a chord's
 * handler or queues key events, which run() hands on. While a hook key is held the kept keys are
 * bound too, and a reload of sway's configuration binds the recorded chords and keys again.
 * Callers and the thread share the maps under mutex_, which is released before a command is sent.
 */
#include "platform/linux/sway_keys.hpp"

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process_end.hpp"
#include "base/threads.hpp"
#include "platform/linux/sway_ipc.hpp"
#include "platform/linux/x11_keys.hpp"

#include <fmt/format.h>

#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace voxkite::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 2000ms;

// sway's name of a keysym ("a", "space", "Escape", "Alt_R"); empty when it has none.
std::string keysym_name(KeySym sym) {
  if (!sym) return {};
  const char* name = XKeysymToString(sym);
  return name ? name : "";
}

// Sway's Mod4 is Super and Mod1 is Alt: Super and Shift give "Mod4+Shift+", which goes straight
// before the key's name.
std::string modifier_prefix(std::uint8_t m) {
  std::string out;
  if (m & kChordSuper) out += "Mod4+";
  if (m & kChordCtrl) out += "Ctrl+";
  if (m & kChordAlt) out += "Mod1+";
  if (m & kChordShift) out += "Shift+";
  return out;
}

// The names a key of the hook is bound under: right Alt is Alt_R, and
// ISO_Level3_Shift on the AltGr layouts.
std::vector<std::string> hook_key_names(std::uint8_t vk) {
  std::vector<std::string> names;
  if (auto n = keysym_name(x11::keysym_for_vk(vk)); !n.empty()) names.push_back(n);
  if (vk == 165) names.push_back("ISO_Level3_Shift");
  return names;
}

// The modifier a held key adds to the keys pressed with it.
std::uint8_t modifier_of_vk(std::uint8_t vk) {
  switch (vk) {
    case 160: case 161: return kChordShift;
    case 162: case 163: return kChordCtrl;
    case 164: case 165: return kChordAlt;
    case 91: case 92: return kChordSuper;
    // Another key gives 0 and so an empty prefix, and start_hold then binds the kept keys by their
    // plain names alone.
    default: return 0;
  }
}

// What it takes to undo a binding: unbind needs the same key text and release flag that bind was
// given.
struct Bound {
  std::string combo;  // sway's key text
  bool release = false;
};

class SwayKeysImpl final : public SwayKeys, public std::enable_shared_from_this<SwayKeysImpl> {
 public:
  // With process id 4242 the first chord's binding runs `nop voxkite-4242 c1`; the id keeps two
  // running copies from acting on each other's events.
  SwayKeysImpl(sway::Connection commands, sway::Connection events)
      : commands_(std::move(commands)), events_(std::move(events)),
        tag_(fmt::format("voxkite-{}", ::getpid())) {
    auto [tx, rx] = channel::make_channel<KeyEvent>();
    key_tx_ = std::move(tx);
    key_rx_ = std::make_shared<channel::Receiver<KeyEvent>>(std::move(rx));
  }

  // The object must already be owned by a shared_ptr. The thread's copy keeps it alive until
  // serve() returns, while the exit step holds only a weak one and does nothing once the object is
  // gone.
  std::expected<void, std::string> start() {
    auto self = shared_from_this();
    auto started = threads::spawn_detached("zerin-sway-keys", [self] { self->serve(); });
    if (!started) return std::unexpected(started.error());
    std::weak_ptr<SwayKeysImpl> weak = self;
    process_end::add_exit_step([weak] {
      if (auto s = weak.lock()) s->remove_all();
    });
    return {};
  }

  // --- GlobalShortcuts ---
  std::expected<void, std::string> register_chord(const Chord& chord, ShortcutHandler handler) override {
    const std::string key = keysym_name(x11::keysym_for_code(chord.key));
    if (key.empty()) return std::unexpected("no key name for " + chord.key);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, c] : chords_)
        if (c.chord == chord) return std::unexpected(std::string("already registered by this program"));
      id = next_id_++;
    }
    Bound b{modifier_prefix(chord.modifiers) + key, false};
    if (auto r = bind(b, fmt::format("c{}", id)); !r) return r;
    // Recorded only after sway took the binding, so a refused chord leaves nothing for rebind_all
    // to repeat; its id simply stays unused.
    std::lock_guard lock(mutex_);
    chords_[id] = ChordEntry{chord, std::move(handler), b};
    return {};
  }

  std::expected<void, std::string> unregister_chord(const Chord& chord) override {
    std::optional<ChordEntry> entry;
    {
      std::lock_guard lock(mutex_);
      for (auto it = chords_.begin(); it != chords_.end(); ++it)
        if (it->second.chord == chord) {
          entry = std::move(it->second);
          chords_.erase(it);
          break;
        }
    }
    if (!entry) return std::unexpected(std::string("not registered by this program"));
    return unbind(entry->bound);
  }

  bool is_registered(const Chord& chord) override {
    std::lock_guard lock(mutex_);
    return std::any_of(chords_.begin(), chords_.end(), [&](auto& c) { return c.second.chord == chord; });
  }

  // --- KeyHook ---
  std::expected<void, std::string> run(OnKey on_key) override {
    // The loop ends when serve() drops the sender. What on_key returns is ignored, since sway's
    // binding has already settled whether other programs get the key.
    auto rx = key_rx_;
    while (auto event = rx->recv()) (void)on_key(*event);
    return std::unexpected(std::string("sway's IPC connection ended"));
  }

  // Only the difference is sent to sway: with 164 and 165 bound and 165 and 162 wanted, 164 is
  // unbound, 162 is bound, and 165 keeps its bindings and its down state. Duplicates in the list
  // collapse in the set.
  void set_swallowed(std::vector<std::uint8_t> vks) override {
    std::set<std::uint8_t> wanted(vks.begin(), vks.end());
    std::set<std::uint8_t> current;
    {
      std::lock_guard lock(mutex_);
      for (auto& [vk, _] : keys_) current.insert(vk);
    }
    for (std::uint8_t vk : current)
      if (!wanted.count(vk)) {
        std::vector<Bound> bounds;
        {
          std::lock_guard lock(mutex_);
          bounds = std::move(keys_[vk].bounds);
          keys_.erase(vk);
        }
        for (auto& b : bounds) (void)unbind(b);
      }
    for (std::uint8_t vk : wanted) {
      if (current.count(vk)) continue;
      HookKey k;
      // Each name gets a press and a release binding under separate ids, such as "k165 down" and
      // "k165 up". A name sway refuses is logged and the others still count.
      for (const auto& name : hook_key_names(vk))
        for (bool release : {false, true}) {
          Bound b{name, release};
          if (auto r = bind(b, fmt::format("k{} {}", vk, release ? "up" : "down")); !r) {
            log::err("[voxkite] sway did not bind the key {}: {}", name, r.error());
            continue;
          }
          k.bounds.push_back(b);
        }
      std::lock_guard lock(mutex_);
      keys_[vk] = std::move(k);
    }
  }

  // Read when the next hold starts; a hold already under way keeps the bindings it has.
  void set_kept_in_hold(std::vector<std::uint8_t> vks) override {
    std::lock_guard lock(mutex_);
    kept_ = std::move(vks);
  }

  // Also the exit step. The lists are emptied before the unbinding, so a chord or hook key event
  // handled meanwhile finds no entry, and a second call has nothing to send.
  void remove_all() override {
    std::vector<Bound> all;
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, c] : chords_) all.push_back(c.bound);
      for (auto& [_, k] : keys_)
        for (auto& b : k.bounds) all.push_back(b);
      for (auto& b : hold_bound_) all.push_back(b);
      chords_.clear();
      keys_.clear();
      hold_bound_.clear();
    }
    for (auto& b : all) (void)unbind(b);
  }

 private:
  struct ChordEntry {
    Chord chord;
    ShortcutHandler handler;
    Bound bound;
  };
  struct HookKey {
    std::vector<Bound> bounds;
    // True from a press handed on until the hold ends, by the real release or by one that stands
    // in for it.
    bool down = false;
  };

  std::expected<void, std::string> command(const std::string& text) {
    // Callers and the event thread both send commands; one at a time keeps each reply with its own
    // request.
    std::lock_guard lock(command_mutex_);
    if (!commands_alive_) return std::unexpected(std::string("sway's IPC connection ended"));
    auto r = commands_.run_command(text, kLimit);
    // An error from a single command does not stop later ones. A broken connection does: it is
    // logged once, and from then on commands fail at once instead of waiting.
    if (commands_.broken() && commands_alive_) {
      commands_alive_ = false;
      log::err("[voxkite] sway's IPC connection failed: {}", r ? std::string("unknown") : r.error());
    }
    return r;
  }

  // A chord becomes `bindsym --no-repeat Mod4+a nop voxkite-4242 c1`. Without --no-repeat, sway
  // would repeat the binding while the key is held, and on_hook_key would take the second event
  // for a lost release.
  std::expected<void, std::string> bind(const Bound& b, const std::string& id) {
    return command(fmt::format("bindsym {} {} nop {} {}", b.release ? "--release" : "--no-repeat", b.combo, tag_, id));
  }
  std::expected<void, std::string> unbind(const Bound& b) {
    return command(fmt::format("unbindsym {}{}", b.release ? "--release " : "", b.combo));
  }

  // Everything bound again (after a reload dropped it).
  void rebind_all() {
    // The ids are built again exactly as at the first binding, so on_binding still finds the same
    // entries.
    std::vector<std::pair<Bound, std::string>> all;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, c] : chords_) all.emplace_back(c.bound, fmt::format("c{}", id));
      for (auto& [vk, k] : keys_) {
        k.down = false;  // a hold does not survive the reload's unbinding
        for (auto& b : k.bounds) all.emplace_back(b, fmt::format("k{} {}", vk, b.release ? "up" : "down"));
      }
      // Only forgotten, not unbound: the reload has already removed these bindings.
      hold_bound_.clear();
    }
    for (auto& [b, id] : all)
      if (auto r = bind(b, id); !r) log::err("[voxkite] sway did not bind {} again after its reload: {}", b.combo, r.error());
  }

  void start_hold(std::uint8_t held) {
    std::vector<std::pair<Bound, std::string>> extra;
    {
      std::lock_guard lock(mutex_);
      // A second set would overwrite the list of the first, and end_hold could then no longer
      // unbind it.
      if (!hold_bound_.empty()) return;
      // Sway compares the modifiers exactly. With 165 held, a kept key named Escape is bound as
      // "Escape" and as "Mod1+Escape", both under one id, so it is caught whether or not the held
      // key counts as Mod1.
      const std::string mod = modifier_prefix(modifier_of_vk(held));
      for (std::uint8_t vk : kept_)
        for (const auto& name : hook_key_names(vk)) {
          extra.emplace_back(Bound{name, false}, fmt::format("h{}", vk));
          if (!mod.empty()) extra.emplace_back(Bound{mod + name, false}, fmt::format("h{}", vk));
        }
    }
    std::vector<Bound> bound;
    // Only the bindings sway accepted are kept, so end_hold undoes just those.
    for (auto& [b, id] : extra)
      if (bind(b, id)) bound.push_back(b);
    std::lock_guard lock(mutex_);
    hold_bound_ = std::move(bound);
  }

  void end_hold() {
    std::vector<Bound> bound;
    {
      std::lock_guard lock(mutex_);
      // The swap leaves the list empty, which lets the next hold start and makes a repeated
      // end_hold do nothing.
      bound.swap(hold_bound_);
    }
    for (auto& b : bound) (void)unbind(b);
  }

  void on_hook_key(std::uint8_t vk, bool down) {
    bool was_down = false;
    {
      std::lock_guard lock(mutex_);
      auto it = keys_.find(vk);
      if (it == keys_.end()) return;
      was_down = it->second.down;
      it->second.down = down;
    }
    if (down && was_down) {
      // The release of the earlier press was lost (another key came last): this
      // press stands for it.
      {
        std::lock_guard lock(mutex_);
        keys_[vk].down = false;
      }
      key_tx_.send(KeyEvent{vk, false});
      end_hold();
      return;
    }
    // After a hold was ended by a second press or by a kept key, the late release finds down
    // already false and is dropped, so the hold is not released twice.
    if (!down && !was_down) return;
    // Sent before the kept keys are bound or unbound, so the listener does not wait for sway's
    // replies to those commands.
    key_tx_.send(KeyEvent{vk, down});
    if (down)
      start_hold(vk);
    else
      end_hold();
  }

  void on_kept_key(std::uint8_t vk) {
    // Kept keys have press bindings only, so the release is made up here. Both go out before the
    // held key's release, so the listener sees the kept key while the hold still lasts.
    key_tx_.send(KeyEvent{vk, true});
    key_tx_.send(KeyEvent{vk, false});
    // sway will not report the held key's release now: the hold ends here.
    std::vector<std::uint8_t> held;
    {
      std::lock_guard lock(mutex_);
      for (auto& [k, entry] : keys_)
        if (entry.down) {
          entry.down = false;
          held.push_back(k);
        }
    }
    for (std::uint8_t k : held) key_tx_.send(KeyEvent{k, false});
    end_hold();
  }

  void on_binding(const std::string& payload) {
    auto doc = json::parse(payload);
    if (!doc || !doc->is_object()) return;
    const json::Node* binding = doc->find("binding");
    const json::Node* cmd = binding && binding->is_object() ? binding->find("command") : nullptr;
    if (!cmd || !cmd->is_string()) return;
    // The trailing space makes the process id match whole: "voxkite-42 " is not a prefix of
    // "voxkite-421 c1".
    const std::string prefix = "nop " + tag_ + " ";
    if (cmd->text.rfind(prefix, 0) != 0) return;
    std::string id = cmd->text.substr(prefix.size());
    if (id.size() < 2) return;
    if (id[0] == 'c') {
      ShortcutHandler handler;
      {
        std::lock_guard lock(mutex_);
        auto it = chords_.find(std::strtoull(id.c_str() + 1, nullptr, 10));
        if (it == chords_.end()) return;
        // Copied and called without the lock, because a handler that registers or unregisters a
        // chord takes mutex_ again. It runs on the event thread, so later events wait for it.
        handler = it->second.handler;
      }
      if (handler) handler(ShortcutState::Pressed);
    } else if (id[0] == 'k') {
      unsigned vk = 0;
      // Room for "down" and its terminator, matching the %4s below: "k165 down" gives vk 165 and
      // the state "down".
      char state[5] = {};
      if (std::sscanf(id.c_str(), "k%u %4s", &vk, state) != 2 || vk > 255) return;
      on_hook_key(static_cast<std::uint8_t>(vk), std::string_view(state) == "down");
    } else if (id[0] == 'h') {
      unsigned vk = std::strtoul(id.c_str() + 1, nullptr, 10);
      if (vk > 0 && vk <= 255) on_kept_key(static_cast<std::uint8_t>(vk));
    }
  }

  void serve() {
    std::string why;
    for (;;) {
      // Waits without limit, since silence between key presses is normal; kLimit applies only to
      // reading a message once data has arrived.
      pollfd p{events_.fd(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        why = "poll failed";
        break;
      }
      auto m = events_.read(kLimit);
      if (!m) {
        why = m.error();
        break;
      }
      if (m->type == sway::kBindingEvent) {
        on_binding(m->payload);
      } else if (m->type == sway::kWorkspaceEvent) {
        auto doc = json::parse(m->payload);
        const json::Node* change = doc && doc->is_object() ? doc->find("change") : nullptr;
        if (change && change->is_string() && change->text == "reload") {
          // Sway reports a reload as a workspace event. The commands go over the other connection,
          // so their replies do not mix with the events read here.
          rebind_all();
          log::out("[voxkite] sway reloaded its configuration: the shortcuts are bound again");
        }
      } else if (m->type == sway::kShutdownEvent) {
        why = "sway is shutting down";
        break;
      } else if (!(m->type & sway::kEventBit)) {
        why = fmt::format("malformed sway IPC message: a reply of type {} on the event connection", m->type);
        break;
      }
    }
    log::err("[voxkite] shortcuts through sway stopped: {}", why);
    // Closes the channel, which ends the loop in run() and lets it return its error.
    key_tx_.reset();
  }

  std::mutex command_mutex_;
  sway::Connection commands_;
  bool commands_alive_ = true;
  sway::Connection events_;
  const std::string tag_;

  // Guards the ids, chords, keys and hold lists below; commands_ and commands_alive_ have
  // command_mutex_ instead.
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, ChordEntry> chords_;
  std::map<std::uint8_t, HookKey> keys_;
  std::vector<std::uint8_t> kept_;
  std::vector<Bound> hold_bound_;

  channel::Sender<KeyEvent> key_tx_;
  std::shared_ptr<channel::Receiver<KeyEvent>> key_rx_;
};

}  // namespace

std::expected<std::shared_ptr<SwayKeys>, std::string> make_sway_keys(const std::string& socket_path) {
  auto commands = sway::Connection::open(socket_path, kLimit);
  if (!commands) return std::unexpected(commands.error());
  // The version request proves the peer speaks sway's protocol.
  auto version = commands->request(sway::kGetVersion, "", kLimit);
  if (!version) return std::unexpected(version.error());
  auto events = sway::Connection::open(socket_path, kLimit);
  if (!events) return std::unexpected(events.error());
  // Subscribed before a key can be bound, so no press of a new binding goes unreported. The
  // workspace events are there for the reload notice.
  if (auto r = events->subscribe({"binding", "workspace", "shutdown"}, kLimit); !r) return std::unexpected(r.error());
  auto keys = std::make_shared<SwayKeysImpl>(std::move(*commands), std::move(*events));
  if (auto r = keys->start(); !r) return std::unexpected(r.error());
  return keys;
}

}  // namespace voxkite::platform
