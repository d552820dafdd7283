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
// map, so keys wait until the map is `kKeymapSettle` old. Where no key of the map types a
// character the session asks for (the Control shortcut's "v" on a Russian layout
// alone), the map is sent once more with a spare key that types it, and the seat's
// map again after that key. The protocol leaves the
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

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace voxkite::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kKeymapSettle{40};
// A code the map names but gives no symbols, below 256 (XWayland's keycodes end there)
// and not the map's highest (GTK 3 ignores a shortcut on that one); a function key's
// (F13 to F24) first: Chromium drops a key whose code it has no name for (the spare
// codes among the media keys and KEY_UNKNOWN), whatever the keymap says it types.
std::optional<xkb_keycode_t> spare_code(xkb_keymap* map) {
  const xkb_keycode_t top = std::min<xkb_keycode_t>(255, xkb_keymap_max_keycode(map) - 1);
  std::optional<xkb_keycode_t> any;
  for (xkb_keycode_t code = top; code >= xkb_keymap_min_keycode(map) && code > 8; --code) {
    const char* name = xkb_keymap_key_get_name(map, code);
    if (!name || xkb_keymap_num_layouts_for_key(map, code) != 0) continue;
    if (std::string_view(name).starts_with("FK")) return code;
    if (!any) any = code;
  }
  return any;
}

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
    if (down) pressed_.push_back(code);
    else std::erase(pressed_, code);
    if (xkb_state_update_key(state_, code, down ? XKB_KEY_DOWN : XKB_KEY_UP)) send_modifiers();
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

  // The seat's map with one spare key that types `sym`, uploaded for the next key:
  // a layout without the character (a Russian one alone has no "v") still gets
  // its Control shortcut, read by the application as the character's own key.
  std::optional<xkb_keycode_t> make_key(xkb_keysym_t sym) {
    xkb_keymap* map = seat_map_.keymap();
    auto text = map_text(map);
    const auto code = map ? spare_code(map) : std::nullopt;
    char sym_name[64];
    if (!text || !code || xkb_keysym_get_name(sym, sym_name, sizeof sym_name) <= 0) return std::nullopt;
    const auto section = text->find("xkb_symbols");
    const auto body = section == std::string::npos ? section : text->find('\n', section);
    if (body == std::string::npos) return std::nullopt;
    text->insert(body + 1, fmt::format("\tkey <{}> {{ [ {} ] }};\n", xkb_keymap_key_get_name(map, *code), sym_name));
    if (!context_) context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_keymap* made = context_ ? xkb_keymap_new_from_string(context_, text->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                             XKB_KEYMAP_COMPILE_NO_FLAGS)
                                : nullptr;
    const xkb_keysym_t* syms = nullptr;
    const bool types = made && xkb_keymap_key_get_syms_by_level(made, *code, 0, 0, &syms) == 1 && syms[0] == sym;
    const bool sent = types && upload(made).has_value();
    if (made) xkb_keymap_unref(made);
    if (!sent) return std::nullopt;
    made_key_ = true;
    return code;
  }

  // The seat's map again, right after the made key's release: a client reads each
  // key with the map it holds when the key comes, so the next keys (the user's own,
  // on an XWayland window too) mean what the user's layout says.
  std::expected<void, std::string> give_back_key() {
    if (!made_key_) return {};
    made_key_ = false;
    return upload_keymap();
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

  void send_modifiers() {
    zwp_virtual_keyboard_v1_modifiers(keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
  }

  std::expected<void, std::string> upload_keymap() { return upload(seat_map_.keymap()); }

  // Sends `map`; the keys still held (Control, while a made key comes and goes) are
  // held in the new map's state too, and the compositor is told their modifiers.
  std::expected<void, std::string> upload(xkb_keymap* map) {
    auto text = map_text(map);
    if (!text) return std::unexpected(std::string("xkbcommon: the keyboard map cannot be written"));
    if (state_) xkb_state_unref(state_);
    state_ = xkb_state_new(map);
    for (const xkb_keycode_t code : pressed_) xkb_state_update_key(state_, code, XKB_KEY_DOWN);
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
    // A client reads a new map with no modifier held, and the compositor, whose own
    // state did not change, tells it nothing: the held ones are let go and taken
    // again, which it does pass on.
    if (!pressed_.empty()) {
      zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                        xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                        xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
      send_modifiers();
    }
    sent_ = std::move(*text);
    keymap_at_ = Clock::now();
    return {};
  }

  void disconnect() {
    seat_map_.detach();
    sent_.clear();
    pressed_.clear();
    made_key_ = false;
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (globals_.manager) zwp_virtual_keyboard_manager_v1_destroy(globals_.manager);
    if (globals_.seat) wl_seat_destroy(globals_.seat);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    if (state_) xkb_state_unref(state_);
    if (context_) xkb_context_unref(context_);
    context_ = nullptr;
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
  xkb_context* context_ = nullptr;  // for the maps made here
  std::vector<xkb_keycode_t> pressed_;
  bool made_key_ = false;  // the map sent holds a key made for the moment
  Clock::time_point keymap_at_{};
};

}  // namespace

std::expected<std::shared_ptr<KeySynth>, std::string> virtual_keyboard_synth() {
  return wayland::start_connection_synth<Keyboard>("virtual keyboard");
}

}  // namespace voxkite::platform
