// Key strokes through KWin's fake input, on a connection of our own.
//
// KWin offers the interface only to a program whose desktop file (in the
// applications folder of XDG_DATA_DIRS or XDG_DATA_HOME, its Exec naming the
// program's executable) lists it in X-KDE-Wayland-Interfaces; to any other it is
// not there at all. The keys are evdev codes that KWin reads with its own keyboard
// map, the user's layouts and the active one among them: the key for a character is
// looked up in the map KWin gives this connection's seat keyboard, in the layout KDE
// names active at that moment, and KWin works out the modifier state itself.
#include "platform/wayland_roads.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "fake-input-client.h"
#include "platform/paths.hpp"
#include "platform/wayland/xkb_keymap.hpp"

#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace voxkite::platform {
namespace {

// The version that has keyboard keys.
constexpr std::uint32_t kKeysSince = 4;

constexpr char kNotOffered[] =
    "KWin does not offer its fake input to VoxKite (its desktop file must list org_kde_kwin_fake_input in "
    "X-KDE-Wayland-Interfaces)";

// KWin looks at the desktop files again at most every 1.5 s, when a client meets a
// guarded interface, and keeps its answer for that connection: an entry written just
// before (the program's first start writes its own) is not read yet, and a connection
// made once KWin has looked again gets the grant. An entry asking for the interface
// is given this long from its writing (a loaded machine's KWin looks late); an older
// one KWin has read, and its refusal stands.
constexpr auto kEntryReadWithin = std::chrono::seconds(4);
constexpr auto kAskAgainEvery = std::chrono::milliseconds(200);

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
    display_ = wl_display_connect(nullptr);
    if (!display_) return std::unexpected(std::string("cannot connect to the Wayland compositor"));
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, &globals_);
    if (wl_display_roundtrip(display_) < 0) return fail("the Wayland compositor did not answer");
    if (!globals_.fake)
      return fail(kNotOffered);
    org_kde_kwin_fake_input_authenticate(globals_.fake, "VoxKite", "Paste dictated text into the focused application");
    if (wl_display_roundtrip(display_) < 0) return fail("KWin refused its fake input");
    if (auto r = keymap_.attach(display_); !r) return fail(r.error());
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

  void refresh() { keymap_.refresh(); }
  const wayland::SeatKeymap& keymap() const { return keymap_; }

 private:
  std::expected<void, std::string> fail(std::string message) {
    disconnect();
    return std::unexpected(std::move(message));
  }
  void disconnect() {
    keymap_.detach();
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
  wayland::SeatKeymap keymap_{wayland::kde_active_layout};
};

// When the newest desktop entry that asks for the fake input was written, if one
// was written less than kEntryReadWithin ago. Only the user's applications folder can
// hold one written moments before (the program writes its own entries there); the
// system's folders are not searched.
std::optional<std::filesystem::file_time_type> entry_written_lately() {
  auto home = system_paths()->data_home();
  if (!home) return std::nullopt;
  const auto now = std::filesystem::file_time_type::clock::now();
  std::optional<std::filesystem::file_time_type> newest;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(*home / "applications",
                                                   std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".desktop") continue;
    std::error_code stat_ec;
    const auto written = it->last_write_time(stat_ec);
    if (stat_ec || now - written > kEntryReadWithin || (newest && written <= *newest)) continue;
    const auto text = fs::read_file(it->path());
    if (text && text->find("X-KDE-Wayland-Interfaces=") != std::string::npos &&
        text->find("org_kde_kwin_fake_input") != std::string::npos)
      newest = written;
  }
  return newest;
}

}  // namespace

std::expected<std::shared_ptr<KeySynth>, std::string> kwin_fake_input_synth() {
  auto synth = wayland::start_connection_synth<Connection>("fake input");
  if (synth || synth.error() != kNotOffered) return synth;
  const auto written = entry_written_lately();
  if (!written) return synth;
  const auto started = std::chrono::steady_clock::now();
  while (!synth && synth.error() == kNotOffered &&
         std::filesystem::file_time_type::clock::now() - *written < kEntryReadWithin) {
    std::this_thread::sleep_for(kAskAgainEvery);
    synth = wayland::start_connection_synth<Connection>("fake input");
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (synth)
    log::out("[voxkite] paste_keys: KWin granted its fake input {} ms after refusing it (it had not read the desktop "
             "entry written moments before)", waited.count());
  return synth;
}

}  // namespace voxkite::platform
