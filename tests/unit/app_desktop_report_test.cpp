// link: voxkite_app
// The rows the settings page's "On this desktop" adds to the roads' report: where the
// tray's menu is without a tray host (every item reachable on every desktop), and the
// key rows once GNOME's own shortcut runs the toggle.
#include "app/desktop_report.hpp"
#include "src/dictation/desktop_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace voxkite;
using platform::Compositor;
namespace dc = voxkite::desktop_commands;

namespace {

platform::Session wayland(Compositor c) {
  return {.server = platform::DisplayServer::Wayland, .compositor = c, .x_display = true};
}

// The tray's menu, item by item: the toggle, then the items the tray runs by name.
std::vector<dc::DesktopCommand> menu_commands() {
  std::vector<dc::DesktopCommand> out{dc::DesktopCommand::ToggleDictation};
  for (auto c : {dc::DesktopCommand::PushToTalkPress, dc::DesktopCommand::PushToTalkRelease,
                 dc::DesktopCommand::PolishSelection, dc::DesktopCommand::ShowSettings,
                 dc::DesktopCommand::CheckForUpdates, dc::DesktopCommand::ShowAbout, dc::DesktopCommand::Quit})
    if (!dc::tray_item(c).empty()) out.push_back(c);
  return out;
}

TEST(TrayMenuRow, EveryItemOfTheMenuIsReachableOnEveryDesktop) {
  const std::string program = "/opt/Vox Kite/VoxKite";
  const std::string quoted = "'/opt/Vox Kite/VoxKite'";
  const std::vector<std::string> named = {"Start or Stop Recording", "Settings", "Check for Updates", "About VoxKite",
                                          "Quit"};
  struct Case {
    Compositor compositor;
    bool entry_actions;  // the desktop's launcher shows the entry's actions
  };
  for (const Case& c : {Case{Compositor::Mutter, true}, Case{Compositor::KWin, true},
                        Case{Compositor::Wlroots, false}, Case{Compositor::Hyprland, false},
                        Case{Compositor::Other, false}}) {
    SCOPED_TRACE(std::string(platform::compositor_name(c.compositor)));
    const auto row = app::tray_menu_row(wayland(c.compositor), program);
    EXPECT_EQ(row.value("facility", std::string()), "tray_menu");
    EXPECT_EQ(row.value("state", std::string()), "limited");
    EXPECT_FALSE(row.value("note", std::string()).empty());
    const std::string remedy = row.value("remedy", std::string());
    for (const auto& name : named) EXPECT_NE(remedy.find(name), std::string::npos) << name << "\n" << remedy;
    // A command stands whole between backticks (the page's block to copy), quoted for a shell.
    EXPECT_NE(remedy.find("`" + quoted + " --quit`"), std::string::npos) << remedy;
    if (!c.entry_actions) {
      for (auto command : menu_commands())
        EXPECT_NE(remedy.find("`" + quoted + " " + std::string(dc::flag(command)) + "`"), std::string::npos)
            << dc::flag(command) << "\n" << remedy;
    }
  }
}

json::ordered_json row(const std::string& facility, const std::string& road, const std::string& state,
                       const std::string& note, const std::string& remedy) {
  return {{"facility", facility}, {"road", road}, {"state", state}, {"note", note}, {"remedy", remedy}};
}

TEST(GnomeToggleShortcut, TheKeyRowsSayWhatIsLeftOnceGnomeRunsTheToggle) {
  const std::string add = "In Settings, Keyboard, View and Customize Shortcuts, Custom Shortcuts, add a shortcut with "
                          "this command: `VoxKite --toggle-dictation`";
  struct Case {
    std::string shortcuts_state;
    std::string others;  // what the note says of the other keys
  };
  for (const Case& c : {Case{"limited", "only while you type in an older (X11) app"},
                        Case{"absent", "do nothing here"}}) {
    SCOPED_TRACE(c.shortcuts_state);
    const auto paste = row("paste_keys", "desktop portal remote desktop", "limited",
                           "The desktop does not keep its consent: it asks again at each start of VoxKite.", "");
    const auto clipboard = row("clipboard", "X11 clipboard", "works", "", "");
    json::ordered_json report = {
        {"desktop", "GNOME"},
        {"facilities",
         {row("shortcuts", "X11 key grab", c.shortcuts_state, "The shortcut keys work only while you type in an older (X11) app.",
              add),
          row("push_to_talk", "X11 XInput2 hook", "limited",
              "Holding the Push to Talk key works only while you type in an older (X11) app; in most apps it does nothing.",
              "Bind a key to this command and press it once to start and once to stop: `VoxKite --toggle-dictation`"),
          paste, clipboard}}};
    app::with_gnome_toggle_shortcut(report);
    const auto& rows = report["facilities"];
    ASSERT_EQ(rows.size(), 4u);
    const auto& keys = rows[0];
    EXPECT_EQ(keys.value("state", std::string()), "limited");
    const std::string note = keys.value("note", std::string());
    EXPECT_NE(note.find("Toggle recording works in every app"), std::string::npos) << note;
    EXPECT_NE(note.find(c.others), std::string::npos) << note;
    // Nothing asks for the shortcut that is there now; the remedy says where it is.
    for (const auto& r : {keys, rows[1]}) {
      const std::string remedy = r.value("remedy", std::string());
      EXPECT_EQ(remedy.find("add a shortcut"), std::string::npos) << remedy;
      EXPECT_EQ(remedy.find("Bind a key"), std::string::npos) << remedy;
      EXPECT_EQ(remedy.find('`'), std::string::npos) << remedy;
    }
    EXPECT_NE(keys.value("remedy", std::string()).find("Custom Shortcuts"), std::string::npos);
    // Holding a key is still not followed: the row stays, and says so.
    EXPECT_EQ(rows[1].value("note", std::string()),
              "Holding the Push to Talk key works only while you type in an older (X11) app; in most apps it does nothing.");
    EXPECT_NE(rows[1].value("remedy", std::string()).find("Toggle recording key"), std::string::npos);
    EXPECT_EQ(rows[2], paste);
    EXPECT_EQ(rows[3], clipboard);
  }
}

}  // namespace
