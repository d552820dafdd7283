// Key strokes through KWin's fake input, on a connection of our own.
//
// KWin offers the interface only to a program whose desktop file (in the
// applications folder of XDG_DATA_DIRS or XDG_DATA_HOME, its Exec naming the
// program's executable) lists it in X-KDE-Wayland-Interfaces; to any other it is
// not there at all. The keys are evdev codes of KWin's own keyboard map, which is
// the user's: the key for a character is looked up in the desktop's default map, and
// KWin works out the modifier state itself.
#include "platform/wayland_roads.hpp"

#include "fake-input-client.h"
#include "platform/wayland/xkb_keymap.hpp"

#include <wayland-client.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace voxkite::platform {
namespace {

// The version that has keyboard keys.
constexpr std::uint32_t kKeysSince = 4;

struct Globals {
  org_kde_kwin_fake_input* fake = nullptr;
  std::uint32_t version = 0;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  if (!g->fake && std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= kKeysSince) {
    g->version = kKeysSince;
    g->fake = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, kKeysSince));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

class Connection {
 public:
  ~Connection() { disconnect(); }

  std::expected<void, std::string> connect() {
    if (display_ && wl_display_get_error(display_) == 0) return {};
    disconnect();
    if (auto r = keymap_.compile(); !r) return r;
    display_ = wl_display_connect(nullptr);
    if (!display_) return std::unexpected(std::string("cannot connect to the Wayland compositor"));
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, &globals_);
    if (wl_display_roundtrip(display_) < 0) return fail("the Wayland compositor did not answer");
    if (!globals_.fake)
      return fail("KWin does not offer its fake input to VoxKite (its desktop file must list org_kde_kwin_fake_input "
                  "in X-KDE-Wayland-Interfaces)");
    org_kde_kwin_fake_input_authenticate(globals_.fake, "VoxKite", "Paste dictated text into the focused application");
    if (wl_display_roundtrip(display_) < 0) return fail("KWin refused its fake input");
    return {};
  }

  std::expected<void, std::string> key(xkb_keycode_t code, bool down) {
    org_kde_kwin_fake_input_keyboard_key(globals_.fake, code - 8,
                                         down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (wl_display_flush(display_) < 0 || wl_display_get_error(display_) != 0)
      return std::unexpected(std::string("the connection to the Wayland compositor was lost"));
    wl_display_dispatch_pending(display_);
    return {};
  }

  const wayland::DefaultKeymap& keymap() const { return keymap_; }

 private:
  std::expected<void, std::string> fail(std::string message) {
    disconnect();
    return std::unexpected(std::move(message));
  }
  void disconnect() {
    if (globals_.fake) org_kde_kwin_fake_input_destroy(globals_.fake);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    globals_ = {};
    registry_ = nullptr;
    display_ = nullptr;
  }

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  Globals globals_;
  wayland::DefaultKeymap keymap_;
};

}  // namespace

std::expected<std::shared_ptr<KeySynth>, std::string> kwin_fake_input_synth() {
  return wayland::start_connection_synth<Connection>("fake input");
}

}  // namespace voxkite::platform
