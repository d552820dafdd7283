// display: private
// lock: loopback-ports
// The relaunch after an update as a user meets it in the built program: a release
// whose program cannot start is put back by the previous installation, which runs
// again; the "ready" dialog closes with Escape and the next start runs the update.
#include "tests/app/updater_app.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace voxkite::test;
using namespace voxkite::test::updater_app;

namespace {

// A release whose program cannot start: after the relaunch the previous installation
// is put back and runs again.
TEST_F(UpdaterApp, WhenTheNewProgramFailsToStartThePreviousOneRunsAgain) {
  const std::string package = make_tar_gz({{"VoxKite", "#!/bin/sh\necho 'cannot start' >&2\nexit 3\n", '0', 0755}});
  offer(kNewer, package, sign_release(key, package, kNewer));
  const std::string old_bytes = file_bytes(account.executable());

  ProgramRun program(account);
  ASSERT_NO_FATAL_FAILURE(install_from_tray(program));
  EXPECT_NE(file_bytes(account.executable()), old_bytes);
  ASSERT_EQ(click_primary_button(kReady), "");  // Install and Relaunch
  ASSERT_EQ(program.wait_exit(20s), std::optional<int>(0)) << program.log();

  ASSERT_TRUE(pump_until([&] { return program.logged("the previous installation is back"); }, 30s)) << program.log();
  EXPECT_TRUE(program.logged("cannot start")) << "the new release was started\n" << program.log();
  EXPECT_EQ(file_bytes(account.executable()), old_bytes) << "the previous installation is in the folder again";
  std::vector<pid_t> running;
  ASSERT_TRUE(pump_until([&] { return !(running = processes_of(account.executable())).empty(); }, 20s));
  relaunched = running.front();
  // It is the program itself that starts again, as far as its shortcuts.
  const std::string started = "[zerin] registered global hotkey \"Ctrl+Shift+Space\" (toggle)";
  ASSERT_TRUE(pump_until([&] { return program.count(started) >= 2; }, 60s)) << program.log();
  EXPECT_EQ(::kill(*relaunched, 0), 0);
}

// "Later" and Escape close the "ready" dialog; the installed release is what the next
// start runs.
TEST_F(UpdaterApp, TheReadyDialogClosesWithEscapeAndTheNextStartRunsTheUpdate) {
  const std::string package = make_tar_gz({{"VoxKite", newer_program(), '0', 0755}});
  offer(kNewer, package, sign_release(key, package, kNewer));
  {
    ProgramRun program(account);
    ASSERT_NO_FATAL_FAILURE(install_from_tray(program));
    keys.tap(0xff1b);  // Escape
    ASSERT_TRUE(pump_until([&] { return !window_of_size(kReady); }, 20s)) << program.log();
    EXPECT_TRUE(program.running());
    EXPECT_FALSE(std::filesystem::exists(account.dir / "home" / "started")) << "nothing restarted";
  }
  const auto record = account.dir / "home" / "started";
  ProgramRun next(account);
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(record); }, 20s)) << next.log();
  std::istringstream lines(file_bytes(record));
  std::string version;
  std::getline(lines, version);
  EXPECT_EQ(version, kNewer);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
