// Per-user registration of URL schemes on a freedesktop desktop: a desktop entry in
// $XDG_DATA_HOME/applications that claims x-scheme-handler/<scheme> and starts this
// executable with the URL; xdg-mime and update-desktop-database are run when they
// are installed (neither is required).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace voxkite::shell::gtk {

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

// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::expected<std::filesystem::path, std::string> user_data_home();

}  // namespace voxkite::shell::gtk
