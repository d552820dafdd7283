// The URL-scheme facility: the schemes the program claims and the URLs it was
// handed, and their per-user registration on a freedesktop desktop: a desktop entry
// in $XDG_DATA_HOME/applications that claims x-scheme-handler/<scheme> and starts
// this executable with the URL; xdg-mime and update-desktop-database are run when
// they are installed (neither is required). Also an installation's menu entry.
//
// Threads: main thread.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace voxkite::shell::gtk {

// The schemes from the facility's settings ({"desktop": {"schemes": [...]}}) and the
// URLs of the launch or hand-over that brought the latest ones.
class DeepLinks {
 public:
  // Reads the schemes and keeps the URLs among this launch's arguments.
  void start(const nlohmann::ordered_json& settings, const std::vector<std::string>& launch_args);
  const std::vector<std::string>& schemes() const { return schemes_; }
  // The arguments that are URLs of our schemes, in their order. When there are any,
  // they become the current URLs.
  std::vector<std::string> take(const std::vector<std::string>& args);
  const std::vector<std::string>& current() const { return current_; }

 private:
  std::vector<std::string> urls_in(const std::vector<std::string>& args) const;

  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
};

struct SchemeRegistration {
  std::vector<std::string> schemes;
  std::string product_name;
  std::filesystem::path executable;
  std::filesystem::path applications_dir;  // $XDG_DATA_HOME/applications
  // The windows' class (X11 WM_CLASS, Wayland app id), which a dock matches with an
  // entry's StartupWMClass; empty: the program's name as GTK gives it to its windows.
  std::string window_class = {};
  // Shown in the desktop's menu and application grid: a build run has no menu entry of
  // its own, so this one is where the desktop offers its actions (the tray's menu).
  bool listed = false;
};

// Every entry we write names a program as a desktop launcher and xdg-open run it.
// xdg-open without a recognised desktop (sway, most window managers) splits Exec at
// blanks, takes the first word as the command without removing quotes and expands
// no escapes or %%; so a program whose path holds no character that needs quoting is
// named as it is, and any other through a link of that kind, kept in kLinkFolder
// under $XDG_DATA_HOME (a folder of its own: the program's data folder is moved
// from older names at start). Only where that folder's own path needs quoting is the path
// quoted (right for every launcher but xdg-open's generic mode).
inline constexpr std::string_view kLinkFolder = "voxkite-launchers";
// The Exec value naming `program` (followed by `args`, already Exec text: "%u"),
// making or mending the link when one is needed. `data_home` is $XDG_DATA_HOME.
std::string exec_naming(const std::filesystem::path& program, std::string_view args,
                        const std::filesystem::path& data_home);

// The program's desktop actions (the tray's menu, for desktops without a tray): id,
// name and the program's arguments. Every entry naming the program offers them.
struct DesktopAction {
  std::string_view id, name, args;
};
inline constexpr DesktopAction kDesktopActions[] = {
    {"toggle-dictation", "Start or Stop Recording", "--toggle-dictation"},
    {"settings", "Settings", "--show-settings"},
    {"check-for-updates", "Check for Updates", "--check-for-updates"},
    {"about", "About VoxKite", "--show-about"},
    {"quit", "Quit", "--quit"},
};
// KWin grants a Wayland interface (its fake input: the paste keys) to a program
// through a desktop entry whose Exec names the program's own file, and takes any such
// entry: every entry we write that names the program asks for it.
inline constexpr std::string_view kWaylandInterfaces = "org_kde_kwin_fake_input";

// The link handler's file name: "<first scheme>-url-handler.desktop".
std::string scheme_desktop_file_name(const SchemeRegistration& r);
// The link handler's bytes, `exec` being exec_naming's value for the program (no args).
std::string scheme_desktop_entry(const SchemeRegistration& r, const std::string& exec);
// Writes the entry (atomically, when missing or different) and runs the helpers in
// the background. In an installation (its folder holds kMenuTemplate) the menu entry
// is the one a dock matches with the windows; in a build folder this one is.
std::expected<std::filesystem::path, std::string> register_schemes(const SchemeRegistration& r);

// An installation's menu entry. A release package carries a desktop entry template
// at kMenuTemplate inside its folder, whose Exec= and Icon= name files in that folder
// (in every group: the actions too); the entry written to `applications_dir` (under
// the template's file name) names them as exec_naming does. Written when missing or
// different (the first start, or a start after the folder moved). None when the
// program's folder holds no template (a build folder): nothing is registered then.
inline constexpr std::string_view kMenuTemplate = "share/applications/voxkite.desktop";
// What earlier versions wrote beside the menu entry to ask KWin for its fake input;
// the link handler asks for it now, and this one is removed.
inline constexpr std::string_view kOldGrantEntry = "voxkite-wayland-interfaces.desktop";
std::string menu_entry_from_template(std::string_view text, const std::filesystem::path& folder,
                                     const std::filesystem::path& data_home);
std::expected<std::optional<std::filesystem::path>, std::string> register_menu_entry(
    const std::filesystem::path& executable, const std::filesystem::path& applications_dir);

// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::expected<std::filesystem::path, std::string> user_data_home();

}  // namespace voxkite::shell::gtk
