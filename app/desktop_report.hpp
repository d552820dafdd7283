// What the settings page's "On this desktop" section says beyond the roads' own
// report (platform/session_facilities.hpp): where the tray's menu is when no tray host
// shows the icon, and what the key rows say once GNOME's own shortcut runs the toggle.
// Rows are the report's objects: facility, road, state, note, remedy (commands
// between backticks, which the page shows as blocks to copy).
#pragma once

#include "base/json.hpp"
#include "platform/session.hpp"

#include <string>

namespace voxkite::app {

// The "tray_menu" row for a session without a tray host; `program` is the launcher
// the commands name (quoted here when a shell would split it).
json::ordered_json tray_menu_row(const platform::Session& s, std::string program);

// GNOME before 48 has no shortcut portal: once the custom shortcut VoxKite added runs
// the toggle command, Toggle recording works in every app, and the shortcut and
// push-to-talk rows say what is left instead of asking for that shortcut.
void with_gnome_toggle_shortcut(json::ordered_json& report);

}  // namespace voxkite::app
