// Session detection from the environment, and the real probes behind it.
#include "platform/session.hpp"

#include "base/threads.hpp"
#include "platform/x11/x11_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace voxkite::platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME").
bool desktop_has(std::string_view desktop, std::string_view name) {
  std::string d = lower(desktop);
  std::size_t start = 0;
  while (start <= d.size()) {
    std::size_t end = d.find(':', start);
    if (end == std::string::npos) end = d.size();
    if (std::string_view(d).substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

Compositor family(const SessionProbe& p, const std::string& desktop) {
  auto set = [&](std::string_view name) {
    auto v = p.env(name);
    return v && !v->empty();
  };
  // A compositor's own socket variable names it more surely than the desktop name,
  // which a user may have set by hand for a theme.
  if (set("HYPRLAND_INSTANCE_SIGNATURE")) return Compositor::Hyprland;
  if (set("SWAYSOCK")) return Compositor::Wlroots;
  if (set("KDE_FULL_SESSION") || desktop_has(desktop, "kde")) return Compositor::KWin;
  if (desktop_has(desktop, "gnome") || desktop_has(desktop, "gnome-classic")) return Compositor::Mutter;
  if (desktop_has(desktop, "hyprland")) return Compositor::Hyprland;
  for (std::string_view wlr : {"sway", "river", "wayfire", "labwc", "dwl", "wlroots"})
    if (desktop_has(desktop, wlr)) return Compositor::Wlroots;
  return Compositor::Other;
}

// Runs `probe` on a thread of its own and waits at most `limit`: a server that accepts
// a connection and then never answers must not hold the start. A probe that overruns
// is left to end by itself and counts as a display that does not open.
bool bounded(std::function<bool()> probe, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> result;
  };
  auto shared = std::make_shared<Shared>();
  auto started = threads::spawn_detached("voxkite-probe", [shared, probe = std::move(probe)] {
    bool r = probe();
    std::lock_guard lock(shared->mutex);
    shared->result = r;
    shared->cv.notify_all();
  });
  if (!started) return false;
  std::unique_lock lock(shared->mutex);
  shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); });
  return shared->result.value_or(false);
}

constexpr auto kProbeLimit = std::chrono::milliseconds(5000);

bool x_opens(const std::string& name) {
  return bounded([name] { return x11::display_opens(name); }, kProbeLimit);
}

bool wayland_opens(const std::string& name) {
  std::string path = name;
  if (path.empty() || path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    path = std::string(runtime) + "/" + name;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && errno == EAGAIN) {  // a full backlog: wait for room, bounded
    pollfd p{fd, POLLOUT, 0};
    ok = poll(&p, 1, 2000) == 1 && (p.revents & POLLOUT);
  }
  close(fd);
  return ok;
}

}  // namespace

Session detect_session(const SessionProbe& p) {
  Session s;
  auto get = [&](std::string_view name) { return p.env(name).value_or(std::string()); };
  s.desktop = get("XDG_CURRENT_DESKTOP");
  const std::string type = lower(get("XDG_SESSION_TYPE"));
  const std::string wayland = get("WAYLAND_DISPLAY");
  const std::string x = get("DISPLAY");

  const bool wayland_up = !wayland.empty() && p.wayland_display_opens(wayland);
  // A DISPLAY of ":" or one naming a server that is gone is no X display.
  s.x_display = !x.empty() && p.x_display_opens(x);
  if (s.x_display) s.x_display_name = x;
  if (wayland_up) s.wayland_display_name = wayland;

  // A Wayland compositor that answers makes a Wayland session; an X server seen
  // beside it is XWayland, unless the session says it is X11 (an X11 desktop that
  // also runs a nested compositor).
  if (wayland_up && !(type == "x11" && s.x_display))
    s.server = DisplayServer::Wayland;
  else if (s.x_display)
    s.server = DisplayServer::X11;
  else
    s.server = DisplayServer::None;
  if (s.server == DisplayServer::Wayland) s.compositor = family(p, s.desktop);
  return s;
}

SessionProbe system_session_probe() {
  return SessionProbe{.env =
                          [](std::string_view name) -> std::optional<std::string> {
                            const char* v = std::getenv(std::string(name).c_str());
                            if (!v) return std::nullopt;
                            return std::string(v);
                          },
                      .x_display_opens = x_opens,
                      .wayland_display_opens = wayland_opens};
}

const Session& system_session() {
  static const Session session = detect_session(system_session_probe());
  return session;
}

std::string_view compositor_name(Compositor c) {
  switch (c) {
    case Compositor::None: return "";
    case Compositor::Mutter: return "GNOME/mutter";
    case Compositor::KWin: return "KDE/KWin";
    case Compositor::Wlroots: return "wlroots/sway";
    case Compositor::Hyprland: return "Hyprland";
    case Compositor::Other: return "other";
  }
  return "other";
}

std::string session_label(const Session& s) {
  switch (s.server) {
    case DisplayServer::None: return "no display";
    case DisplayServer::X11: return "X11";
    case DisplayServer::Wayland:
      return "Wayland (" + std::string(compositor_name(s.compositor)) + ") " +
             (s.x_display ? "with XWayland" : "without XWayland");
  }
  return "no display";
}

}  // namespace voxkite::platform
