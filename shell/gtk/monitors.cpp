#include "shell/gtk/monitors.hpp"

namespace voxkite::shell::gtk {

Monitor monitor_of(GdkMonitor* mon) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(mon, &r);
  int scale = gdk_monitor_get_scale_factor(mon);
  Monitor m;
  const char* model = gdk_monitor_get_model(mon);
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
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  return monitor_of(m);
}

std::optional<Monitor> monitor_from_point(Position p) {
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
  int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
  return Position{double(x * scale), double(y * scale)};
}

}  // namespace voxkite::shell::gtk
