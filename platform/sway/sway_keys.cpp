#include "platform/sway/sway_keys.hpp"

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process_end.hpp"
#include "base/threads.hpp"
#include "platform/sway/sway_ipc.hpp"
#include "platform/x11/x11_keys.hpp"

#include <fmt/format.h>

#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    default: return 0;
  }
}

struct Bound {
  std::string combo;  // sway's key text
  bool release = false;
  auto operator<=>(const Bound&) const = default;
};

// A binding and the command id its owner gave it.
struct Owned {
  Bound bound;
  std::string id;
};

class SwayKeysImpl final : public SwayKeys, public std::enable_shared_from_this<SwayKeysImpl> {
 public:
  SwayKeysImpl(sway::Connection commands, sway::Connection events)
      : commands_(std::move(commands)), events_(std::move(events)),
        tag_(fmt::format("voxkite-{}-{}", ::getpid(), instances_++)) {
    auto [tx, rx] = channel::make_channel<KeyEvent>();
    key_tx_ = std::move(tx);
    key_rx_ = std::make_shared<channel::Receiver<KeyEvent>>(std::move(rx));
  }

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
    if (auto r = bind(b, chord_id(id)); !r) return r;
    std::lock_guard lock(mutex_);
    chords_[id] = ChordEntry{chord, std::move(handler), b};
    return {};
  }

  std::expected<void, std::string> unregister_chord(const Chord& chord) override {
    std::optional<Owned> entry;
    {
      std::lock_guard lock(mutex_);
      for (auto it = chords_.begin(); it != chords_.end(); ++it)
        if (it->second.chord == chord) {
          entry = Owned{it->second.bound, chord_id(it->first)};
          chords_.erase(it);
          break;
        }
    }
    if (!entry) return std::unexpected(std::string("not registered by this program"));
    return unbind(*entry);
  }

  bool is_registered(const Chord& chord) override {
    std::lock_guard lock(mutex_);
    return std::any_of(chords_.begin(), chords_.end(), [&](auto& c) { return c.second.chord == chord; });
  }

  // --- KeyHook ---
  std::expected<void, std::string> run(OnKey on_key) override {
    auto rx = key_rx_;
    while (auto event = rx->recv()) (void)on_key(*event);
    return std::unexpected(std::string("sway's IPC connection ended"));
  }

  void set_swallowed(std::vector<std::uint8_t> vks) override {
    std::set<std::uint8_t> wanted(vks.begin(), vks.end());
    std::set<std::uint8_t> current;
    {
      std::lock_guard lock(mutex_);
      for (auto& [vk, _] : keys_) current.insert(vk);
    }
    for (std::uint8_t vk : current)
      if (!wanted.count(vk)) {
        std::vector<Owned> bounds;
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
      for (const auto& name : hook_key_names(vk))
        for (bool release : {false, true}) {
          Owned b{{name, release}, fmt::format("k{} {}", vk, release ? "up" : "down")};
          if (auto r = bind(b.bound, b.id); !r) {
            log::err("[voxkite] sway did not bind the key {}: {}", name, r.error());
            continue;
          }
          k.bounds.push_back(std::move(b));
        }
      std::lock_guard lock(mutex_);
      keys_[vk] = std::move(k);
    }
  }

  void set_kept_in_hold(std::vector<std::uint8_t> vks) override {
    std::lock_guard lock(mutex_);
    kept_ = std::move(vks);
  }

  void remove_all() override {
    {
      std::lock_guard lock(mutex_);
      chords_.clear();
      keys_.clear();
      hold_bound_.clear();
    }
    std::vector<Bound> all;
    {
      std::lock_guard lock(owners_mutex_);
      for (auto& [b, _] : owners_) all.push_back(b);
      owners_.clear();
    }
    for (auto& b : all) (void)command(unbind_text(b));
  }

 private:
  struct ChordEntry {
    Chord chord;
    ShortcutHandler handler;
    Bound bound;
  };
  struct HookKey {
    std::vector<Owned> bounds;
    bool down = false;
  };

  std::expected<void, std::string> command(const std::string& text) {
    std::lock_guard lock(command_mutex_);
    return command_locked(text);
  }
  std::expected<void, std::string> command_locked(const std::string& text) {
    if (!commands_alive_) return std::unexpected(std::string("sway's IPC connection ended"));
    auto r = commands_.run_command(text, kLimit);
    if (commands_.broken() && commands_alive_) {
      commands_alive_ = false;
      log::err("[voxkite] sway's IPC connection failed: {}", r ? std::string("unknown") : r.error());
    }
    return r;
  }

  static std::string chord_id(std::uint64_t id) { return fmt::format("c{}", id); }
  std::string bind_text(const Bound& b, const std::string& id) const {
    return fmt::format("bindsym {} {} nop {} {}", b.release ? "--release" : "--no-repeat", b.combo, tag_, id);
  }
  static std::string unbind_text(const Bound& b) {
    return fmt::format("unbindsym {}{}", b.release ? "--release " : "", b.combo);
  }

  // sway holds one binding per key text and flag, and two of this program's own may
  // want the same one: the cancel key kept in a hold and the cancel shortcut the
  // recording registers. The binding runs its newest owner's id; its event reaches
  // every owner (`sharing`), and it goes only when its last owner lets go. Without
  // that, the hold's end unbound the shortcut's Escape, and the shortcut's Escape in a
  // hold never ended the hold (the next press then stood for the lost release).
  std::expected<void, std::string> bind(const Bound& b, const std::string& id) {
    std::lock_guard order(command_mutex_);
    auto r = command_locked(bind_text(b, id));
    if (r) {
      std::lock_guard lock(owners_mutex_);
      owners_[b].push_back(id);
    }
    return r;
  }
  std::expected<void, std::string> unbind(const Owned& o) {
    std::lock_guard order(command_mutex_);
    std::optional<std::string> next;
    {
      std::lock_guard lock(owners_mutex_);
      auto it = owners_.find(o.bound);
      if (it != owners_.end()) {
        auto& ids = it->second;
        const bool newest = !ids.empty() && ids.back() == o.id;
        std::erase(ids, o.id);
        if (ids.empty())
          owners_.erase(it);
        else if (!newest)
          return {};
        else
          next = ids.back();
      }
    }
    return command_locked(next ? bind_text(o.bound, *next) : unbind_text(o.bound));
  }
  // The ids that share the binding `id` runs (the kept key's and the hook's first).
  std::vector<std::string> sharing(const std::string& id) {
    std::vector<std::string> ids{id};
    {
      std::lock_guard lock(owners_mutex_);
      for (auto& [_, owners] : owners_)
        if (std::find(owners.begin(), owners.end(), id) != owners.end()) {
          ids = owners;
          break;
        }
    }
    std::stable_partition(ids.begin(), ids.end(), [](const std::string& i) { return i[0] != 'c'; });
    return ids;
  }

  // Everything bound again (after a reload dropped it); a hold does not survive the
  // reload's unbinding.
  void rebind_all() {
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, k] : keys_) k.down = false;
      hold_bound_.clear();
    }
    std::vector<Owned> all;
    {
      std::lock_guard lock(owners_mutex_);
      for (auto it = owners_.begin(); it != owners_.end();) {
        std::erase_if(it->second, [](const std::string& id) { return id[0] == 'h'; });
        if (it->second.empty()) {
          it = owners_.erase(it);
          continue;
        }
        all.push_back(Owned{it->first, it->second.back()});
        ++it;
      }
    }
    for (auto& o : all)
      if (auto r = command(bind_text(o.bound, o.id)); !r)
        log::err("[voxkite] sway did not bind {} again after its reload: {}", o.bound.combo, r.error());
  }

  void start_hold(std::uint8_t held) {
    std::vector<Owned> extra;
    {
      std::lock_guard lock(mutex_);
      if (!hold_bound_.empty()) return;
      const std::string mod = modifier_prefix(modifier_of_vk(held));
      for (std::uint8_t vk : kept_)
        for (const auto& name : hook_key_names(vk)) {
          extra.push_back(Owned{{name, false}, fmt::format("h{}", vk)});
          // Its own id ("h27+"): an event finds the owners of the binding it came from.
          if (!mod.empty()) extra.push_back(Owned{{mod + name, false}, fmt::format("h{}+", vk)});
        }
    }
    std::vector<Owned> bound;
    for (auto& o : extra)
      if (bind(o.bound, o.id)) bound.push_back(o);
    std::lock_guard lock(mutex_);
    hold_bound_ = std::move(bound);
  }

  void end_hold() {
    std::vector<Owned> bound;
    {
      std::lock_guard lock(mutex_);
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
    if (!down && !was_down) return;
    key_tx_.send(KeyEvent{vk, down});
    if (down)
      start_hold(vk);
    else
      end_hold();
  }

  void on_kept_key(std::uint8_t vk) {
    {
      // An event of a hold that has ended (its binding queued before the unbinding).
      std::lock_guard lock(mutex_);
      if (hold_bound_.empty()) return;
    }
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
    const std::string prefix = "nop " + tag_ + " ";
    if (cmd->text.rfind(prefix, 0) != 0) return;
    const std::string id = cmd->text.substr(prefix.size());
    if (id.size() < 2) return;
    for (const auto& owner : sharing(id)) dispatch(owner);
  }

  void dispatch(const std::string& id) {
    if (id[0] == 'c') {
      ShortcutHandler handler;
      {
        std::lock_guard lock(mutex_);
        auto it = chords_.find(std::strtoull(id.c_str() + 1, nullptr, 10));
        if (it == chords_.end()) return;
        handler = it->second.handler;
      }
      if (handler) handler(ShortcutState::Pressed);
    } else if (id[0] == 'k') {
      unsigned vk = 0;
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
    key_tx_.reset();
  }

  std::mutex command_mutex_;
  sway::Connection commands_;
  bool commands_alive_ = true;
  sway::Connection events_;
  // Each connection's commands carry a tag of their own: another one in the same
  // process (a facility made again) never takes this one's events.
  static inline std::atomic<unsigned> instances_{0};
  const std::string tag_;

  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, ChordEntry> chords_;
  std::map<std::uint8_t, HookKey> keys_;
  std::vector<std::uint8_t> kept_;
  std::vector<Owned> hold_bound_;

  std::mutex owners_mutex_;  // after command_mutex_ where both are taken
  std::map<Bound, std::vector<std::string>> owners_;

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
  if (auto r = events->subscribe({"binding", "workspace", "shutdown"}, kLimit); !r) return std::unexpected(r.error());
  auto keys = std::make_shared<SwayKeysImpl>(std::move(*commands), std::move(*events));
  if (auto r = keys->start(); !r) return std::unexpected(r.error());
  return keys;
}

}  // namespace voxkite::platform
