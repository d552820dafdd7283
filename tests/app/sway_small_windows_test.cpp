// compositor: sway
// lock: loopback-ports
// The program's small windows on sway with XWayland, signed in: none of them takes
// the keyboard focus, at start or during a dictation, and the capsule stands at the
// bottom edge of the screen, centred, while a recording runs. The user's window is a
// Wayland-native text field; a hold of the push-to-talk key records, a short tap ends
// in the "hold longer" toast, and the field keeps the focus through both. Screenshots of
// the recording are kept (VOXKITE_SCREENSHOT_DIR, else the account's folder).
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "tests/support/app_session.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/text_target.hpp"
#include "tests/support/tray_watcher.hpp"
#include "tests/support/x_windows.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace voxkite {
namespace {

using namespace std::chrono_literals;

const bool target_mode = test::run_target_if_asked();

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

// The name of the window that has the keyboard focus on sway; none: no window has it.
std::optional<std::string> sway_focused() {
  auto tree = json::parse_value(output_of("swaymsg -t get_tree"));
  if (!tree) return std::nullopt;
  std::optional<std::string> found;
  std::function<void(const json::ordered_json&)> walk = [&](const json::ordered_json& n) {
    if (!n.is_object() || found) return;
    const std::string type = n.value("type", std::string());
    if (n.value("focused", false) && (type == "con" || type == "floating_con")) found = n.value("name", std::string());
    for (const char* key : {"nodes", "floating_nodes"})
      if (n.contains(key))
        for (const auto& c : n[key]) walk(c);
  };
  walk(*tree);
  return found;
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// The program's small windows now shown on the X display ("VoxKite" and "VoxKite
// Preview", narrower than 600 px).
std::vector<Box> small_windows() {
  std::vector<Box> out;
  for (const char* title : {"VoxKite", "VoxKite Preview"})
    for (const auto& id : test::XWindows().find(title)) {
      Box b;
      std::istringstream lines(output_of("xdotool getwindowgeometry --shell " + id));
      for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const int v = std::atoi(line.c_str() + eq + 1);
        const std::string key = line.substr(0, eq);
        if (key == "X") b.x = v;
        if (key == "Y") b.y = v;
        if (key == "WIDTH") b.width = v;
        if (key == "HEIGHT") b.height = v;
      }
      if (b.width > 0 && b.width < 600) out.push_back(b);
    }
  return out;
}

std::string screenshot(const test::UserAccount& account, const std::string& name) {
  std::string dir = env("VOXKITE_SCREENSHOT_DIR");
  if (dir.empty()) dir = account.dir.path().string();
  const std::string shot = dir + "/" + name + ".png";
  (void)std::system(("grim '" + shot + "' 2>/dev/null").c_str());
  std::printf("screenshot: %s\n", shot.c_str());
  return shot;
}

TEST(SwaySmallWindows, NoneTakesTheFocusAndTheCapsuleStandsAtTheBottomEdge) {
  ASSERT_FALSE(target_mode);
  ASSERT_FALSE(env("SWAYSOCK").empty()) << "runs inside scripts/compositor sway";
  if (!test::XWindows().ok()) GTEST_SKIP() << "no XWayland here";
  test::UserAccount account;  // first: its bus daemon must not inherit the stand-ins' sockets
  ASSERT_FALSE(account.problem()) << *account.problem();
  test::LoopbackServices services;
  test::TrayWatcher tray;
  services.save_session(account.app_data(), services.add_user());
  test::ProgramRun program(account);
  ASSERT_TRUE(program.wait_log("[zerin] overlay compositor primed", 60s)) << program.log();
  ASSERT_TRUE(tray.offers("Start Recording", 30s)) << program.log();

  // At start the settings window has the focus, not the capsule shown beside it.
  EXPECT_TRUE(test::pump_until([] { return sway_focused() == std::optional<std::string>("VoxKite"); }, 20s))
      << (sway_focused() ? *sway_focused() : "nothing focused");
  EXPECT_EQ(output_of("swaymsg -t get_tree").find("\"name\": \"VoxKite Preview\""), std::string::npos)
      << "no small window is one of sway's windows";

  // The user's own window: a Wayland-native text field, focused.
  test::Process field(std::vector<std::string>{"/proc/self/exe"},
                      std::vector<std::string>{"GDK_BACKEND=wayland", "VOXKITE_INSERTION_TARGET=entry"}, true);
  ASSERT_TRUE(test::pump_until([&] { return field.ready(); }, 30s)) << "the field never got the focus";
  const std::optional<std::string> mine("target entry");
  ASSERT_TRUE(test::pump_until([&] { return sway_focused() == mine; }, 10s));

  // A hold records: the capsule is up at the bottom edge, centred on the 1280x720
  // output, and the field keeps the focus, during the recording and after it.
  int held = -1;
  std::thread hold([&] { held = std::system("wtype -s 60 -P Alt_R -s 2500 -p Alt_R"); });
  const bool recording = tray.offers("Stop Recording");
  std::vector<Box> shown;
  if (recording)
    (void)test::pump_until([&] {
      shown = small_windows();
      return !shown.empty() && shown.front().width >= 60;
    }, 2s);
  const auto focus_while_recording = sway_focused();
  // (A moment for the pages to draw on a busy machine; the hold lasts 2.5 s.)
  if (recording) {
    (void)test::pump_until([] { return false; }, 1s);
    screenshot(account, "sway-xwayland-recording");
  }
  hold.join();
  ASSERT_EQ(held, 0);
  ASSERT_TRUE(recording) << program.log();
  ASSERT_FALSE(shown.empty()) << "no capsule on the X display during the recording";
  for (const Box& b : shown) {
    EXPECT_GE(b.y + b.height, 720 - 60) << b.x << "," << b.y << " " << b.width << "x" << b.height;
    EXPECT_LE(b.y + b.height, 720) << b.x << "," << b.y << " " << b.width << "x" << b.height;
    EXPECT_NEAR(b.x + b.width / 2, 640, 4) << b.x << "," << b.y << " " << b.width << "x" << b.height;
  }
  EXPECT_EQ(focus_while_recording, mine);
  EXPECT_TRUE(tray.offers("Start Recording")) << program.log();
  // The end of the dictation (nothing was spoken: its notice) leaves the focus too.
  (void)test::pump_until([] { return false; }, 3s);
  EXPECT_EQ(sway_focused(), mine) << program.log();

  // A short tap ends in the toast that asks for a longer hold: it takes no focus either.
  ASSERT_EQ(std::system("wtype -s 60 -P Alt_R -s 80 -p Alt_R"), 0);
  EXPECT_TRUE(program.wait_log("toast:show \"Hold a little longer", 10s)) << program.log();
  EXPECT_TRUE(test::pump_until([] { return !small_windows().empty(); }, 5s)) << "the toast is on screen";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sway_focused(), mine) << "check " << i;
    (void)test::pump_until([] { return false; }, 200ms);
  }
  screenshot(account, "sway-xwayland-short-tap");
}

}  // namespace
}  // namespace voxkite
