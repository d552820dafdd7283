/*
 * Reads monitors and the pointer from GDK, which works in logical pixels, and multiplies by the
 * monitor's integer scale so that callers see physical ones. The lookups read GDK afresh on each
 * call and keep nothing. Change notices are the exception: the listener list and the display being
 * watched live in function statics for the rest of the process.
 */
#include "shell/gtk/monitors.hpp"

namespace voxkite::shell::gtk {

// At scale 2 a monitor at logical (1920, 0) sized 1920x1080 becomes position (3840, 0) and size
// 3840x2160.
Monitor monitor_of(GdkMonitor* mon) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(mon, &r);
  int scale = gdk_monitor_get_scale_factor(mon);
  Monitor m;
  const char* model = gdk_monitor_get_model(mon);
  // GDK may know no model, and a std::string must not be assigned null.
  m.name = model ? model : "";
  m.x = r.x * scale;
  m.y = r.y * scale;
  m.width = static_cast<std::uint32_t>(r.width * scale);
  m.height = static_cast<std::uint32_t>(r.height * scale);
  m.scale_factor = scale;
  return m;
}

std::vector<Monitor> available_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_of(gdk_display_get_monitor(d, i)));
  return out;
}

std::optional<Monitor> primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // GDK reports no primary monitor where the desktop names none, as on Wayland.
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  return monitor_of(m);
}

std::optional<Monitor> monitor_from_point(Position p) {
  // Right and bottom edges are exclusive: with monitors at x 0 and 1920, each 1920 wide, the point
  // x = 1920 belongs to the second. Adding in double keeps the unsigned width from wrapping a
  // negative origin: -1920 + 1920 gives 0.
  for (auto& m : available_monitors())
    if (p.x >= m.x && p.y >= m.y && p.x < m.x + double(m.width) && p.y < m.y + double(m.height)) return m;
  return std::nullopt;
}

std::optional<Position> cursor_position() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
  // The pointer is scaled by the monitor it is on; a point on no monitor keeps its logical values.
  int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
  return Position{double(x * scale), double(y * scale)};
}

namespace {

// Who asked to hear of monitor changes (main thread only), and the display the
// signals are connected on.
std::vector<std::function<void()>>& monitor_listeners() {
  static std::vector<std::function<void()>> listeners;
  return listeners;
}

void tell_monitor_listeners() {
  // A listener may add another: call a copy.
  auto listeners = monitor_listeners();
  // A listener added during this round is first called at the next change.
  for (auto& l : listeners) l();
}

void on_monitor_property(GObject*, GParamSpec*, gpointer) { tell_monitor_listeners(); }

// A monitor's own changes (geometry, scale) come on the monitor, not the display.
void follow_monitor(GdkMonitor* monitor) {
  g_signal_connect(monitor, "notify::geometry", G_CALLBACK(on_monitor_property), nullptr);
  g_signal_connect(monitor, "notify::scale-factor", G_CALLBACK(on_monitor_property), nullptr);
}

}  // namespace

bool watch_monitors(std::function<void()> changed) {
  static GdkDisplay* connected = nullptr;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return false;
  // Signals are connected once per display, however many listeners register; connecting again
  // would run every listener twice for one change.
  if (connected != d) {
    connected = d;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) follow_monitor(gdk_display_get_monitor(d, i));
    g_signal_connect(d, "monitor-added", G_CALLBACK(+[](GdkDisplay*, GdkMonitor* m, gpointer) {
                       // A new monitor needs its own handlers, or later moves and rescales of it
                       // would go unnoticed.
                       follow_monitor(m);
                       tell_monitor_listeners();
                     }),
                     nullptr);
    g_signal_connect(d, "monitor-removed", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer) { tell_monitor_listeners(); }),
                     nullptr);
    // The screen's own signal covers a change of the whole layout at once.
    g_signal_connect(gdk_display_get_default_screen(d), "monitors-changed",
                     G_CALLBACK(+[](GdkScreen*, gpointer) { tell_monitor_listeners(); }), nullptr);
  }
  // Listeners are never removed, so whatever `changed` captures must stay valid until the process
  // ends. One change can raise several signals, so it must also tolerate repeated calls.
  monitor_listeners().push_back(std::move(changed));
  return true;
}

}  // namespace voxkite::shell::gtk
