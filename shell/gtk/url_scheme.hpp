// The URL-scheme facility: the schemes the program claims and the URLs it was
// handed, and their per-user registration on a freedesktop desktop: a desktop entry
// in $XDG_DATA_HOME/applications that claims x-scheme-handler/<scheme> and starts
// this executable with the URL; xdg-mime and update-desktop-database are run when
// they are installed (neither is required).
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
};

// The desktop entry's file name: "<first scheme>-url-handler.desktop".
std::string scheme_desktop_file_name(const SchemeRegistration& r);
// The desktop entry's bytes.
std::string scheme_desktop_entry(const SchemeRegistration& r);
// Writes the entry (atomically) and runs the helpers in the background.
std::expected<std::filesystem::path, std::string> register_schemes(const SchemeRegistration& r);

// An installation's menu entry. A release package carries a desktop entry template
// at kMenuTemplate inside its folder, whose Exec= and Icon= name files in that folder;
// the entry written to `applications_dir` (under the template's file name) names them
// by their full paths. Written when missing or different (the first start, or a start
// after the folder moved). None when the program's folder holds no template (a build
// folder): nothing is registered then.
//
// KWin grants a Wayland interface (its fake input) to a program through a desktop
// entry whose Exec is that program's own file; the menu entry's Exec is the launcher,
// which becomes another file. So where the template asks for interfaces
// (X-KDE-Wayland-Interfaces), a hidden entry naming `executable` asks for them too
// (kGrantEntry beside the menu entry), written by the same rule.
inline constexpr std::string_view kMenuTemplate = "share/applications/voxkite.desktop";
inline constexpr std::string_view kGrantEntry = "voxkite-wayland-interfaces.desktop";
std::string menu_entry_from_template(std::string_view text, const std::filesystem::path& folder);
// None when the template asks for no interfaces.
std::optional<std::string> grant_entry_from_template(std::string_view text, const std::filesystem::path& executable);
std::expected<std::optional<std::filesystem::path>, std::string> register_menu_entry(
    const std::filesystem::path& executable, const std::filesystem::path& applications_dir);

// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::expected<std::filesystem::path, std::string> user_data_home();

}  // namespace voxkite::shell::gtk
