// compositor: mutter
// lock: loopback-ports
// The program on a headless mutter (GNOME before 48: no shortcut portal, so the
// desktop's own shortcut runs `VoxKite --toggle-dictation`): the session is GNOME's,
// and each run of the command reaches the running program's toggle (signed out, each
// start ends at once in the sign-in notice); signed in, two runs start a recording
// and stop it, and the words spoken in between go to the maker's API once.
#include <gtest/gtest.h>

#include "tests/support/app_session.hpp"
#include "tests/support/dictation_helpers.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/tray_watcher.hpp"

#include <string>

namespace voxkite {
namespace {

using namespace std::chrono_literals;

// The desktop's shortcut: one run of the command, which hands the toggle over and ends.
void run_toggle_command(test::UserAccount& account) {
  test::ProgramRun command(account, {"--toggle-dictation"});
  auto code = command.wait_exit(10s);
  ASSERT_TRUE(code.has_value()) << "the command did not end";
  EXPECT_EQ(*code, 0) << command.log();
}

TEST(GnomeToggleCommand, EachToggleCommandReachesTheRunningProgram) {
  test::UserAccount account;
  ASSERT_FALSE(account.problem()) << *account.problem();
  test::ProgramRun program(account);
  ASSERT_TRUE(program.wait_log("[voxkite] session: Wayland (GNOME/mutter)")) << program.log();
  ASSERT_TRUE(program.wait_log("[zerin] registered global hotkey \"Ctrl+Shift+Space\" (toggle)")) << program.log();
  const std::string started = "(hotkey press).";
  for (std::size_t n = 1; n <= 3; ++n) {
    run_toggle_command(account);
    ASSERT_TRUE(program.wait_log_count(started, n, 10s)) << program.log();
    test::pump_until([] { return false; }, 1500ms);  // the start has ended
  }
  EXPECT_EQ(program.count(started), 3u) << program.log();
}

TEST(GnomeToggleCommand, SignedInTwoToggleCommandsRecordAndSendTheSpeechOnce) {
  test::UserAccount account;  // first: its bus daemon must not inherit the stand-ins' sockets
  ASSERT_FALSE(account.problem()) << *account.problem();
  test::LoopbackServices services;
  test::TrayWatcher tray;
  services.save_session(account.app_data(), services.add_user());
  services.api.push_reply("POST", "/v1/dictate", test::dictate_reply(test::kPolished));
  const auto wav = test::spoken_words(account.dir.path());
  test::ProgramRun program(account);
  ASSERT_TRUE(program.wait_log("[voxkite] session: Wayland (GNOME/mutter)")) << program.log();
  ASSERT_TRUE(program.wait_log("[zerin] overlay compositor primed", 60s)) << program.log();
  ASSERT_TRUE(tray.offers("Start Recording", 30s)) << program.log();

  run_toggle_command(account);
  // The tray names what a click would do: the microphone records.
  ASSERT_TRUE(tray.offers("Stop Recording")) << program.log();
  test::play_into_microphone(wav);
  run_toggle_command(account);
  ASSERT_TRUE(test::pump_until([&] { return services.api.count("POST", "/v1/dictate") >= 1; }, 30s))
      << program.log();
  EXPECT_TRUE(tray.offers("Start Recording")) << program.log();
  test::pump_until([] { return false; }, 1s);  // a second request would have come by now
  EXPECT_EQ(services.api.count("POST", "/v1/dictate"), 1u);
  EXPECT_EQ(program.count("(hotkey press)."), 1u) << program.log();
}

}  // namespace
}  // namespace voxkite
