// The desktop session the program runs in: X11 or Wayland, which compositor family a
// Wayland session has, and whether an X display (XWayland there) takes clients.
//
// Detection reads the environment (XDG_SESSION_TYPE, WAYLAND_DISPLAY, DISPLAY,
// XDG_CURRENT_DESKTOP, SWAYSOCK, HYPRLAND_INSTANCE_SIGNATURE, KDE_FULL_SESSION) and
// asks whether the displays really open: a DISPLAY that names no server (":" under a
// Wayland session without XWayland) counts as no X display at all.
//
// Threads: `detect_session` is pure apart from what its probe does; `system_session`
// detects once (the first call opens and closes an X connection) and may be called
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::platform {

enum class DisplayServer : std::uint8_t {
  None,  // neither an X display nor a Wayland compositor answers
  X11,
  Wayland,
};

// The compositor family of a Wayland session (None on X11).
enum class Compositor : std::uint8_t { None, Mutter, KWin, Wlroots, Hyprland, Other };

struct Session {
  DisplayServer server = DisplayServer::None;
  Compositor compositor = Compositor::None;
  // An X display takes clients: the X11 session's own, or XWayland on Wayland.
  bool x_display = false;
  std::string x_display_name;        // DISPLAY, when it opens
  std::string wayland_display_name;  // WAYLAND_DISPLAY, when a compositor listens there
  std::string desktop;               // XDG_CURRENT_DESKTOP as given (may be empty)

  bool wayland() const { return server == DisplayServer::Wayland; }
  bool xwayland() const { return wayland() && x_display; }
  bool operator==(const Session&) const = default;
};

// What detection looks at; tests give their own.
struct SessionProbe {
  std::function<std::optional<std::string>(std::string_view name)> env;
  // True when an X client can connect to `display` (a DISPLAY value).
  std::function<bool(const std::string& display)> x_display_opens;
  // True when a compositor listens on `display` (a WAYLAND_DISPLAY value: a name in
  // XDG_RUNTIME_DIR or an absolute path).
  std::function<bool(const std::string& display)> wayland_display_opens;
};

Session detect_session(const SessionProbe& probe);

// The process's environment and displays, detected on the first call.
const Session& system_session();
// The probe `system_session` uses (the real environment and connections).
SessionProbe system_session_probe();

// "GNOME/mutter", "KDE/KWin", "wlroots/sway", "Hyprland", "other" ("" for None).
std::string_view compositor_name(Compositor c);
// One phrase for a log line or the page: "X11", "Wayland (KDE/KWin) with XWayland",
// "Wayland (wlroots/sway) without XWayland", "no display".
std::string session_label(const Session& s);

}  // namespace voxkite::platform
