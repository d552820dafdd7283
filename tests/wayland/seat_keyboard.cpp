// voxkite-seat-keyboard: keeps one virtual keyboard with a full keymap (US, or the
// layouts VOXKITE_SEAT_KEYBOARD_LAYOUT and _VARIANT name, as xkb's rules write them) on the
// compositor's seat (zwp_virtual_keyboard_v1) until the compositor goes away or the
// process is stopped. A headless seat has no keyboard, and without one no window gets
// the keyboard focus; XWayland takes its keymap from the seat's keyboard, so the
// keymap must hold every key and modifier a test presses. Prints "ready" once the
// compositor has the keymap; exits 1 with a sentence when it cannot be made.
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

wl_seat* seat = nullptr;
zwp_virtual_keyboard_manager_v1* manager = nullptr;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat)
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
    manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

int fail(const char* what) {
  std::fprintf(stderr, "voxkite-seat-keyboard: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return fail("cannot connect to the Wayland display");
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, nullptr);
  wl_display_roundtrip(display);
  if (!seat) return fail("the compositor has no seat");
  if (!manager) return fail("the compositor offers no virtual keyboard");

  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  // The user's layouts where the session names them (a real keyboard's, which sway
  // would give it from its input configuration; a virtual keyboard keeps its own).
  const char* layout = std::getenv("VOXKITE_SEAT_KEYBOARD_LAYOUT");
  const char* variant = std::getenv("VOXKITE_SEAT_KEYBOARD_VARIANT");
  xkb_rule_names names{.rules = "evdev", .model = "pc105", .layout = layout && *layout ? layout : "us",
                       .variant = layout && *layout && variant ? variant : "", .options = ""};
  xkb_keymap* keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  if (!keymap) return fail("cannot compile the keymap");
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  const size_t size = std::strlen(text) + 1;
  int fd = memfd_create("voxkite-keymap", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size)) return fail("cannot hold the keymap");

  zwp_virtual_keyboard_v1* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  if (wl_display_roundtrip(display) < 0) return fail("the compositor refused the keyboard");
  close(fd);
  std::free(text);
  std::printf("ready\n");
  std::fflush(stdout);
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
