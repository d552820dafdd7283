#include "shell/gtk/url_scheme.hpp"

#include "base/fs.hpp"
#include "base/threads.hpp"
#include "platform/paths.hpp"

#include <glib.h>

namespace voxkite::shell::gtk {

namespace {

// Exec= quoting of freedesktop.org desktop entries: the path in double quotes with
// '"', '`', '$' and '\' escaped, then '\' doubled once more for the string level; a
// '%' is doubled, as it would otherwise start a field code.
std::string quote_exec(const std::string& path) {
  std::string q = "\"";
  for (char c : path) {
    if (c == '\\') {
      q += "\\\\\\\\";  // arg level "\\", each doubled at the string level
      continue;
    }
    if (c == '%') {
      q += "%%";
      continue;
    }
    if (c == '\n' || c == '\t' || c == '\r') {  // a line holds them escaped
      q += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') q += "\\\\";
    q += c;
  }
  q += "\"";
  return q;
}

// A desktop entry's string value: '\' and the control characters a line cannot hold
// are escaped.
std::string escape_string(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A path every reader of Exec takes as one word, as it is: letters, digits, a few
// marks that are no shell syntax, and non-ASCII letters (valid UTF-8).
bool plain_path(const std::string& path) {
  if (path.empty() || !g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) return false;
  for (unsigned char c : path)
    if (c < 0x80 && !g_ascii_isalnum(c) && std::string_view("/._+,:@=-").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

// Points `link` at `target` (a new link renamed over the old), unless it already does.
std::expected<void, std::string> ensure_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::error_code ec;
  if (std::filesystem::read_symlink(link, ec) == target && !ec) return {};
  std::filesystem::create_directories(link.parent_path(), ec);
  if (ec) return std::unexpected("cannot make " + link.parent_path().string() + ": " + ec.message());
  const auto temp = link.parent_path() / ("." + link.filename().string() + ".new");
  std::filesystem::remove(temp, ec);
  std::filesystem::create_symlink(target, temp, ec);
  if (ec) return std::unexpected("cannot make the link " + temp.string() + ": " + ec.message());
  std::filesystem::rename(temp, link, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::unexpected("cannot make the link " + link.string());
  }
  return {};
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

std::string exec_naming(const std::filesystem::path& program, std::string_view args,
                        const std::filesystem::path& data_home) {
  const std::string tail = args.empty() ? std::string() : " " + std::string(args);
  if (plain_path(program.string())) return program.string() + tail;
  const auto link = data_home / kLinkFolder / program.filename();
  if (plain_path(link.string()) && ensure_link(link, program)) return link.string() + tail;
  return quote_exec(program.string()) + tail;
}

std::string scheme_desktop_file_name(const SchemeRegistration& r) {
  return (r.schemes.empty() ? std::string("app") : r.schemes.front()) + "-url-handler.desktop";
}

namespace {

// The action groups and the main group's key naming them, for a program named by `exec`.
std::string actions_key() {
  std::string ids;
  for (const auto& a : kDesktopActions) ids += std::string(a.id) + ";";
  return "Actions=" + ids + "\n";
}
std::string action_groups(const std::string& exec) {
  std::string out;
  for (const auto& a : kDesktopActions)
    out += "\n[Desktop Action " + std::string(a.id) + "]\nName=" + std::string(a.name) + "\nExec=" + exec + " " +
           std::string(a.args) + "\n";
  return out;
}

}  // namespace

std::string scheme_desktop_entry(const SchemeRegistration& r, const std::string& exec) {
  std::string mime;
  for (auto& s : r.schemes) mime += "x-scheme-handler/" + s + ";";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + r.product_name + "\n"
         "Exec=" + exec + " %u\n"
         "Terminal=false\n" +
         std::string(r.listed ? "" : "NoDisplay=true\n") +
         "MimeType=" + mime + "\n" +
         (r.window_class.empty() ? std::string() : "StartupWMClass=" + r.window_class + "\n") +
         "X-KDE-Wayland-Interfaces=" + std::string(kWaylandInterfaces) + "\n" + actions_key() + action_groups(exec);
}

std::string menu_entry_from_template(std::string_view text, const std::filesystem::path& folder,
                                     const std::filesystem::path& data_home) {
  std::string out;
  bool in_entry = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with('[')) in_entry = line == "[Desktop Entry]";
    // Every group's Exec names a file of the folder (the actions start the launcher too).
    if (line.starts_with("Exec=") && line.size() > 5 && line[5] != '/') {
      const std::string value = line.substr(5);
      const auto space = value.find(' ');
      line = "Exec=" + exec_naming(folder / value.substr(0, space),
                                   space == std::string::npos ? std::string_view() : std::string_view(value).substr(space + 1),
                                   data_home);
    } else if (in_entry && line.starts_with("Icon=") && !line.substr(5).empty() && line[5] != '/') {
      line = "Icon=" + escape_string((folder / line.substr(5)).string());
    }
    out += line + "\n";
  }
  return out;
}

namespace {

// Written when missing or different; the desktop reads it on the user's behalf, so it
// holds nothing private.
std::expected<void, std::string> write_entry(const std::filesystem::path& entry, const std::string& bytes) {
  if (fs::read_file(entry).value_or("") == bytes) return {};
  return fs::write_file_atomic(entry, bytes, 0644);
}

bool is_installation(const std::filesystem::path& executable) {
  std::error_code ec;
  return std::filesystem::is_regular_file(executable.parent_path() / kMenuTemplate, ec);
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> register_menu_entry(
    const std::filesystem::path& executable, const std::filesystem::path& applications_dir) {
  const auto folder = executable.parent_path();
  const auto template_file = folder / kMenuTemplate;
  if (!is_installation(executable)) return std::optional<std::filesystem::path>{};
  auto text = fs::read_file(template_file);
  if (!text) return std::unexpected(text.error());
  const auto entry = applications_dir / template_file.filename();
  if (auto w = write_entry(entry, menu_entry_from_template(*text, folder, applications_dir.parent_path())); !w)
    return std::unexpected(w.error());
  std::error_code ec;
  std::filesystem::remove(applications_dir / kOldGrantEntry, ec);
  return std::optional<std::filesystem::path>{entry};
}

std::expected<std::filesystem::path, std::string> register_schemes(const SchemeRegistration& given) {
  if (given.schemes.empty()) return std::unexpected(std::string("no URL scheme is configured"));
  SchemeRegistration r = given;
  // In an installation a dock matches the windows with the menu entry (one entry per
  // class); a build run has none, so the application grid and the dock find the program
  // and its actions through this one.
  if (is_installation(r.executable)) {
    r.window_class.clear();
    r.listed = false;
  } else {
    if (const char* name = g_get_prgname(); r.window_class.empty() && name) r.window_class = name;
    r.listed = true;
  }
  auto file = r.applications_dir / scheme_desktop_file_name(r);
  const auto exec = exec_naming(r.executable, {}, r.applications_dir.parent_path());
  if (auto w = write_entry(file, scheme_desktop_entry(r, exec)); !w) return std::unexpected(w.error());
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
