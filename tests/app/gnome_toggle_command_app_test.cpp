// compositor: mutter
// The program on a headless mutter (GNOME before 48: no shortcut portal, so the
// desktop's own shortcut runs `VoxKite --toggle-dictation`): the session is GNOME's,
// and each run of the command reaches the running program's toggle (signed out, each
// start ends at once in the sign-in notice).
#include <gtest/gtest.h>

#include "tests/support/app_session.hpp"

#include <string>

namespace voxkite {
namespace {

using namespace std::chrono_literals;

TEST(GnomeToggleCommand, EachToggleCommandReachesTheRunningProgram) {
  test::UserAccount account;
  ASSERT_FALSE(account.problem()) << *account.problem();
  test::ProgramRun program(account);
  ASSERT_TRUE(program.wait_log("[voxkite] session: Wayland (GNOME/mutter)")) << program.log();
  ASSERT_TRUE(program.wait_log("[zerin] registered global hotkey \"Ctrl+Shift+Space\" (toggle)")) << program.log();
  const std::string started = "(hotkey press).";
  auto toggle = [&] {
    test::ProgramRun command(account, {"--toggle-dictation"});
    auto code = command.wait_exit(10s);
    ASSERT_TRUE(code.has_value()) << "the command did not end";
    EXPECT_EQ(*code, 0) << command.log();
  };
  for (std::size_t n = 1; n <= 3; ++n) {
    toggle();
    ASSERT_TRUE(program.wait_log_count(started, n, 10s)) << program.log();
    test::pump_until([] { return false; }, 1500ms);  // the start has ended
  }
  EXPECT_EQ(program.count(started), 3u) << program.log();
}

}  // namespace
}  // namespace voxkite
