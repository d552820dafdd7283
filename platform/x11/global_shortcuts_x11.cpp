// Global shortcuts on X11: passive key grabs on the root window of a connection of
// our own, served by one thread that also runs the handlers. The program's own
// keyboard hook holds the cancel key while the push-to-talk key is held, which the
// server refuses to this connection as it would to another program's: such a key is
// taken once the hook lets it go, and the registration succeeds meanwhile (the hook
// itself answers the key during the hold).
#include "platform/global_shortcuts.hpp"
#include "platform/x11/hook_grabs.hpp"
#include "platform/x11/x11_keys.hpp"
#include "platform/xkb/key_names.hpp"

#include "base/log.hpp"
#include "base/threads.hpp"

#include <X11/XKBlib.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace voxkite::platform {
namespace {

constexpr std::string_view kHeldByAnother = "held by another program (BadAccess)";

unsigned x_modifiers(std::uint8_t m) {
  unsigned out = 0;
  if (m & kChordAlt) out |= Mod1Mask;
  if (m & kChordCtrl) out |= ControlMask;
  if (m & kChordShift) out |= ShiftMask;
  if (m & kChordSuper) out |= Mod4Mask;
  return out;
}

class X11GlobalShortcuts final : public GlobalShortcuts, public std::enable_shared_from_this<X11GlobalShortcuts> {
 public:
  struct Entry {
    Chord chord;
    ShortcutHandler handler;
    std::vector<KeyCode> grabbed;  // keycodes grabbed now (the current layout's)
    std::vector<KeyCode> waiting;  // those the program's hook holds now, taken when it lets go
    bool pressed = false;
  };

  std::expected<void, std::string> start() {
    if (auto r = conn_.open(); !r) return r;
    Bool supported = False;
    XkbSetDetectableAutoRepeat(conn_.display(), True, &supported);
    XSelectInput(conn_.display(), DefaultRootWindow(conn_.display()), KeyPressMask | KeyReleaseMask);
    auto self = shared_from_this();
    auto started = threads::spawn_detached("zerin-shortcuts", [self] {
      self->conn_.run([self](XEvent& ev) { self->on_event(ev); });
    });
    if (!started) return std::unexpected(started.error());
    return {};
  }

  std::expected<void, std::string> register_chord(const Chord& chord, ShortcutHandler handler) override {
    auto result = std::make_shared<std::expected<void, std::string>>(std::unexpected(std::string("timed out")));
    auto self = shared_from_this();
    conn_.call([self, chord, handler = std::move(handler), result]() mutable {
      *result = self->do_register(chord, std::move(handler));
    });
    return *result;
  }

  std::expected<void, std::string> unregister_chord(const Chord& chord) override {
    auto result = std::make_shared<std::expected<void, std::string>>(std::unexpected(std::string("timed out")));
    auto self = shared_from_this();
    conn_.call([self, chord, result] { *result = self->do_unregister(chord); });
    return *result;
  }

  bool is_registered(const Chord& chord) override {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_)
      if (e->chord == chord) return true;
    return false;
  }

 private:
  std::expected<void, std::string> do_register(const Chord& chord, ShortcutHandler handler) {
    if (is_registered(chord)) return std::unexpected(std::string("already registered by this program"));
    KeySym sym = xkb::keysym_for_code(chord.key);
    if (!sym) return std::unexpected("no X keysym for key " + chord.key);
    auto codes = x11::keycodes_for(conn_.display(), sym);
    if (codes.empty()) return std::unexpected("key " + chord.key + " is not on the current keyboard layout");
    auto entry = std::make_shared<Entry>(Entry{chord, std::move(handler), {}, {}, false});
    if (auto r = grab(entry, codes); !r) return r;
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    return {};
  }

  std::expected<void, std::string> do_unregister(const Chord& chord) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if ((*it)->chord == chord) {
          entry = *it;
          entries_.erase(it);
          break;
        }
    }
    if (!entry) return std::unexpected(std::string("not registered by this program"));
    ungrab(*entry);
    return {};
  }

  // Grabs the entry's keycodes; one the program's own hook holds (in every state the
  // grab needs) is taken once the hook lets it go.
  std::expected<void, std::string> grab(const std::shared_ptr<Entry>& e, const std::vector<KeyCode>& codes) {
    const unsigned mods = x_modifiers(e->chord.modifiers);
    for (KeyCode kc : codes) {
      auto& record = x11::HookGrabs::of_process();
      auto lock = record.lock();
      if (auto r = x11::grab_key_all_locks(conn_.display(), kc, mods); !r) {
        if (r.error() == "BadAccess" && held_by_hook(kc, mods)) {
          e->waiting.push_back(kc);
          await_hook(e, kc);
          continue;
        }
        lock.unlock();
        ungrab(*e);
        if (r.error() == "BadAccess") return std::unexpected(std::string(kHeldByAnother));
        return r;
      }
      e->grabbed.push_back(kc);
    }
    return {};
  }

  // Whether the program's own hook holds the key in every state the grab needs; a
  // state it lacks may be another program's (a window manager's Alt+Escape). With the
  // record's lock held.
  bool held_by_hook(KeyCode kc, unsigned mods) {
    std::vector<unsigned> states;
    for (unsigned locks : x11::lock_variants(conn_.display())) states.push_back(mods | locks);
    return x11::HookGrabs::of_process().holds(kc, states);
  }

  // With the record's lock held.
  void await_hook(const std::shared_ptr<Entry>& e, KeyCode kc) {
    std::weak_ptr<X11GlobalShortcuts> self = weak_from_this();
    std::weak_ptr<Entry> entry = e;
    x11::HookGrabs::of_process().await_let_go(kc, [self, entry, kc] {
      auto s = self.lock();
      if (!s) return;
      s->conn_.post([s, entry, kc] {
        if (auto e = entry.lock()) s->take_from_hook(e, kc);
      });
    });
  }

  // On the connection's thread, as every change of an entry's keys.
  void take_from_hook(const std::shared_ptr<Entry>& e, KeyCode kc) {
    {
      std::lock_guard lock(mutex_);
      if (std::find(entries_.begin(), entries_.end(), e) == entries_.end()) return;  // unregistered since
    }
    auto it = std::find(e->waiting.begin(), e->waiting.end(), kc);
    if (it == e->waiting.end()) return;  // the layout moved the key since
    const unsigned mods = x_modifiers(e->chord.modifiers);
    auto& record = x11::HookGrabs::of_process();
    auto lock = record.lock();
    auto r = x11::grab_key_all_locks(conn_.display(), kc, mods);
    if (!r && r.error() == "BadAccess" && held_by_hook(kc, mods)) return await_hook(e, kc);  // a new hold has it
    lock.unlock();
    e->waiting.erase(it);
    if (!r) {
      log::err("[zerin] global shortcut {}: {}", chord_text(e->chord),
               r.error() == "BadAccess" ? std::string(kHeldByAnother) : r.error());
      return;
    }
    e->grabbed.push_back(kc);
  }

  void ungrab(Entry& e) {
    unsigned mods = x_modifiers(e.chord.modifiers);
    for (KeyCode kc : e.grabbed) x11::ungrab_key_all_locks(conn_.display(), kc, mods);
    e.grabbed.clear();
    e.waiting.clear();
  }

  // The layout moved keys: grab every combination again on its new keycodes.
  void remap() {
    std::vector<std::shared_ptr<Entry>> all;
    {
      std::lock_guard lock(mutex_);
      all = entries_;
    }
    for (auto& e : all) ungrab(*e);
    for (auto& e : all) {
      auto codes = x11::keycodes_for(conn_.display(), xkb::keysym_for_code(e->chord.key));
      (void)grab(e, codes);
    }
  }

  void on_event(XEvent& ev) {
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.xmapping.request == MappingKeyboard || ev.xmapping.request == MappingModifier) remap();
      return;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    unsigned state = ev.xkey.state & ~x11::lock_mask_all(conn_.display()) & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    std::shared_ptr<Entry> hit;
    {
      std::lock_guard lock(mutex_);
      for (auto& e : entries_) {
        bool key = std::find(e->grabbed.begin(), e->grabbed.end(), ev.xkey.keycode) != e->grabbed.end();
        // A release matches its press whatever modifiers were let go first.
        if (key && (ev.type == KeyPress ? x_modifiers(e->chord.modifiers) == state : e->pressed)) hit = e;
      }
    }
    if (!hit) return;
    if (ev.type == KeyPress) {
      if (hit->pressed) return;  // auto-repeat
      hit->pressed = true;
      if (hit->handler) hit->handler(ShortcutState::Pressed);
    } else {
      hit->pressed = false;
      if (hit->handler) hit->handler(ShortcutState::Released);
    }
  }

  x11::Connection conn_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_global_shortcuts(std::string* error) {
  auto s = std::make_shared<X11GlobalShortcuts>();
  if (auto r = s->start(); !r) {
    if (error) *error = r.error();
    return nullptr;
  }
  return s;
}

}  // namespace voxkite::platform
