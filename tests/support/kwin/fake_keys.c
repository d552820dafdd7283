/* Keys into KWin through its fake-input protocol, for tests: each argument is
 * "down:CODE", "up:CODE" (Linux input key codes, e.g. 67 for F9), "move:X,Y" (the
 * pointer to that point of the screen), "press:BUTTON", "release:BUTTON" (Linux input
 * button codes, 272 for the left one) or "sleep:MS".
 * KWin offers the protocol only to a client its desktop file grants it to
 * (X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input). Exits 2 when not offered. */
#include "fake-input-client-protocol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

static struct org_kde_kwin_fake_input* fake;

static void global(void* data, struct wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
  (void)data;
  if (strcmp(iface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
    fake = wl_registry_bind(r, name, &org_kde_kwin_fake_input_interface, 4);
}
static void global_remove(void* data, struct wl_registry* r, uint32_t name) { (void)data, (void)r, (void)name; }
static const struct wl_registry_listener listener = {global, global_remove};

int main(int argc, char** argv) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "fake-keys: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, NULL);
  wl_display_roundtrip(display);
  if (!fake) {
    fprintf(stderr, "fake-keys: org_kde_kwin_fake_input not offered\n");
    return 2;
  }
  org_kde_kwin_fake_input_authenticate(fake, "voxkite tests", "test keys");
  for (int i = 1; i < argc; ++i) {
    unsigned value = 0;
    double x = 0, y = 0;
    if (sscanf(argv[i], "down:%u", &value) == 1)
      org_kde_kwin_fake_input_keyboard_key(fake, value, 1);
    else if (sscanf(argv[i], "up:%u", &value) == 1)
      org_kde_kwin_fake_input_keyboard_key(fake, value, 0);
    else if (sscanf(argv[i], "move:%lf,%lf", &x, &y) == 2)
      org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_double(x), wl_fixed_from_double(y));
    else if (sscanf(argv[i], "press:%u", &value) == 1)
      org_kde_kwin_fake_input_button(fake, value, 1);
    else if (sscanf(argv[i], "release:%u", &value) == 1)
      org_kde_kwin_fake_input_button(fake, value, 0);
    else if (sscanf(argv[i], "sleep:%u", &value) == 1) {
      wl_display_roundtrip(display);
      struct timespec ts = {value / 1000, (long)(value % 1000) * 1000000L};
      nanosleep(&ts, NULL);
    } else {
      fprintf(stderr, "fake-keys: unknown step %s\n", argv[i]);
      return 1;
    }
  }
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
