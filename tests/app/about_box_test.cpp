// The About box of the built program, opened from the tray as a user would: its own
// window titled "About VoxKite", wide enough for the window manager to show that
// title whole, with the version and the site's host name. A screenshot of it is
// kept (VOXKITE_SCREENSHOT_DIR, else the test's folder) for a person to look at.
// display: private
// lock: loopback-ports
#include "tests/support/app_session.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/tray_watcher.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using namespace std::chrono_literals;
using namespace voxkite::test;

namespace {

// What a command prints, first line only.
std::string first_line_of(const std::string& command) {
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return "";
  char buffer[256] = {};
  std::string line = std::fgets(buffer, sizeof buffer, p) ? buffer : "";
  ::pclose(p);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

TEST(AboutBox, ShowsTheWholeTitleTheVersionAndTheSite) {
  UserAccount account;
  ASSERT_FALSE(account.problem()) << *account.problem();
  LoopbackServices services;
  TrayWatcher tray;
  ASSERT_TRUE(tray.owns_name());
  ProgramRun program(account);
  ASSERT_TRUE(pump_until([&] { return tray.menu().size() == 5; }, 60s)) << program.log();

  ASSERT_TRUE(tray.click("About VoxKite"));
  // --all: xdotool's default is to match a window on any one of the conditions, so
  // "--pid P --name N" alone also finds the program's other visible windows (the idle
  // capsule, 60 pixels wide, when it came first in the window tree).
  std::string window;
  ASSERT_TRUE(pump_until(
      [&] {
        window = first_line_of("xdotool search --all --sync --onlyvisible --pid " + std::to_string(program.pid()) +
                               " --name '^About VoxKite$'");
        return !window.empty();
      },
      20s))
      << program.log();
  // The window manager draws the title in the frame; "About VoxKite" in a bold
  // 10-11 point font takes about 100 pixels, beside its icon and three buttons.
  // Read until the window manager has settled the frame's size (bounded).
  int width = 0;
  EXPECT_TRUE(pump_until(
      [&] {
        const std::string geometry = first_line_of("xwininfo -id " + window + " | sed -n 's/^  Width: //p'");
        width = geometry.empty() ? 0 : std::stoi(geometry);
        return width >= 300;
      },
      20s))
      << "too narrow for the title: " << width << " pixels";
  // Only the frame can be read without a screen reader: the body's text is checked
  // in the unit test of the About text; the screenshot shows both.
  pump_until([] { return false; }, 1s);  // drawn
  const char* out = std::getenv("VOXKITE_SCREENSHOT_DIR");
  std::filesystem::path shot = std::filesystem::path(out ? out : account.dir.path().string()) / "about-box.png";
  EXPECT_EQ(run_command({"import", "-window", "root", shot.string()}), 0);
  std::printf("screenshot: %s\n", shot.c_str());

  ASSERT_TRUE(tray.click("Quit", false));
  EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0)) << program.log();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
