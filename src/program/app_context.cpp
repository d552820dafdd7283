/*
 * Gathers the program's fixed settings into the one context object that the shell starts from.
 * build_app_context calls the smaller builders for the window, the plugin settings, the package
 * details and the command grant, and adds the icon. The page resolver comes from the caller, so
 * embedded_page_resolver is one possible source and not a built-in one. host_of stands apart from
 * this and only cuts text.
 */
#include "src/program/app_context.hpp"

#include "build_config.hpp"
#include "src/program/app_icons.hpp"

#include "src/program/page_assets.hpp"

namespace voxkite {

shell::WindowConfig main_window_config() {
  shell::WindowConfig w;
  // The grant in window_grant refers to this window by the same label, so the two must change
  // together.
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 880;
  w.height = 640;
  w.min_size = {{720, 520}};
  w.visible = false;
  w.focused = true;
  return w;
}

shell::Json facility_settings() {
  // Trailing slashes are dropped because the endpoint paths begin with one: "host//" becomes
  // "host" and then "host/v1/desktop/latest.json". The endpoints are joined as plain strings, not
  // formatted, so the double braces around target stay in the setting as written.
  std::string api(build::kApiOrigin);
  while (!api.empty() && api.back() == '/') api.pop_back();
  return shell::Json{
      {"deep-link", {{"desktop", {{"schemes", {std::string(kUrlScheme)}}}}}},
      {"updater",
       {{"endpoints", {api + "/v1/desktop/{{target}}/latest.json", api + "/v1/desktop/latest.json"}},
        {"pubkey", std::string(build::kUpdaterPubkey)}}}};
}

shell::Authority window_grant() {
  // The commands that the page's capability reaches (the default sets of the core
  // facilities, opener, dialog, updater, process and URL scheme, plus six window
  // permissions), by plugin.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kAllowed = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
               "version", "shell_version"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "destroy",
                  "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
                  "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                  "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                  "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                  "scene_identifier", "set_focus", "show", "start_dragging", "theme", "title"}},
  };
  // One entry is shared by all the commands, so adding a label here gives that window the whole
  // table. A window whose label is missing is not named in any grant built here.
  const shell::GrantEntry entry{{"main", "overlay", "preview", "toast", "update-dialog"}};
  shell::Authority a;
  // Builds keys of the form "plugin:window|show" from the plugin name and the command name.
  for (const auto& [plugin, commands] : kAllowed)
    for (auto command : commands) a.allowed["plugin:" + std::string(plugin) + "|" + std::string(command)] = {entry};
  // The scope is stored under the plugin's name and not under a single command. It lists URL
  // patterns for four schemes: mailto, tel, http and https.
  a.global_scopes["opener"].allowed = {shell::Json{{"url", "mailto:*"}}, shell::Json{{"url", "tel:*"}},
                                       shell::Json{{"url", "http://*"}}, shell::Json{{"url", "https://*"}}};
  return a;
}

shell::PackageInfo package_info() {
  return {.name = std::string(kProductName),
          .version = std::string(build::kVersion),
          .authors = "you",
          .description = "VoxKite dictation app",
          .package_name = "voxkite"};
}

// The returned function captures nothing, so it can be kept and called for as long as needed. An
// unknown path and a failed decompression both come back as error text, never as an empty page.
// The decompressed bytes are moved into the result, and nothing is cached between calls.
shell::AssetResolver embedded_page_resolver() {
  return [](std::string_view path) -> std::expected<shell::PageAsset, std::string> {
    const PageEntry* entry = find_page_entry(embedded_page_table(), path);
    if (!entry) return std::unexpected("no page file " + std::string(path));
    auto bytes = decompress_page_entry(*entry);
    if (!bytes) return std::unexpected(bytes.error());
    return shell::PageAsset{std::string(entry->content_type), std::move(*bytes)};
  };
}

shell::Context build_app_context(shell::AssetResolver page) {
  shell::Context c;
  c.product_name = std::string(kProductName);
  c.identifier = std::string(kIdentifier);
  c.package = package_info();
  // Only the main window is configured here, although the grant also names four others.
  c.windows = {main_window_config()};
  c.plugins = facility_settings();
  c.assets = std::move(page);
  // The icon bytes are copied, so the context holds its own.
  auto icon = app_icon_png();
  c.window_icon_png.assign(icon.begin(), icon.end());
  c.authority = window_grant();
  return c;
}

std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  auto end = url.find_first_of("/?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  // Searched only after the path and query are cut off, so an @ in those cannot be taken for the
  // end of the user part. The last @ counts, in case the user part holds one itself.
  auto at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

}  // namespace voxkite
