// The monitors of the default display and the pointer on it, in physical pixels
// (logical position and size times the monitor's scale).
//
// Threads: main thread.
#pragma once

#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <vector>

namespace voxkite::shell::gtk {

Monitor monitor_of(GdkMonitor* monitor);
std::vector<Monitor> available_monitors();
// The primary monitor, else the first; none without a display or monitor.
std::optional<Monitor> primary_monitor();
std::optional<Monitor> monitor_from_point(Position physical);
std::optional<Position> cursor_position();
// Runs `changed` whenever the default display's monitors change (added, removed,
// moved, resized, rescaled). False without a display.
bool watch_monitors(std::function<void()> changed);

}  // namespace voxkite::shell::gtk
