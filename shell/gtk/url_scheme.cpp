#include "shell/gtk/url_scheme.hpp"

#include "base/fs.hpp"
#include "base/threads.hpp"
#include "platform/paths.hpp"

#include <glib.h>

namespace voxkite::shell::gtk {

namespace {

// Exec= quoting of freedesktop.org desktop entries: the path in double quotes with
// '"', '`', '$' and '\' escaped; then '\' doubled once more for the string level.
std::string quote_exec(const std::string& path) {
  std::string q = "\"";
  for (char c : path) {
    if (c == '\\') {
      q += "\\\\\\\\";  // arg level "\\", each doubled at the string level
      continue;
    }
    if (c == '"' || c == '`' || c == '$') q += "\\\\";
    q += c;
  }
  q += "\"";
  return q;
}

void run_in_background(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (g_spawn_async(nullptr, raw.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                             G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &pid, &error)) {
    g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  } else if (error) {
    g_error_free(error);
  }
}

bool on_path(const char* program) {
  gchar* found = g_find_program_in_path(program);
  bool ok = found != nullptr;
  g_free(found);
  return ok;
}

}  // namespace

void DeepLinks::start(const nlohmann::ordered_json& settings, const std::vector<std::string>& launch_args) {
  if (settings.is_object()) {
    auto desktop = settings.find("desktop");
    if (desktop != settings.end() && desktop->is_object()) {
      auto schemes = desktop->find("schemes");
      if (schemes != desktop->end() && schemes->is_array())
        for (auto& s : *schemes)
          if (s.is_string()) schemes_.push_back(s.get<std::string>());
    }
  }
  current_ = urls_in(launch_args);
}

std::vector<std::string> DeepLinks::take(const std::vector<std::string>& args) {
  auto urls = urls_in(args);
  if (!urls.empty()) current_ = urls;
  return urls;
}

std::vector<std::string> DeepLinks::urls_in(const std::vector<std::string>& args) const {
  std::vector<std::string> urls;
  for (auto& a : args)
    for (auto& s : schemes_)
      if (a.starts_with(s + ":")) {
        urls.push_back(a);
        break;
      }
  return urls;
}

std::expected<std::filesystem::path, std::string> user_data_home() { return platform::system_paths()->data_home(); }

std::string scheme_desktop_file_name(const SchemeRegistration& r) {
  return (r.schemes.empty() ? std::string("app") : r.schemes.front()) + "-url-handler.desktop";
}

std::string scheme_desktop_entry(const SchemeRegistration& r) {
  std::string mime;
  for (auto& s : r.schemes) mime += "x-scheme-handler/" + s + ";";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + r.product_name + "\n"
         "Exec=" + quote_exec(r.executable.string()) + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + mime + "\n";
}

std::string menu_entry_from_template(std::string_view text, const std::filesystem::path& folder) {
  std::string out;
  bool in_entry = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with('[')) in_entry = line == "[Desktop Entry]";
    // Only the main group's keys: an action group's Exec is left as it is.
    if (in_entry && line.starts_with("Exec=")) {
      const std::string value = line.substr(5);
      const auto space = value.find(' ');
      line = "Exec=" + quote_exec((folder / value.substr(0, space)).string()) +
             (space == std::string::npos ? "" : value.substr(space));
    } else if (in_entry && line.starts_with("Icon=") && !line.substr(5).empty() && line[5] != '/') {
      line = "Icon=" + (folder / line.substr(5)).string();
    }
    out += line + "\n";
  }
  return out;
}

std::optional<std::string> grant_entry_from_template(std::string_view text, const std::filesystem::path& executable) {
  constexpr std::string_view kKey = "X-KDE-Wayland-Interfaces=";
  bool in_entry = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with('[')) in_entry = line == "[Desktop Entry]";
    if (in_entry && line.starts_with(kKey) && line.size() > kKey.size())
      return "[Desktop Entry]\nType=Application\nName=VoxKite\nExec=" + quote_exec(executable.string()) +
             "\nNoDisplay=true\n" + std::string(line) + "\n";
  }
  return std::nullopt;
}

namespace {

// Written when missing or different; the desktop reads it on the user's behalf, so it
// holds nothing private.
std::expected<void, std::string> write_entry(const std::filesystem::path& entry, const std::string& bytes) {
  if (fs::read_file(entry).value_or("") == bytes) return {};
  return fs::write_file_atomic(entry, bytes, 0644);
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> register_menu_entry(
    const std::filesystem::path& executable, const std::filesystem::path& applications_dir) {
  const auto folder = executable.parent_path();
  const auto template_file = folder / kMenuTemplate;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(template_file, ec)) return std::optional<std::filesystem::path>{};
  auto text = fs::read_file(template_file);
  if (!text) return std::unexpected(text.error());
  const auto entry = applications_dir / template_file.filename();
  if (auto w = write_entry(entry, menu_entry_from_template(*text, folder)); !w) return std::unexpected(w.error());
  if (auto grant = grant_entry_from_template(*text, executable))
    if (auto w = write_entry(applications_dir / kGrantEntry, *grant); !w) return std::unexpected(w.error());
  return std::optional<std::filesystem::path>{entry};
}

std::expected<std::filesystem::path, std::string> register_schemes(const SchemeRegistration& r) {
  if (r.schemes.empty()) return std::unexpected(std::string("no URL scheme is configured"));
  auto file = r.applications_dir / scheme_desktop_file_name(r);
  // A desktop entry is read by the desktop on the user's behalf; it holds nothing private.
  if (auto w = fs::write_file_atomic(file, scheme_desktop_entry(r), 0644); !w) return std::unexpected(w.error());
  // The desktop's helpers learn of the entry on a thread of their own: looking them up
  // and starting them costs the start-up tens of milliseconds, and nothing waits for
  // them (they run to their end in the background either way).
  std::vector<std::vector<std::string>> helpers;
  helpers.push_back({"update-desktop-database", r.applications_dir.string()});
  for (auto& s : r.schemes) helpers.push_back({"xdg-mime", "default", scheme_desktop_file_name(r), "x-scheme-handler/" + s});
  auto started = threads::spawn_detached("voxkite-url-scheme", [helpers = std::move(helpers)] {
    for (const auto& argv : helpers)
      if (on_path(argv.front().c_str())) run_in_background(argv);
  });
  if (!started) return std::unexpected("cannot start the desktop's helpers: " + started.error());
  return file;
}

}  // namespace voxkite::shell::gtk
