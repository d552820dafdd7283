// lock: loopback-ports
// GNOME Shell 43 shows no tray icons: VoxKite's menu is its desktop entry's actions.
// A release of the loopback build, unpacked and started once, on a headless GNOME
// Shell of its own, used as a user does (tests/support/gnome-entry-actions): Show
// Applications shows its icon, a right click offers the menu, Settings shows the
// settings window again after GNOME's own Quit closed it, and Quit ends the program
// with status 0. The screenshots (application grid, the menu, the settings window and
// its "On this desktop" rows) go to VOXKITE_SCREENSHOT_DIR, else the test's folder.
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the session script to its end (killed, its group with it, after `limit`);
// its status, or -1 when it had to be killed.
int run_session(const std::filesystem::path& shots, const std::filesystem::path& log, std::chrono::seconds limit) {
  const std::filesystem::path source = std::filesystem::path(env("VOXKITE_TEST_DATA")).parent_path().parent_path();
  std::string script = (source / "tests" / "support" / "gnome-entry-actions").string();
  std::string dir = shots.string();
  std::vector<char*> argv{script.data(), dir.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, script.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      // The script stops what it started on TERM; then the rest of its group.
      kill(pid, SIGTERM);
      std::this_thread::sleep_for(10s);
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(100ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GnomeEntryActions, TheGridsMenuReachesTheRunningProgram) {
  voxkite::test::TempDir dir;
  std::filesystem::path shots = env("VOXKITE_SCREENSHOT_DIR").empty() ? dir / "shots"
                                                                       : std::filesystem::path(env("VOXKITE_SCREENSHOT_DIR"));
  const auto log = dir / "session.log";
  const int code = run_session(shots, log, 240s);
  const std::string out = file_text(log);
  std::printf("screenshots: %s\n", shots.c_str());
  // Each step the script checks, as it says it.
  for (const char* step : {"PASS: the first start wrote ", "PASS: the application grid shows VoxKite",
                           "PASS: VoxKite's icon has a menu", "PASS: Settings reached the running program",
                           "PASS: a window shows after Settings", "PASS: Quit ended the program with status 0"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  // GNOME's own Quit closes the windows and leaves the program running.
  EXPECT_EQ(out.find("FAIL: GNOME's own Quit ended the program"), std::string::npos) << out;
  // The menu offers the tray's items by the entry's names.
  const std::string menu = file_text(shots / "actions-menu.txt");
  for (const char* item : {"Start or Stop Recording\t", "Settings\t", "Check for Updates\t", "About VoxKite\t", "Quit\t"})
    EXPECT_NE(menu.find(item), std::string::npos) << item << "\n" << menu;
  EXPECT_EQ(code, 0) << out;
}

}  // namespace
