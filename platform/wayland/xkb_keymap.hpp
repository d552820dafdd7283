// The keyboard map the compositor applies to the keys the Wayland key roads send:
// KWin's fake input and the remote desktop portal send evdev codes, which the
// compositor reads with the user's layout and its active group, so the code for "v"
// must come from that map, not from one compiled here (a US "v" is a Dvorak "k").
// `SeatKeymap` holds the map the compositor gives its clients' keyboards (wl_keyboard
// of the seat), replaced whenever the compositor sends a new one; the active group
// comes from the desktop (KDE says it on D-Bus, GNOME in its settings: the seat tells
// it only to the client with the keyboard focus). Where the seat has no keyboard, the desktop's default map
// (XKB_DEFAULT_* or xkbcommon's) stands in. And the key session those roads share,
// which looks the keys up there and releases at its end what it still holds.
//
// Threads: one owner at a time.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include "platform/key_synth.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;

namespace voxkite::platform::wayland {

// A key of a keymap that types a keysym: its code (xkb's, evdev's plus 8), whether
// Shift must be held for it, and the layout (group) it was found in.
struct MappedKey {
  xkb_keycode_t code = 0;
  bool shifted = false;
  xkb_layout_index_t layout = 0;
  bool operator==(const MappedKey&) const = default;
};

// The key that types `sym` when the keymap's active group is `active`: one whose
// first level (then, with `allow_shift`, its second) gives it read in that group; else
// one in another group, first level first: the key at the character's US place where
// another group has it there, else the groups in order. A key read in the
// active group is what the user's own key press gives; one of another group is what
// applications match their shortcuts against when the active group has no such
// character (a Control shortcut on a Russian layout with a Latin second one).
std::optional<MappedKey> find_key(xkb_keymap* keymap, xkb_keysym_t sym, xkb_layout_index_t active,
                                  bool allow_shift = true);

// The active layout (group) as KDE's keyboard module reports it (org.kde.keyboard
// /Layouts getLayout); 0 when it does not answer, as when a single layout is set
// (KWin then offers no such service).
xkb_layout_index_t kde_active_layout();

// The input source GNOME Shell has active (the first of org.gnome.desktop.input-sources
// mru-sources, else the first of sources), as its place among `sources`: the group
// GNOME Shell locks in the map it gives mutter. 0 where those settings are not there.
xkb_layout_index_t gnome_active_layout();

class SeatKeymap {
 public:
  // Where the active group comes from; none: the first.
  explicit SeatKeymap(std::function<xkb_layout_index_t()> active_layout = {})
      : active_layout_(std::move(active_layout)) {}
  SeatKeymap(const SeatKeymap&) = delete;
  SeatKeymap& operator=(const SeatKeymap&) = delete;
  ~SeatKeymap();

  // Watches the seat's keyboard on `display` (a connection of the road's, whose
  // events the road dispatches) and waits for its first map; the desktop's default map
  // where the seat has none.
  std::expected<void, std::string> attach(wl_display* display);
  // Connects to the compositor itself for the map alone (a road that sends its keys
  // elsewhere, as the portal does); false when no compositor is reachable.
  std::expected<void, std::string> connect_own();
  // Lets the compositor's latest map and the desktop's active group in (a map sent
  // since the last look is read now).
  void refresh();
  void detach();

  xkb_keymap* keymap() const { return seat_ ? seat_ : fallback_; }
  bool from_seat() const { return seat_ != nullptr; }
  xkb_layout_index_t active() const { return active_; }
  std::optional<MappedKey> key_for(xkb_keysym_t sym, bool allow_shift = true) const;

  // wl_keyboard's keymap event.
  void take_keymap(std::uint32_t format, int fd, std::uint32_t size);
  void on_seat(wl_registry* registry, std::uint32_t name, std::uint32_t version);
  void on_capabilities(std::uint32_t caps);

 private:
  std::expected<void, std::string> compile_fallback();

  std::function<xkb_layout_index_t()> active_layout_;
  xkb_context* context_ = nullptr;
  xkb_keymap* seat_ = nullptr;
  xkb_keymap* fallback_ = nullptr;
  xkb_layout_index_t active_ = 0;
  wl_display* display_ = nullptr;
  bool own_display_ = false;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_proxy_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
};

// A key session that sends keycodes (xkb's) through `send`, holding its road's lock.
class KeycodeSession : public KeySession {
 public:
  KeycodeSession(std::unique_lock<std::mutex> lock, const SeatKeymap& keymap)
      : lock_(std::move(lock)), keymap_(keymap) {}
  // Subclasses call `release_held` in their destructor, while `send` still works.
  std::expected<void, std::string> press(Key key) override;
  std::expected<void, std::string> release(Key key) override;
  std::expected<void, std::string> click(Key key) override;
  std::expected<void, std::string> click_character(char32_t character) override;

 protected:
  virtual std::expected<void, std::string> send(xkb_keycode_t code, bool down) = 0;
  // A road that uploads its own keymap can make a key for a keysym no key of the map
  // types: the key's code, until `give_back_key` puts the map back. Others cannot.
  virtual std::optional<xkb_keycode_t> make_key(xkb_keysym_t) { return std::nullopt; }
  virtual std::expected<void, std::string> give_back_key() { return {}; }
  void release_held();

 private:
  std::expected<void, std::string> down(xkb_keycode_t code);
  std::expected<void, std::string> up(xkb_keycode_t code);
  std::unique_lock<std::mutex> lock_;
  const SeatKeymap& keymap_;
  std::vector<xkb_keycode_t> held_;
};

xkb_keysym_t keysym_of(Key key);

// The road's key synth: one connection `C` (with `connect()`, `refresh()` (the
// compositor's map read again), `keymap()` and `key(code, down)`), connected at the start and again at each session when it went
// away, one session at a time; each session reads the compositor's map as it is then.
// The compositor keeps the modifier state of its own keyboards and tells no other
// client about it: modifiers the user still holds cannot be waited for on these roads.
template <typename C>
class ConnectionSynth final : public KeySynth {
 public:
  explicit ConnectionSynth(std::string road) : road_(std::move(road)) {}
  std::expected<void, std::string> start() {
    std::lock_guard lock(mutex_);
    return connection_.connect();
  }
  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override {
    std::unique_lock lock(mutex_);
    if (auto r = connection_.connect(); !r) return std::unexpected(road_ + ": " + r.error());
    connection_.refresh();
    return std::make_unique<Session>(std::move(lock), connection_);
  }
  bool await_modifiers_released(std::chrono::milliseconds) override { return true; }
  void set_own_keys(std::vector<std::uint8_t>) override {}

 private:
  class Session final : public KeycodeSession {
   public:
    Session(std::unique_lock<std::mutex> lock, C& connection)
        : KeycodeSession(std::move(lock), connection.keymap()), c_(connection) {}
    ~Session() override { release_held(); }

   private:
    std::expected<void, std::string> send(xkb_keycode_t code, bool down) override { return c_.key(code, down); }
    std::optional<xkb_keycode_t> make_key(xkb_keysym_t sym) override {
      if constexpr (requires { c_.make_key(sym); }) return c_.make_key(sym);
      return std::nullopt;
    }
    std::expected<void, std::string> give_back_key() override {
      if constexpr (requires { c_.give_back_key(); }) return c_.give_back_key();
      return {};
    }
    C& c_;
  };

  std::string road_;
  std::mutex mutex_;
  C connection_;
};

// Makes and starts the road's synth; its error when the first connection fails.
template <typename C>
std::expected<std::shared_ptr<KeySynth>, std::string> start_connection_synth(std::string road) {
  auto synth = std::make_shared<ConnectionSynth<C>>(std::move(road));
  if (auto r = synth->start(); !r) return std::unexpected(r.error());
  return synth;
}

}  // namespace voxkite::platform::wayland
