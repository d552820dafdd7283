// compositor: sway
// lock: loopback-ports
// The program on a headless sway: its session line names sway's IPC bindings for the
// shortcuts and push-to-talk; each hold of the default right Alt through the
// virtual-keyboard protocol reaches it as one press, also after `swaymsg reload`; once
// the program has ended, none of its bindings is left in sway. (Signed out, each start
// ends at once in the sign-in notice; the press and release rules of sway's road are
// the integration test's.) Signed in, one hold records while the key is down and the
// release stops the recording.
#include <gtest/gtest.h>

#include "tests/support/app_session.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/tray_watcher.hpp"

#include <cstdlib>
#include <string>
#include <thread>

namespace voxkite {
namespace {

using namespace std::chrono_literals;

// A fresh virtual keyboard's first key is lost: each run of wtype waits a little first.
void hold_right_alt() { ASSERT_EQ(std::system("wtype -s 60 -P Alt_R -s 1200 -p Alt_R"), 0); }

// sway's answer to removing a binding: refused when there is none.
bool sway_has_binding(const std::string& flags_and_combo) {
  return std::system(("swaymsg -q 'unbindsym " + flags_and_combo + "' >/dev/null 2>&1").c_str()) == 0;
}

TEST(SwayKeysApp, RightAltHoldsReachTheProgramBeforeAndAfterAReloadAndQuitLeavesNoBinding) {
  test::UserAccount account;
  ASSERT_FALSE(account.problem()) << *account.problem();
  {
    test::ProgramRun program(account);
    ASSERT_TRUE(program.wait_log("shortcuts: sway IPC bindings; push_to_talk: sway IPC bindings")) << program.log();
    ASSERT_TRUE(program.wait_log("[zerin] registered global hotkey \"Ctrl+Shift+Space\" (toggle)")) << program.log();
    const std::string press = "(hotkey press).";
    hold_right_alt();
    ASSERT_TRUE(program.wait_log_count(press, 1, 10s)) << program.log();
    test::pump_until([] { return false; }, 1500ms);  // the start has ended
    hold_right_alt();
    ASSERT_TRUE(program.wait_log_count(press, 2, 10s)) << program.log();

    // A loaded sway can answer the reload after swaymsg's own limit for the reply
    // ("Unable to receive IPC response"); the program's rebinding shows it happened.
    (void)std::system("swaymsg -q reload");
    ASSERT_TRUE(program.wait_log("the shortcuts are bound again")) << program.log();
    test::pump_until([] { return false; }, 1500ms);
    hold_right_alt();
    ASSERT_TRUE(program.wait_log_count(press, 3, 10s)) << program.log();
    test::pump_until([] { return false; }, 1500ms);
    EXPECT_EQ(program.count(press), 3u) << program.log();
    program.stop();
  }
  for (const char* binding : {"Alt_R", "--release Alt_R", "Ctrl+Shift+space", "Ctrl+Shift+e"})
    EXPECT_FALSE(sway_has_binding(binding)) << binding << " is still bound";
}

}  // namespace
}  // namespace voxkite

namespace voxkite {
namespace {

TEST(SwayKeysApp, SignedInAHoldOfRightAltRecordsUntilItsRelease) {
  test::UserAccount account;  // first: its bus daemon must not inherit the stand-ins' sockets
  ASSERT_FALSE(account.problem()) << *account.problem();
  test::LoopbackServices services;
  test::TrayWatcher tray;
  services.save_session(account.app_data(), services.add_user());
  test::ProgramRun program(account);
  ASSERT_TRUE(program.wait_log("shortcuts: sway IPC bindings; push_to_talk: sway IPC bindings")) << program.log();
  ASSERT_TRUE(program.wait_log("[zerin] overlay compositor primed", 60s)) << program.log();
  ASSERT_TRUE(tray.offers("Start Recording", 30s)) << program.log();

  // The hold lasts long enough to see the recording run from here, however busy the
  // machine; nothing is spoken, so the stop ends in the no-voice notice.
  int held = -1;
  std::thread hold([&] { held = std::system("wtype -s 60 -P Alt_R -s 2500 -p Alt_R"); });
  const bool recording = tray.offers("Stop Recording");
  hold.join();
  ASSERT_EQ(held, 0);
  EXPECT_TRUE(recording) << "no recording ran while right Alt was held\n" << program.log();
  EXPECT_TRUE(tray.offers("Start Recording")) << "the release did not stop the recording\n" << program.log();
  test::pump_until([] { return false; }, 1s);  // a second start would have come by now
  EXPECT_EQ(program.count("(hotkey press)."), 1u) << program.log();
  EXPECT_LE(services.api.count("POST", "/v1/dictate"), 1u);
}

}  // namespace
}  // namespace voxkite
