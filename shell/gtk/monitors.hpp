// The monitors of the default display and the pointer on it, in physical pixels
// (logical position and size times the monitor's scale).
//
// Threads: main thread.
#pragma once

#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <vector>

namespace voxkite::shell::gtk {

Monitor monitor_of(GdkMonitor* monitor);
std::vector<Monitor> available_monitors();
// The primary monitor, else the first; none without a display or monitor.
std::optional<Monitor> primary_monitor();
std::optional<Monitor> monitor_from_point(Position physical);
std::optional<Position> cursor_position();

}  // namespace voxkite::shell::gtk
