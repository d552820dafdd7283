// Key strokes through the virtual-keyboard protocol of wlroots compositors.
//
// The keyboard is made once, on a connection of our own, and kept: a compositor
// whose seat has no other keyboard loses the first key of a keyboard made just
// before it. It carries a full keymap compiled by xkbcommon from the desktop's
// defaults (XKB_DEFAULT_* or the library's): with a keymap of only the keys sent,
// GTK 3 ignores Control+V when "v" is the map's highest keycode. The first key after
// a new keymap is dropped by the clients that have not yet read the map, so keys wait
// until the map is `kKeymapSettle` old. The protocol leaves the modifier state to the
// client: every key goes through an xkb state of ours, and its modifiers are sent
// after each key that changes them.
//
// On Wayland each keyboard carries its own modifiers (the compositor sends a client
// the state of the keyboard whose key it delivers), so the modifiers the user holds
// on the real keyboard do not change what these keys mean.
#include "platform/wayland_roads.hpp"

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

xkb_keysym_t keysym_of(Key key) {
  switch (key) {
    case Key::Control: return XKB_KEY_Control_L;
    case Key::Shift: return XKB_KEY_Shift_L;
    case Key::Insert: return XKB_KEY_Insert;
  }
  return XKB_KEY_NoSymbol;
}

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

  // The keycode whose first level in the first layout gives `sym`; else one whose
  // second level (Shift) does, with `shifted` set.
  std::optional<xkb_keycode_t> code_of(xkb_keysym_t sym, bool* shifted = nullptr) const {
    for (xkb_level_index_t level = 0; level < 2; ++level) {
      for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_); code <= xkb_keymap_max_keycode(keymap_); ++code) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap_, code, 0, level, &syms);
        for (int i = 0; i < n; ++i)
          if (syms[i] == sym) {
            if (shifted) *shifted = level == 1;
            return code;
          }
      }
      if (!shifted) break;
    }
    return std::nullopt;
  }

 private:
  std::expected<void, std::string> fail(std::string message) {
    disconnect();
    return std::unexpected(std::move(message));
  }

  std::expected<void, std::string> upload_keymap() {
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context_) return std::unexpected(std::string("xkbcommon: no context"));
    // Null names: the desktop's defaults (XKB_DEFAULT_RULES, _LAYOUT, ... or the built-in ones).
    keymap_ = xkb_keymap_new_from_names(context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap_) return std::unexpected(std::string("xkbcommon: the keyboard map does not compile"));
    state_ = xkb_state_new(keymap_);
    char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return std::unexpected(std::string("xkbcommon: the keyboard map cannot be written"));
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("voxkite-keymap", MFD_CLOEXEC);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < size;) {
      const ssize_t n = ::write(fd, text + done, size - done);
      if (n <= 0) written = false;
      else done += static_cast<std::size_t>(n);
    }
    std::free(text);
    if (!written) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(fmt::format("keymap file: {}", std::strerror(errno)));
    }
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
    ::close(fd);
    keymap_at_ = Clock::now();
    return {};
  }

  void disconnect() {
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (globals_.manager) zwp_virtual_keyboard_manager_v1_destroy(globals_.manager);
    if (globals_.seat) wl_seat_destroy(globals_.seat);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
    keyboard_ = nullptr;
    globals_ = {};
    registry_ = nullptr;
    display_ = nullptr;
    state_ = nullptr;
    keymap_ = nullptr;
    context_ = nullptr;
  }

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  Globals globals_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  Clock::time_point keymap_at_{};
};

class VirtualKeySession final : public KeySession {
 public:
  VirtualKeySession(std::unique_lock<std::mutex> lock, Keyboard& keyboard)
      : lock_(std::move(lock)), keyboard_(keyboard) {}
  ~VirtualKeySession() override {
    while (!held_.empty()) {
      (void)keyboard_.key(held_.back(), false);
      held_.pop_back();
    }
  }

  std::expected<void, std::string> press(Key key) override {
    auto code = keyboard_.code_of(keysym_of(key));
    if (!code) return std::unexpected(std::string("the keyboard map has no such key"));
    return down(*code);
  }
  std::expected<void, std::string> release(Key key) override {
    auto code = keyboard_.code_of(keysym_of(key));
    if (!code) return std::unexpected(std::string("the keyboard map has no such key"));
    return up(*code);
  }
  std::expected<void, std::string> click(Key key) override {
    if (auto r = press(key); !r) return r;
    return release(key);
  }
  std::expected<void, std::string> click_character(char32_t character) override {
    const xkb_keysym_t sym = xkb_utf32_to_keysym(character);
    bool shifted = false;
    auto code = sym == XKB_KEY_NoSymbol ? std::nullopt : keyboard_.code_of(sym, &shifted);
    if (!code) return std::unexpected(fmt::format("no key of the keyboard map types U+{:04X}", static_cast<std::uint32_t>(character)));
    std::optional<xkb_keycode_t> shift;
    if (shifted) {
      shift = keyboard_.code_of(XKB_KEY_Shift_L);
      if (!shift) return std::unexpected(std::string("the keyboard map has no Shift key"));
      if (auto r = down(*shift); !r) return r;
    }
    if (auto r = down(*code); !r) return r;
    if (auto r = up(*code); !r) return r;
    if (shift) return up(*shift);
    return {};
  }

 private:
  std::expected<void, std::string> down(xkb_keycode_t code) {
    auto r = keyboard_.key(code, true);
    if (r) held_.push_back(code);
    return r;
  }
  std::expected<void, std::string> up(xkb_keycode_t code) {
    auto r = keyboard_.key(code, false);
    std::erase(held_, code);
    return r;
  }

  std::unique_lock<std::mutex> lock_;
  Keyboard& keyboard_;
  std::vector<xkb_keycode_t> held_;
};

class VirtualKeyboardSynth final : public KeySynth {
 public:
  std::expected<void, std::string> start() {
    std::lock_guard lock(mutex_);
    return keyboard_.connect();
  }

  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override {
    std::unique_lock lock(mutex_);
    // A compositor that went away (or a connection that failed) is asked again.
    if (auto r = keyboard_.connect(); !r) return std::unexpected("virtual keyboard: " + r.error());
    return std::make_unique<VirtualKeySession>(std::move(lock), keyboard_);
  }
  bool await_modifiers_released(std::chrono::milliseconds) override { return true; }
  void set_own_keys(std::vector<std::uint8_t>) override {}

 private:
  std::mutex mutex_;
  Keyboard keyboard_;
};

}  // namespace

std::expected<std::shared_ptr<KeySynth>, std::string> virtual_keyboard_synth() {
  auto synth = std::make_shared<VirtualKeyboardSynth>();
  if (auto r = synth->start(); !r) return std::unexpected(r.error());
  return synth;
}

}  // namespace voxkite::platform
