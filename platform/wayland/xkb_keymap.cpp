/*
 * Finds which key of the compositor's keyboard map types a given keysym and sends key presses
 * through it. A Wayland roundtrip brings registry, seat and keyboard events to the static
 * listeners, which hand them to `SeatKeymap`; it keeps the newest compiled map, with a fallback
 * map behind it. The active group is asked of the desktop at each refresh and cached beside the
 * map. `KeycodeSession` looks each key up there, passes codes to its subclass's `send`, and
 * records what is down so that the session's end can release it. Lookups see the map and group of
 * the last refresh, so one must come before a session.
 */
#include "platform/wayland/xkb_keymap.hpp"

#include "platform/xkb/key_names.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

namespace voxkite::platform::wayland {

namespace {

bool level_gives(xkb_keymap* keymap, xkb_keycode_t code, xkb_layout_index_t layout, xkb_level_index_t level,
                 xkb_keysym_t sym) {
  // A level can carry several keysyms, and any one of them counts as a match. For a level without
  // keysyms `syms` may stay null; clamping the count to 0 makes the search range empty, so nothing
  // is read through it.
  const xkb_keysym_t* syms = nullptr;
  const int n = xkb_keymap_key_get_syms_by_level(keymap, code, layout, level, &syms);
  return std::find(syms, syms + std::max(n, 0), sym) != syms + std::max(n, 0);
}

// The layout a key is read in when the keymap's group is `group`: a key with fewer
// groups than that wraps round, as xkb reads it.
std::optional<xkb_layout_index_t> effective_layout(xkb_keymap* keymap, xkb_keycode_t code, xkb_layout_index_t group) {
  const xkb_layout_index_t n = xkb_keymap_num_layouts_for_key(keymap, code);
  if (n == 0) return std::nullopt;
  // With two groups on the key, group 3 is read as 1; a key with a single group is read as 0
  // whatever the active group, so keys such as Control are found under any layout.
  return group < n ? group : group % n;
}

// The key of `keymap` at the place where `sym` sits on a US keyboard.
std::optional<xkb_keycode_t> us_position(xkb_keymap* keymap, xkb_keysym_t sym) {
  const std::string name = xkb::us_key_name(sym);
  // A keysym without a US place, or a map without a key of that name, only skips the US step of
  // `find_key`; its search through the other groups still follows.
  if (name.empty()) return std::nullopt;
  const xkb_keycode_t code = xkb_keymap_key_by_name(keymap, name.c_str());
  if (code == XKB_KEYCODE_INVALID) return std::nullopt;
  return code;
}

}  // namespace

std::optional<MappedKey> find_key(xkb_keymap* keymap, xkb_keysym_t sym, xkb_layout_index_t active, bool allow_shift) {
  if (!keymap || sym == XKB_KEY_NoSymbol) return std::nullopt;
  // Codes in this range need not all be keys: an unused one has no layouts, and the checks below
  // pass over it.
  const xkb_keycode_t first = xkb_keymap_min_keycode(keymap), last = xkb_keymap_max_keycode(keymap);
  // Only levels 0 and 1 are searched, because `MappedKey` can ask for no modifier but Shift.
  const xkb_level_index_t levels = allow_shift ? 2 : 1;
  // The level is the outer loop, so an unshifted key anywhere in the map wins over a shifted one
  // with a lower code. The result names `active`, not the wrapped layout, since that is the group
  // the whole keymap is in.
  for (xkb_level_index_t level = 0; level < levels; ++level)
    for (xkb_keycode_t code = first; code <= last; ++code) {
      auto layout = effective_layout(keymap, code, active);
      if (layout && level_gives(keymap, code, *layout, level, sym)) return MappedKey{code, level == 1, active};
    }
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
  // Of the other layouts' keys, the one at the character's place on a US keyboard
  // first: the key applications fall back to for a shortcut whose character the active
  // layout lacks (Chromium reads the key's US meaning; GTK the key's other layouts,
  // where a key of another place can mean a second shortcut, as "." is GTK's emoji
  // key).
  if (auto us = us_position(keymap, sym))
    for (xkb_level_index_t level = 0; level < levels; ++level)
      for (xkb_layout_index_t group = 0; group < layouts; ++group)
        if (group != active && group < xkb_keymap_num_layouts_for_key(keymap, *us) &&
            level_gives(keymap, *us, group, level, sym))
          return MappedKey{*us, level == 1, group};
  // Here the group is the outer loop: a shifted match in group 0 wins over an unshifted one in
  // group 1. Groups are not wrapped, as a key with fewer groups would only repeat a layout it
  // already has.
  for (xkb_layout_index_t group = 0; group < layouts; ++group) {
    if (group == active) continue;
    for (xkb_level_index_t level = 0; level < levels; ++level)
      for (xkb_keycode_t code = first; code <= last; ++code)
        if (group < xkb_keymap_num_layouts_for_key(keymap, code) && level_gives(keymap, code, group, level, sym))
          return MappedKey{code, level == 1, group};
  }
  return std::nullopt;
}

xkb_layout_index_t kde_active_layout() {
  // This blocks the calling thread, the call below for up to 1000 ms. The bus connection is shared
  // within the process, so the later unref gives up only our reference.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 0;
  // Asked of the running KWin only: the bus must not start anything for it.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts", "getLayout",
                                            nullptr, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
                                            nullptr, nullptr);
  g_object_unref(bus);
  // Null covers an error, a timeout and a reply of another type alike; the first group is then
  // assumed.
  if (!r) return 0;
  guint32 layout = 0;
  g_variant_get(r, "(u)", &layout);
  g_variant_unref(r);
  return layout;
}

xkb_layout_index_t gnome_active_layout() {
  constexpr const char* kSchema = "org.gnome.desktop.input-sources";
  // A schema that is not installed would end the process in g_settings_new.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) return 0;
  // Asked before reading, because GSettings ends the process on a key its schema lacks.
  const bool has_mru = g_settings_schema_has_key(schema, "mru-sources");
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new(kSchema);
  GVariant* sources = g_settings_get_value(settings, "sources");
  GVariant* mru = has_mru ? g_settings_get_value(settings, "mru-sources") : nullptr;
  xkb_layout_index_t active = 0;
  // The most recent source comes first. With sources us, ru, de and a recent list of ru, us, the
  // first recent entry equals sources[1], so the group is 1. An empty recent list, or an entry no
  // longer among the sources, leaves 0.
  if (mru && g_variant_n_children(mru) > 0) {
    GVariant* current = g_variant_get_child_value(mru, 0);
    for (gsize i = 0; i < g_variant_n_children(sources); ++i) {
      GVariant* entry = g_variant_get_child_value(sources, i);
      const bool same = g_variant_equal(entry, current);
      g_variant_unref(entry);
      if (same) {
        active = static_cast<xkb_layout_index_t>(i);
        break;
      }
    }
    g_variant_unref(current);
  }
  if (mru) g_variant_unref(mru);
  g_variant_unref(sources);
  g_object_unref(settings);
  return active;
}

// ---- the seat's keyboard ----------------------------------------------------------

namespace {

// The descriptor passes to `take_keymap`, which closes it on every path.
void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
  static_cast<SeatKeymap*>(data)->take_keymap(format, fd, size);
}
// The empty handlers must stay: libwayland aborts when an event arrives whose listener slot is
// null.
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
// The slots follow the order of the protocol's events. Listeners are kept by pointer, not copied,
// so they have to outlive the proxies; hence the static constants.
const wl_keyboard_listener kKeyboardListener{on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};

void on_caps(void* data, wl_seat*, std::uint32_t caps) { static_cast<SeatKeymap*>(data)->on_capabilities(caps); }
void on_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener{on_caps, on_name};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0) static_cast<SeatKeymap*>(data)->on_seat(registry, name, version);
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

}  // namespace

// `detach` keeps the fallback map and the context so that a later attach can use them again; they
// are freed only here.
SeatKeymap::~SeatKeymap() {
  detach();
  if (fallback_) xkb_keymap_unref(fallback_);
  if (context_) xkb_context_unref(context_);
}

std::expected<void, std::string> SeatKeymap::compile_fallback() {
  if (fallback_) return {};
  if (!context_) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context_) return std::unexpected(std::string("xkbcommon: no context"));
  // Null names: the desktop's defaults.
  fallback_ = xkb_keymap_new_from_names(context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!fallback_) return std::unexpected(std::string("xkbcommon: the keyboard map does not compile"));
  return {};
}

// The fallback is compiled before the compositor is asked anything, so `keymap()` has a map even
// when a roundtrip fails. After such a failure the proxies stay until the next `detach`.
std::expected<void, std::string> SeatKeymap::attach(wl_display* display) {
  detach();
  if (auto r = compile_fallback(); !r) return r;
  display_ = display;
  registry_ = wl_display_get_registry(display_);
  // The proxies hold `this` as their data, so the object must stay at its address while attached.
  wl_registry_add_listener(registry_, &kRegistryListener, this);
  // The globals, then the seat's capabilities, then the keyboard's first map.
  for (int i = 0; i < 3; ++i)
    if (wl_display_roundtrip(display_) < 0) return std::unexpected(std::string("the Wayland compositor did not answer"));
  refresh();
  return {};
}

std::expected<void, std::string> SeatKeymap::connect_own() {
  // A display error is permanent for its connection, so a failed one is dropped and a new one
  // opened; a working one is kept.
  if (display_ && wl_display_get_error(display_) == 0) return {};
  detach();
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    // The caller gets an error here, yet lookups can still go through the fallback map.
    if (auto r = compile_fallback(); !r) return r;
    return std::unexpected(std::string("cannot connect to the Wayland compositor"));
  }
  auto r = attach(display);
  // Set after `attach`, whose opening `detach` clears the flag. It is set even when a roundtrip
  // failed, so that the next `detach` closes this connection.
  own_display_ = true;
  return r;
}

void SeatKeymap::refresh() {
  // The roundtrip dispatches waiting events, so a newly sent map reaches `take_keymap` before this
  // returns. The group is asked for even without a display.
  if (display_ && wl_display_get_error(display_) == 0) wl_display_roundtrip(display_);
  active_ = active_layout_ ? active_layout_() : 0;
}

// Proxies go before the disconnect, since destroying one uses its display. A display lent by the
// caller is left open. Everything is reset to null, so repeated calls do nothing; map pointers
// taken from `keymap()` earlier may no longer be valid.
void SeatKeymap::detach() {
  if (keyboard_) wl_keyboard_destroy(keyboard_);
  if (seat_proxy_) wl_seat_destroy(seat_proxy_);
  if (registry_) wl_registry_destroy(registry_);
  if (own_display_ && display_) wl_display_disconnect(display_);
  keyboard_ = nullptr;
  seat_proxy_ = nullptr;
  registry_ = nullptr;
  display_ = nullptr;
  own_display_ = false;
  if (seat_) xkb_keymap_unref(seat_);
  seat_ = nullptr;
}

void SeatKeymap::on_seat(wl_registry* registry, std::uint32_t name, std::uint32_t version) {
  // The first seat announced is used and later ones are ignored.
  if (seat_proxy_) return;
  // Binding above the offered version is a protocol error: an offer of 3 binds 3, one of 9 binds
  // 5. The keyboard inherits this version.
  seat_proxy_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
  wl_seat_add_listener(seat_proxy_, &kSeatListener, this);
}

// Capabilities can change while attached. When the keyboard goes, its map goes too and `keymap()`
// returns the fallback; when one comes back, a new proxy receives its map.
void SeatKeymap::on_capabilities(std::uint32_t caps) {
  const bool has = caps & WL_SEAT_CAPABILITY_KEYBOARD;
  if (has && !keyboard_) {
    keyboard_ = wl_seat_get_keyboard(seat_proxy_);
    wl_keyboard_add_listener(keyboard_, &kKeyboardListener, this);
  } else if (!has && keyboard_) {
    wl_keyboard_destroy(keyboard_);
    keyboard_ = nullptr;
    if (seat_) xkb_keymap_unref(seat_);
    seat_ = nullptr;
  }
}

void SeatKeymap::take_keymap(std::uint32_t format, int fd, std::uint32_t size) {
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
    ::close(fd);
    return;
  }
  // The mapping outlives the descriptor, which can be closed at once.
  void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (text == MAP_FAILED) return;
  if (!context_) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  // The map ends with a NUL within `size`.
  xkb_keymap* map = context_ ? xkb_keymap_new_from_buffer(context_, static_cast<const char*>(text),
                                                          strnlen(static_cast<const char*>(text), size),
                                                          XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)
                             : nullptr;
  munmap(text, size);
  // A map that cannot be read or compiled leaves the previous one in use; the old map is released
  // only once its successor exists.
  if (!map) return;
  if (seat_) xkb_keymap_unref(seat_);
  seat_ = map;
}

std::optional<MappedKey> SeatKeymap::key_for(xkb_keysym_t sym, bool allow_shift) const {
  return find_key(keymap(), sym, active_, allow_shift);
}

// ---- the key session --------------------------------------------------------------

xkb_keysym_t keysym_of(Key key) {
  switch (key) {
    case Key::Control: return XKB_KEY_Control_L;
    case Key::Shift: return XKB_KEY_Shift_L;
    case Key::Insert: return XKB_KEY_Insert;
  }
  // `find_key` answers this with no key, so `press` and `release` report an error.
  return XKB_KEY_NoSymbol;
}

std::expected<void, std::string> KeycodeSession::press(Key key) {
  auto found = keymap_.key_for(keysym_of(key), false);
  if (!found) return std::unexpected(std::string("the keyboard map has no such key"));
  return down(found->code);
}

// The key is looked up again, so map and group must be as they were at the press.
// `ConnectionSynth` refreshes them before it makes the session.
std::expected<void, std::string> KeycodeSession::release(Key key) {
  auto found = keymap_.key_for(keysym_of(key), false);
  if (!found) return std::unexpected(std::string("the keyboard map has no such key"));
  return up(found->code);
}

std::expected<void, std::string> KeycodeSession::click(Key key) {
  if (auto r = press(key); !r) return r;
  return release(key);
}

std::expected<void, std::string> KeycodeSession::click_character(char32_t character) {
  const xkb_keysym_t sym = xkb_utf32_to_keysym(character);
  auto found = sym == XKB_KEY_NoSymbol ? std::nullopt : keymap_.key_for(sym);
  if (!found && sym != XKB_KEY_NoSymbol)
    if (auto made = make_key(sym)) {
      // The borrowed key is given back even when sending failed; the sending error is then the one
      // reported.
      auto sent = down(*made);
      if (sent) sent = up(*made);
      auto back = give_back_key();
      return sent ? back : sent;
    }
  if (!found)
    return std::unexpected(fmt::format("no key of the keyboard map types U+{:04X}", static_cast<std::uint32_t>(character)));
  std::optional<xkb_keycode_t> shift;
  // On a US map "A" sends 50 down (Shift), 38 down, 38 up, 50 up. If a step in between fails,
  // Shift stays in `held_` for `release_held` to let up.
  if (found->shifted) {
    auto key = keymap_.key_for(XKB_KEY_Shift_L, false);
    if (!key) return std::unexpected(std::string("the keyboard map has no Shift key"));
    shift = key->code;
    if (auto r = down(*shift); !r) return r;
  }
  if (auto r = down(found->code); !r) return r;
  if (auto r = up(found->code); !r) return r;
  if (shift) return up(*shift);
  return {};
}

void KeycodeSession::release_held() {
  // Last pressed, first released. Failures are ignored and the entry removed all the same, so the
  // loop ends even on a dead connection.
  while (!held_.empty()) {
    (void)send(held_.back(), false);
    held_.pop_back();
  }
}

std::expected<void, std::string> KeycodeSession::down(xkb_keycode_t code) {
  auto r = send(code, true);
  // Only a press that was sent is recorded.
  if (r) held_.push_back(code);
  return r;
}

std::expected<void, std::string> KeycodeSession::up(xkb_keycode_t code) {
  auto r = send(code, false);
  // Removed even when the send fails, and every copy of the code at once, so `release_held` does
  // not send it again.
  std::erase(held_, code);
  return r;
}

}  // namespace voxkite::platform::wayland
