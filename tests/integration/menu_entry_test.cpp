// The desktop entries the program writes at its start: an installation's menu entry
// (the template its package carries, filled in with the folder it was unpacked into)
// and the sign-in link handler. Each is valid for desktop-file-validate, and each Exec
// starts the program as GLib (GNOME, gio), and xdg-open without a recognised desktop
// read it, whatever folder the user chose (blanks, non-ASCII letters, "%", shell
// marks); every entry naming the program asks KWin for its fake input and offers the
// tray's menu as desktop actions.
#include "shell/gtk/url_scheme.hpp"

#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace voxkite;
using namespace std::chrono_literals;

namespace {

// The registration's helpers (xdg-mime, update-desktop-database) run in the
// background with this process's folders: those of a folder of the test's own.
const test::TempDir kHome;
const bool kFoldersSet = [] {
  ::setenv("HOME", kHome.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (kHome / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (kHome / "data").c_str(), 1);
  return true;
}();

const std::filesystem::path kSource = [] {
  const char* data = std::getenv("VOXKITE_TEST_DATA");
  return data ? std::filesystem::path(data).parent_path().parent_path() : std::filesystem::path();
}();

struct Outcome {
  int code = -1;
  std::string out;
};

Outcome run(const std::string& command) {
  Outcome r;
  if (std::FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A group's key as GLib reads it (string escapes undone), or "".
std::string key_of(const std::string& entry, const std::string& group, const std::string& key) {
  GKeyFile* file = g_key_file_new();
  std::string value;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr))
    if (gchar* v = g_key_file_get_string(file, group.c_str(), key.c_str(), nullptr)) {
      value = v;
      g_free(v);
    }
  g_key_file_free(file);
  return value;
}

// The command line GLib's launcher makes of an Exec value, its field codes left out
// ("%%" is a "%").
std::vector<std::string> glib_argv(const std::string& exec) {
  std::string expanded;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '%' && i + 1 < exec.size()) {
      if (exec[++i] == '%') expanded += '%';
      continue;
    }
    expanded += exec[i];
  }
  std::vector<std::string> argv;
  gchar** parsed = nullptr;
  if (g_shell_parse_argv(expanded.c_str(), nullptr, &parsed, nullptr)) {
    for (gchar** a = parsed; *a; ++a) argv.emplace_back(*a);
    g_strfreev(parsed);
  }
  return argv;
}

// The command line xdg-open makes of the main group's raw Exec line in its generic
// mode: words split at blanks, nothing unquoted or unescaped, %u dropped here.
std::vector<std::string> xdg_open_argv(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  std::string line = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::vector<std::string> argv;
  for (std::size_t i = 0; i < line.size();) {
    const auto end = line.find_first_of(" \t", i);
    const std::string word = line.substr(i, end - i);
    if (!word.empty() && word != "%u") argv.push_back(word);
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return argv;
}

std::filesystem::path resolved(const std::string& path) {
  std::error_code ec;
  auto r = std::filesystem::canonical(path, ec);
  return ec ? std::filesystem::path() : r;
}

// Checks that an Exec value starts `program` with `args` for both readers, and that
// desktop-file-validate takes the entry.
void expect_exec_runs(const std::string& entry_file, const std::string& group, const std::filesystem::path& program,
                      const std::vector<std::string>& args) {
  const std::string entry = fs::read_file(entry_file).value_or("");
  const std::string exec = key_of(entry, group, "Exec");
  auto argv = glib_argv(exec);
  ASSERT_FALSE(argv.empty()) << group << ": " << exec;
  EXPECT_EQ(resolved(argv.front()), program) << group << ": " << exec;
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), args) << group << ": " << exec;
  if (group == "Desktop Entry") {
    auto words = xdg_open_argv(entry);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(resolved(words.front()), program) << "xdg-open reads " << entry;
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()), args) << "xdg-open reads " << entry;
  }
}

void expect_valid(const std::filesystem::path& entry) {
  const Outcome v = run("desktop-file-validate " + shell_quote(entry.string()));
  EXPECT_EQ(v.code, 0) << v.out << fs::read_file(entry).value_or("");
  EXPECT_EQ(v.out, "") << fs::read_file(entry).value_or("");
}

const std::string kTemplate = [] {
  return fs::read_file(kSource / "packaging" / "voxkite.desktop").value_or("");
}();

// An installation as its package leaves it: the template and the two programs.
std::filesystem::path install(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "share" / "applications");
  EXPECT_TRUE(fs::write_file_atomic(folder / shell::gtk::kMenuTemplate, kTemplate, 0644));
  for (const char* name : {"VoxKite", "VoxKite-main"})
    EXPECT_TRUE(fs::write_file_atomic(folder / name, "#!/bin/sh\n", 0755));
  return folder / "VoxKite-main";
}

shell::gtk::SchemeRegistration handler_of(const std::filesystem::path& program, const std::filesystem::path& apps) {
  return {{"voxkite"}, "VoxKite", program, apps};
}

struct Actions {
  std::string key;
  std::vector<std::tuple<std::string, std::string, std::string>> groups;  // id, name, Exec's arguments
};
Actions actions_of(const std::string& entry) {
  Actions a{key_of(entry, "Desktop Entry", "Actions"), {}};
  for (std::size_t at = 0; (at = entry.find("\n[Desktop Action ", at)) != std::string::npos; ++at) {
    const auto end = entry.find(']', at);
    const std::string id = entry.substr(at + 17, end - at - 17);
    auto argv = glib_argv(key_of(entry, "Desktop Action " + id, "Exec"));
    std::string args;
    for (std::size_t i = 1; i < argv.size(); ++i) args += (i > 1 ? " " : "") + argv[i];
    a.groups.emplace_back(id, key_of(entry, "Desktop Action " + id, "Name"), args);
  }
  return a;
}

const Actions kTrayMenu{"toggle-dictation;settings;check-for-updates;about;quit;",
                        {{"toggle-dictation", "Start or Stop Recording", "--toggle-dictation"},
                         {"settings", "Settings", "--show-settings"},
                         {"check-for-updates", "Check for Updates", "--check-for-updates"},
                         {"about", "About VoxKite", "--show-about"},
                         {"quit", "Quit", "--quit"}}};

bool operator==(const Actions& a, const Actions& b) { return a.key == b.key && a.groups == b.groups; }
std::ostream& operator<<(std::ostream& o, const Actions& a) {
  o << a.key;
  for (auto& [id, name, args] : a.groups) o << " [" << id << "|" << name << "|" << args << "]";
  return o;
}

// The folders a user may unpack into; the last ones need quoting in Exec.
const std::vector<std::string> kFolders = {
    "VoxKite",  "Vox Kite",          "100% Äpps/Vox Kite", "日本語 ünï",
    "a$HOME`b`", "q\"uote 'single'", "back\\slash;&|<>",   "[glob]*?~#(x)", "new\nline\ttab",
};

TEST(MenuEntry, EveryEntryStartsTheProgramFromAnyFolderForEveryLauncher) {
  ASSERT_FALSE(kTemplate.empty());
  for (const auto& name : kFolders) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const auto apps = dir / "data" / "applications";
    const auto folder = dir / "opt" / name;
    const auto program = install(folder);
    auto made = shell::gtk::register_menu_entry(program, apps);
    ASSERT_TRUE(made && *made) << (made ? "no entry" : made.error());
    EXPECT_EQ(**made, apps / "voxkite.desktop");
    auto handler = shell::gtk::register_schemes(handler_of(program, apps));
    ASSERT_TRUE(handler) << handler.error();

    expect_valid(**made);
    expect_valid(*handler);
    expect_exec_runs(**made, "Desktop Entry", folder / "VoxKite", {});
    expect_exec_runs(*handler, "Desktop Entry", program, {});
    for (auto& [id, action_name, args] : kTrayMenu.groups) {
      expect_exec_runs(**made, "Desktop Action " + id, folder / "VoxKite", {args});
      expect_exec_runs(*handler, "Desktop Action " + id, program, {args});
    }
    const std::string menu = fs::read_file(**made).value_or("");
    EXPECT_EQ(key_of(menu, "Desktop Entry", "Icon"), (folder / "share/icons/hicolor/256x256/apps/voxkite.png").string());
    // A folder every reader takes as it is is named as it is.
    if (name == "VoxKite") EXPECT_NE(menu.find("\nExec=" + (folder / "VoxKite").string() + "\n"), std::string::npos) << menu;
  }
}

TEST(MenuEntry, TheEntryIsWrittenAgainOnlyWhenTheFolderMoved) {
  test::TempDir dir;
  const auto apps = dir / "data" / "applications";
  const auto first = dir / "opt" / "Vox Kite";
  auto made = shell::gtk::register_menu_entry(install(first), apps);
  ASSERT_TRUE(made && *made);
  const auto inode = [&] {
    struct stat st {};
    ::stat((**made).c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  const auto written = std::filesystem::last_write_time(**made);
  ASSERT_TRUE(shell::gtk::register_menu_entry(first / "VoxKite-main", apps));
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(std::filesystem::last_write_time(**made), written);

  // Moved (to another folder that needs a link): the entry and its link follow.
  const auto moved = dir / "elsewhere 2";
  ASSERT_TRUE(shell::gtk::register_menu_entry(install(moved), apps));
  auto handler = shell::gtk::register_schemes(handler_of(moved / "VoxKite-main", apps));
  ASSERT_TRUE(handler);
  expect_exec_runs(**made, "Desktop Entry", moved / "VoxKite", {});
  expect_exec_runs(*handler, "Desktop Entry", moved / "VoxKite-main", {});

  // A build folder holds no template: no menu entry.
  test::TempDir other;
  auto none = shell::gtk::register_menu_entry(other / "build" / "VoxKite-main", other / "applications");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(other / "applications"));
}

// Where $XDG_DATA_HOME itself needs quoting there is no link every reader takes: the
// path is quoted, which GLib and desktop-file-validate read right.
TEST(MenuEntry, AQuotedPathWhereTheLinkFolderNeedsQuotingToo) {
  for (const std::string name : {"100% Äpps", "a \"b\" $c `d` \\e\nf%u"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const auto apps = dir / "my data %" / "applications";
    const auto folder = dir / name;
    const auto program = install(folder);
    auto made = shell::gtk::register_menu_entry(program, apps);
    auto handler = shell::gtk::register_schemes(handler_of(program, apps));
    ASSERT_TRUE(made && *made && handler);
    expect_valid(**made);
    expect_valid(*handler);
    const auto menu_argv = glib_argv(key_of(fs::read_file(**made).value_or(""), "Desktop Entry", "Exec"));
    const auto handler_argv = glib_argv(key_of(fs::read_file(*handler).value_or(""), "Desktop Entry", "Exec"));
    ASSERT_EQ(menu_argv.size(), 1u);
    ASSERT_EQ(handler_argv.size(), 1u);
    EXPECT_EQ(resolved(menu_argv.front()), folder / "VoxKite");
    EXPECT_EQ(resolved(handler_argv.front()), program);
  }
}

// KWin grants its fake input through any entry whose Exec names the program's file:
// each one we write asks for it, in an installation and in a build folder, and the
// separate entry earlier versions wrote for it is gone. Both entries offer the tray's
// menu; the menu entry names the windows' class for a dock, and in a build folder
// (no menu entry) the link handler does.
TEST(MenuEntry, EveryEntryNamingTheProgramAsksForFakeInputAndOffersTheTrayMenu) {
  test::TempDir dir;
  const auto apps = dir / "data" / "applications";
  std::filesystem::create_directories(apps);
  ASSERT_TRUE(fs::write_file_atomic(apps / shell::gtk::kOldGrantEntry, "[Desktop Entry]\nExec=/old/VoxKite-main\n", 0644));
  const auto program = install(dir / "opt" / "Vox Kite");
  auto menu = shell::gtk::register_menu_entry(program, apps);
  auto handler = shell::gtk::register_schemes(handler_of(program, apps));
  ASSERT_TRUE(menu && *menu && handler);
  EXPECT_FALSE(std::filesystem::exists(apps / shell::gtk::kOldGrantEntry));

  // Every entry in the folder whose Exec resolves to the program.
  int naming = 0;
  for (auto& e : std::filesystem::directory_iterator(apps)) {
    const std::string text = fs::read_file(e.path()).value_or("");
    auto argv = glib_argv(key_of(text, "Desktop Entry", "Exec"));
    if (argv.empty() || resolved(argv.front()) != program) continue;
    ++naming;
    EXPECT_EQ(key_of(text, "Desktop Entry", "X-KDE-Wayland-Interfaces"), "org_kde_kwin_fake_input") << e.path();
  }
  EXPECT_EQ(naming, 1);
  const std::string menu_text = fs::read_file(**menu).value_or(""), handler_text = fs::read_file(*handler).value_or("");
  EXPECT_EQ(key_of(menu_text, "Desktop Entry", "X-KDE-Wayland-Interfaces"), "org_kde_kwin_fake_input");
  EXPECT_EQ(actions_of(menu_text), kTrayMenu);
  EXPECT_EQ(actions_of(handler_text), kTrayMenu);
  EXPECT_EQ(key_of(menu_text, "Desktop Entry", "StartupWMClass"), "VoxKite.bin");
  EXPECT_EQ(key_of(handler_text, "Desktop Entry", "StartupWMClass"), "") << "one entry per window class";
  EXPECT_EQ(key_of(handler_text, "Desktop Entry", "MimeType"), "x-scheme-handler/voxkite;");

  // A build run: only the link handler, with the grant, the actions and the class.
  test::TempDir build;
  const auto build_apps = build / "applications";
  const auto built = build / "build dir" / "VoxKite-main";
  std::filesystem::create_directories(built.parent_path());
  ASSERT_TRUE(fs::write_file_atomic(built, "#!/bin/sh\n", 0755));
  auto r = handler_of(built, build_apps);
  r.window_class = "VoxKite";
  auto build_handler = shell::gtk::register_schemes(r);
  ASSERT_TRUE(build_handler);
  expect_valid(*build_handler);
  const std::string build_text = fs::read_file(*build_handler).value_or("");
  EXPECT_EQ(key_of(build_text, "Desktop Entry", "X-KDE-Wayland-Interfaces"), "org_kde_kwin_fake_input");
  EXPECT_EQ(key_of(build_text, "Desktop Entry", "StartupWMClass"), "VoxKite");
  EXPECT_EQ(actions_of(build_text), kTrayMenu);
  expect_exec_runs(*build_handler, "Desktop Entry", built, {});
}

// The real xdg-open with no desktop named hands a link to the handler's program, in a
// folder as it comes and in one with a blank, non-ASCII letters and a "%".
TEST(MenuEntry, XdgOpenInItsGenericModeStartsTheHandlerWithTheLink) {
  for (const std::string name : {"opt/VoxKite", "100% Äpps/Vox Kite"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const auto data = dir / "data", config = dir / "config";
    const auto folder = dir / name;
    const auto program = install(folder);
    const auto seen = dir / "seen";
    ASSERT_TRUE(fs::write_file_atomic(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen.string() + "'\n", 0755));
    const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + shell_quote((dir / "home").string()) +
                            " XDG_DATA_HOME=" + shell_quote(data.string()) + " XDG_CONFIG_HOME=" +
                            shell_quote(config.string()) + " XDG_DATA_DIRS=/usr/share DISPLAY=:97 ";
    // The helpers the registration starts in the background name it the default; here
    // the test does that itself, so as not to wait on them.
    ASSERT_TRUE(shell::gtk::register_schemes(handler_of(program, data / "applications")));
    ASSERT_EQ(run(env + "xdg-mime default voxkite-url-handler.desktop x-scheme-handler/voxkite").code, 0);
    const Outcome opened = run(env + "xdg-open 'voxkite://auth-callback?code=x'");
    EXPECT_EQ(opened.code, 0) << opened.out;
    EXPECT_EQ(fs::read_file(seen).value_or(""), "voxkite://auth-callback?code=x\n");
  }
}

}  // namespace
