#include "app/desktop_report.hpp"

namespace voxkite::app {
namespace {

// Quoted when a shell would split it.
std::string shell_word(std::string program) {
  if (program.find_first_of(" \t'\"\\$") == std::string::npos) return program;
  std::string quoted = "'";
  for (char ch : program) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

}  // namespace

// Where the tray's menu is when no tray host shows the icon: the desktop entry's
// actions where the desktop shows them, and the program's commands everywhere.
json::ordered_json tray_menu_row(const platform::Session& s, std::string program) {
  program = shell_word(std::move(program));
  std::string note, remedy;
  switch (s.compositor) {
    case platform::Compositor::Mutter:
      note = "GNOME shows no tray icons, so VoxKite has no icon in the top bar.";
      // The items as the menu names them; GNOME adds a Quit of its own at the end, which
      // only closes the windows.
      remedy = "Its menu is on VoxKite's icon in the dash and in Show Applications: right-click it for Start or "
               "Stop Recording, Settings, Check for Updates, About VoxKite and Quit (the first Quit: GNOME's own "
               "at the end only closes the windows). To end VoxKite from a terminal: `" +
               program + " --quit`";
      break;
    case platform::Compositor::KWin:
      note = "No panel on this desktop shows tray icons, so VoxKite has no icon there.";
      remedy = "Its menu is on VoxKite's entry in the application launcher: right-click it for Start or Stop "
               "Recording, Settings, Check for Updates, About VoxKite and Quit. To end VoxKite from a terminal: `" +
               program + " --quit`";
      break;
    default:
      // No launcher shows the entry's actions here: every item of the menu, as the
      // menu names it, is a command of its own.
      note = "No bar on this desktop shows tray icons, so VoxKite has no icon to open its menu from.";
      remedy = "Each item of its menu is a command to run or to bind to a key. Start or Stop Recording: `" + program +
               " --toggle-dictation` Settings: `" + program + " --show-settings` Check for Updates: `" + program +
               " --check-for-updates` About VoxKite: `" + program + " --show-about` Quit: `" + program + " --quit`";
      break;
  }
  return {{"facility", "tray_menu"}, {"road", "desktop entry actions"}, {"state", "limited"},
          {"note", note},            {"remedy", remedy}};
}

void with_gnome_toggle_shortcut(json::ordered_json& report) {
  if (!report.is_object() || !report.contains("facilities") || !report["facilities"].is_array()) return;
  for (auto& row : report["facilities"]) {
    if (!row.is_object()) continue;
    const std::string facility = row.value("facility", std::string());
    const std::string state = row.value("state", std::string());
    if (state != "limited" && state != "absent") continue;
    if (facility == "shortcuts") {
      row["state"] = "limited";
      row["note"] = std::string("Toggle recording works in every app through the GNOME shortcut VoxKite added; ") +
                    (state == "absent" ? "the other shortcut keys do nothing here."
                                       : "the other shortcut keys work only while you type in an older (X11) app.");
      row["remedy"] =
          "To change its key: in Settings, Keyboard, View and Customize Shortcuts, Custom Shortcuts, edit "
          "\"VoxKite: start or stop dictation\".";
    } else if (facility == "push_to_talk") {
      row["remedy"] =
          "This desktop's shortcuts run a command when a key goes down, never when it comes up, so a held key cannot "
          "be followed. Press your Toggle recording key once to start and once to stop instead: the GNOME shortcut "
          "VoxKite added runs it in every app.";
    }
  }
}

}  // namespace voxkite::app
