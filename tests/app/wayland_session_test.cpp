// The built program on Wayland desktops (headless compositors): it names the session
// in its start-up line, shows its settings window, takes the desktop's commands
// (its recording starts), and stays up without a crash. One test per session below;
// a screenshot of the screen is kept (VOXKITE_SCREENSHOT_DIR, else the test's folder)
// for a person to look at, where the session has a way to take one.
// compositor: mutter --display=:
// compositor: sway --no-xwayland
// compositor: sway
// compositor: kwin
// compositor: mutter
#include "tests/support/app_session.hpp"
#include "base/json.hpp"
#include "tests/support/x_windows.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace voxkite::test;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The session the program should see here.
std::string expected_session() {
  const std::string kind = env("VOXKITE_COMPOSITOR");
  const std::string display = env("DISPLAY");
  const bool x = !display.empty() && display != ":";
  const std::string family = kind == "sway" ? "wlroots/sway" : kind == "kwin" ? "KDE/KWin" : "GNOME/mutter";
  return "[voxkite] session: Wayland (" + family + ") " + (x ? "with XWayland" : "without XWayland") + ";";
}

bool x_display_opens() {
  const std::string display = env("DISPLAY");
  return !display.empty() && display != ":" && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}

// The settings window on screen, asked of the compositor where it answers (sway) or
// of the X display the program's windows are on.
bool settings_window_shown() {
  if (!env("SWAYSOCK").empty()) return output_of("swaymsg -t get_tree").find("\"name\": \"VoxKite\"") != std::string::npos;
  if (x_display_opens()) return XWindows().visible("VoxKite", 700);
  return false;
}

bool can_see_windows() { return !env("SWAYSOCK").empty() || x_display_opens(); }

// The window that has the keyboard focus on sway: its name and width.
std::optional<std::pair<std::string, int>> sway_focused() {
  auto tree = voxkite::json::parse_value(output_of("swaymsg -t get_tree"));
  if (!tree) return std::nullopt;
  std::optional<std::pair<std::string, int>> found;
  std::function<void(const voxkite::json::ordered_json&)> walk = [&](const voxkite::json::ordered_json& n) {
    if (!n.is_object() || found) return;
    if (n.value("focused", false) && n.value("type", std::string()) != "workspace")
      found = std::pair{n.value("name", std::string()), n.contains("rect") ? n["rect"].value("width", 0) : 0};
    for (const char* key : {"nodes", "floating_nodes"})
      if (n.contains(key))
        for (const auto& c : n[key]) walk(c);
  };
  walk(*tree);
  return found;
}

// The program's small windows on the X display (the capsule and the toast are titled
// "VoxKite" and narrower than 400 px): x, y, width, height of each one shown.
std::vector<std::array<int, 4>> small_windows() {
  std::vector<std::array<int, 4>> out;
  for (const auto& id : XWindows().find("VoxKite")) {
    std::array<int, 4> g{};
    std::istringstream lines(output_of("xdotool getwindowgeometry --shell " + id));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int v = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g[0] = v;
      if (key == "Y") g[1] = v;
      if (key == "WIDTH") g[2] = v;
      if (key == "HEIGHT") g[3] = v;
    }
    if (g[2] > 0 && g[2] < 400) out.push_back(g);
  }
  return out;
}

int run_command(const UserAccount& account, const std::string& flag) {
  std::string line;
  for (const auto& e : account.environment()) line += "'" + e + "' ";
  return std::system(("env -i " + line + "'" + account.executable().string() + "' " + flag + " >/dev/null 2>&1").c_str());
}

}  // namespace

TEST(WaylandSession, TheProgramStartsShowsItsSettingsTakesCommandsAndStaysUp) {
  ASSERT_FALSE(env("VOXKITE_COMPOSITOR").empty()) << "runs inside scripts/compositor";
  UserAccount account;
  ASSERT_FALSE(account.problem()) << *account.problem();
  ProgramRun program(account);
  ASSERT_TRUE(program.wait_log("[voxkite] session: ", 60s)) << program.log();
  EXPECT_TRUE(program.logged(expected_session())) << expected_session() << "\n" << program.log();

  if (can_see_windows()) {
    EXPECT_TRUE(pump_until([] { return settings_window_shown(); }, 60s)) << "no settings window\n" << program.log();
  } else {
    // Plain mutter offers no other client a view of its windows: the program's own
    // word that the tray (which shows the settings window) was made stands for it.
    EXPECT_FALSE(program.logged("tray init failed")) << program.log();
  }

  // The desktop's commands reach it: a toggle starts a recording as the key does.
  ASSERT_TRUE(program.wait_log("[zerin] mic warm-up complete", 60s)) << program.log();
  // sway with XWayland: the small windows (the idle capsule is up by now) take no
  // keyboard focus, which stays with the settings window the user types in.
  const bool sway_x = !env("SWAYSOCK").empty() && x_display_opens();
  if (sway_x) {
    auto focused = sway_focused();
    ASSERT_TRUE(focused) << output_of("swaymsg -t get_tree");
    EXPECT_EQ(focused->first, "VoxKite");
    EXPECT_GE(focused->second, 700) << "the settings window, not a small one";
  }
  EXPECT_EQ(run_command(account, "--toggle-dictation"), 0);
  EXPECT_TRUE(program.wait_log("(hotkey press).", 20s)) << program.log();
  if (sway_x) {
    // During the recording the capsule stands at the bottom edge, centred, and the
    // focus has not moved.
    std::vector<std::array<int, 4>> shown;
    EXPECT_TRUE(pump_until([&] {
      shown = small_windows();
      return !shown.empty();
    }, 10s));
    for (const auto& [x, y, w, h] : shown) {
      EXPECT_GE(y + h, 720 - 80) << x << "," << y << " " << w << "x" << h;
      EXPECT_NEAR(x + w / 2, 640, 40) << x << "," << y << " " << w << "x" << h;
    }
    auto focused = sway_focused();
    EXPECT_TRUE(focused && focused->second >= 700) << (focused ? focused->first : "nothing focused");
    std::string dir = env("VOXKITE_SCREENSHOT_DIR");
    if (dir.empty()) dir = account.dir.path().string();
    (void)std::system(("grim '" + dir + "/wayland-sway-xwayland-recording.png' 2>/dev/null").c_str());
    std::printf("screenshot: %s/wayland-sway-xwayland-recording.png\n", dir.c_str());
  }
  EXPECT_EQ(run_command(account, "--toggle-dictation"), 0);
  EXPECT_TRUE(program.wait_log_count("[voxkite] desktop command --toggle-dictation", 2, 20s)) << program.log();

  // Stays up for half a minute.
  const auto until = std::chrono::steady_clock::now() + 30s;
  (void)pump_until([&] { return !program.running() || std::chrono::steady_clock::now() >= until; }, 40s);
  EXPECT_TRUE(program.running()) << "the program ended\n" << program.log();

  // A screenshot of the session, its page drawn by now, for a person to look at.
  std::string dir = env("VOXKITE_SCREENSHOT_DIR");
  if (dir.empty()) dir = account.dir.path().string();
  const std::string shot = dir + "/wayland-" + env("VOXKITE_COMPOSITOR") + (x_display_opens() ? "-xwayland" : "") + ".png";
  if (!env("SWAYSOCK").empty())
    (void)std::system(("grim '" + shot + "' 2>/dev/null").c_str());
  else if (auto ids = XWindows().find("VoxKite", 700); x_display_opens() && !ids.empty())
    // XWayland's root window holds no picture: the window's own.
    (void)std::system(("import -window " + ids.front() + " '" + shot + "' 2>/dev/null").c_str());
  std::printf("screenshot: %s\n", shot.c_str());
  EXPECT_EQ(program.log().find("SIGSEGV"), std::string::npos) << program.log();
}
