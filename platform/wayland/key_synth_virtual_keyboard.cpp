// Key strokes through the virtual-keyboard protocol of wlroots compositors.
//
// The keyboard is made once, on a connection of our own, and kept: a compositor
// whose seat has no other keyboard loses the first key of a keyboard made just
// before it. It carries a full keymap: the one the compositor gives the seat's
// keyboards (the user's layouts), so that the map the applications read while these
// keys are the seat's last is the one the user types with, and the desktop's default
// (XKB_DEFAULT_* or the library's) where the seat gives none. With a keymap of only
// the keys sent, GTK 3 ignores Control+V when "v" is the map's highest keycode. The
// seat's map is looked at again at each session and sent anew when it changed. The
// first key after a new keymap is dropped by the clients that have not yet read the
// map, so keys wait until the map is `kKeymapSettle` old. The protocol leaves the
// modifier state to the client: every key goes through an xkb state of ours, and its
// modifiers are sent after each key that changes them.
//
// On Wayland each keyboard carries its own modifiers (the compositor sends a client
// the state of the keyboard whose key it delivers), so the modifiers the user holds
// on the real keyboard do not change what these keys mean.
#include "platform/wayland_roads.hpp"

#include "platform/wayland/xkb_keymap.hpp"
#include "virtual-keyboard-unstable-v1-client.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace voxkite::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kKeymapSettle{40};

struct Globals {
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* g = static_cast<Globals*>(data);
  if (!g->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (!g->manager && std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
    g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

// The connection, the keyboard and its keymap; every member under the owner's mutex.
class Keyboard {
 public:
  ~Keyboard() { disconnect(); }

  std::expected<void, std::string> connect() {
    if (display_ && wl_display_get_error(display_) == 0) return {};
    disconnect();
    display_ = wl_display_connect(nullptr);
    if (!display_) return std::unexpected(std::string("cannot connect to the Wayland compositor"));
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, &globals_);
    if (wl_display_roundtrip(display_) < 0) return fail("the Wayland compositor did not answer");
    if (!globals_.manager)
      return fail("the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)");
    if (!globals_.seat) return fail("the compositor has no seat");
    if (auto r = seat_map_.attach(display_); !r) return fail(r.error());
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals_.manager, globals_.seat);
    if (auto r = upload_keymap(); !r) return fail(r.error());
    // A refusal of the keyboard is a protocol error on the connection.
    if (wl_display_roundtrip(display_) < 0) return fail("the compositor refused the virtual keyboard");
    return {};
  }

  std::expected<void, std::string> key(xkb_keycode_t code, bool down) {
    if (auto wait = keymap_at_ + kKeymapSettle - Clock::now(); wait > Clock::duration::zero())
      std::this_thread::sleep_for(wait);
    const auto time =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
    zwp_virtual_keyboard_v1_key(keyboard_, time, code - 8,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    const auto changed = xkb_state_update_key(state_, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    if (changed)
      zwp_virtual_keyboard_v1_modifiers(keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                        xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                        xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                        xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
    if (wl_display_flush(display_) < 0 || wl_display_get_error(display_) != 0)
      return std::unexpected(std::string("the connection to the Wayland compositor was lost"));
    wl_display_dispatch_pending(display_);
    return {};
  }

  // The seat's map, when it changed since it was sent (and is not the one sent).
  void refresh() {
    seat_map_.refresh();
    if (!seat_map_.from_seat()) return;
    if (auto text = map_text(seat_map_.keymap()); text && *text != sent_) (void)upload_keymap();
  }
  const wayland::SeatKeymap& keymap() const { return seat_map_; }

 private:
  std::expected<void, std::string> fail(std::string message) {
    disconnect();
    return std::unexpected(std::move(message));
  }

  static std::optional<std::string> map_text(xkb_keymap* map) {
    char* text = map ? xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    if (!text) return std::nullopt;
    std::string out(text);
    std::free(text);
    return out;
  }

  std::expected<void, std::string> upload_keymap() {
    xkb_keymap* map = seat_map_.keymap();
    auto text = map_text(map);
    if (!text) return std::unexpected(std::string("xkbcommon: the keyboard map cannot be written"));
    if (state_) xkb_state_unref(state_);
    state_ = xkb_state_new(map);
    const std::size_t size = text->size() + 1;
    const int fd = memfd_create("voxkite-keymap", MFD_CLOEXEC);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < size;) {
      const ssize_t n = ::write(fd, text->c_str() + done, size - done);
      if (n <= 0) written = false;
      else done += static_cast<std::size_t>(n);
    }
    if (!written) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(fmt::format("keymap file: {}", std::strerror(errno)));
    }
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
    ::close(fd);
    sent_ = std::move(*text);
    keymap_at_ = Clock::now();
    return {};
  }

  void disconnect() {
    seat_map_.detach();
    sent_.clear();
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (globals_.manager) zwp_virtual_keyboard_manager_v1_destroy(globals_.manager);
    if (globals_.seat) wl_seat_destroy(globals_.seat);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    if (state_) xkb_state_unref(state_);
    keyboard_ = nullptr;
    globals_ = {};
    registry_ = nullptr;
    display_ = nullptr;
    state_ = nullptr;
  }

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  Globals globals_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  wayland::SeatKeymap seat_map_;
  std::string sent_;  // the map the keyboard carries
  xkb_state* state_ = nullptr;
  Clock::time_point keymap_at_{};
};

}  // namespace

std::expected<std::shared_ptr<KeySynth>, std::string> virtual_keyboard_synth() {
  return wayland::start_connection_synth<Keyboard>("virtual keyboard");
}

}  // namespace voxkite::platform
