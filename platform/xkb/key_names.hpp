// The program's key names as keysyms, the one vocabulary of every key road: UI Events
// code values and virtual-key codes to keysyms and back, and a keysym's own name (the
// name the GlobalShortcuts portal, GNOME's settings and sway's bindings take). Keysyms
// are the same numbers in X11 and in xkbcommon, so the X11 road shares these too; none
// of it needs an X connection.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace voxkite::platform::xkb {

// XKB_KEY_NoSymbol (0) when the name or code has no keysym here.
xkb_keysym_t keysym_for_code(std::string_view code);
xkb_keysym_t keysym_for_vk(std::uint8_t vk);
// 0 for a keysym without a virtual-key code.
std::uint8_t vk_for_keysym(xkb_keysym_t sym);

// The keysym's name ("a", "space", "Escape", "Alt_R"); empty for NoSymbol, and
// xkbcommon's "0x…" form (which it reads back) for a keysym without a name.
std::string keysym_name(xkb_keysym_t sym);

// The name of the key ("AD03") that types `sym` on a US PC keyboard, at its first level
// or else its second; empty when none does. The place a shortcut's character keeps
// on a layout that lacks it: where the key roads look for it then.
std::string us_key_name(xkb_keysym_t sym);

}  // namespace voxkite::platform::xkb
