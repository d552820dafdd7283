// The application context: VoxKite's fixed configuration (identity, the settings
// window "main", facility settings), its package information, the embedded page, the
// default window icon and the permission grant of the windows. Built once at start-up
// and handed to the shell; it never changes afterwards.
#pragma once

#include "shell/shell.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace voxkite {

inline constexpr std::string_view kProductName = "VoxKite";
inline constexpr std::string_view kIdentifier = "com.voxkite.app";
inline constexpr std::string_view kUrlScheme = "voxkite";

// The settings window, created hidden when the event loop is ready.
shell::WindowConfig main_window_config();

// {"deep-link": {"desktop": {"schemes": ["voxkite"]}}, "updater": {"endpoints": [...], "pubkey": ...}}
shell::Json facility_settings();

// The resolved grant: every shell command the five windows may call (110 keys, each
// with one entry naming the five labels) and the opener's URL scope.
shell::Authority window_grant();

shell::PackageInfo package_info();

// Serves page paths from the embedded page table (decompressed on each request).
shell::AssetResolver embedded_page_resolver();

// Assembles the context around the page's files.
shell::Context build_app_context(shell::AssetResolver page);

// "api.voxkite.app" of "https://api.voxkite.app/x": the host of an origin or URL.
std::string host_of(std::string_view url);

}  // namespace voxkite
