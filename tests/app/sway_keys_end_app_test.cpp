// compositor: sway --no-xwayland --sway-config=tests/data/sway/user-bindings.conf
// The program's end on sway, seen from outside, with a user whose configuration binds
// the toggle, Escape and Alt+Escape itself (tests/data/sway/user-bindings.conf):
// - SIGTERM while right Alt is held, then the release: sway runs on, and once the
//   program has gone the user's own bindings run again;
// - SIGKILL while right Alt is held leaves the keys to a process that has gone; the
//   next start takes them back: right Alt and the toggle reach the new process, and
//   Escape reaches the user's binding again;
// - a fatal signal gives the keys back at once.
// Each case runs a few times (VOXKITE_SWAY_END_REPEAT runs, 2 by default).
#include <gtest/gtest.h>

#include "platform/sway/sway_ipc.hpp"
#include "tests/support/app_session.hpp"
#include "tests/support/sway_binding_watcher.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxkite {
namespace {

using namespace std::chrono_literals;

using test::BindingWatcher;

// A fresh virtual keyboard's first key is lost: each run of wtype waits a little first.
void keys(const std::string& args) { ASSERT_EQ(std::system(("wtype -s 60 " + args).c_str()), 0) << args; }
void toggle() { keys("-M ctrl -M shift -k space -m shift -m ctrl"); }

bool sway_runs() { return std::system("swaymsg -q -t get_version >/dev/null 2>&1") == 0; }

int repeats() {
  const char* r = std::getenv("VOXKITE_SWAY_END_REPEAT");
  return r ? std::max(1, std::atoi(r)) : 2;
}

const std::string kReady = "[zerin] registered global hotkey \"Ctrl+Shift+Space\" (toggle)";
const std::string kPress = "(hotkey press).";

// Right Alt held (on a thread of its own) until the program has seen the press; then
// `end` acts on the program while the key is still down.
template <typename End>
void during_a_hold(test::ProgramRun& program, End end) {
  std::thread hold([] { (void)std::system("wtype -s 60 -P Alt_R -s 2500 -p Alt_R"); });
  const bool pressed = program.wait_log_count(kPress, 1, 10s);
  end();
  hold.join();
  ASSERT_TRUE(pressed) << program.log();
}

// No binding of any VoxKite process runs for the keys the program takes by default.
void expect_no_program_binding(BindingWatcher& watcher) {
  for (const auto& s : watcher.seen()) EXPECT_EQ(s.rfind("nop voxkite-", 0), std::string::npos) << s;
}

TEST(SwayKeysEndApp, SigtermDuringAHoldLeavesSwayRunningAndGivesTheUserTheirBindingsBack) {
  test::UserAccount account;
  ASSERT_FALSE(account.problem()) << *account.problem();
  BindingWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  for (int run = 0; run < repeats(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    test::ProgramRun program(account);
    ASSERT_TRUE(program.wait_log(kReady)) << program.log();
    // The program's binding takes the toggle while it runs.
    watcher.clear();
    toggle();
    ASSERT_TRUE(watcher.saw("nop voxkite-")) << program.log();
    test::pump_until([] { return false; }, 1500ms);  // the signed-out start has ended

    const auto record = account.dir / "runtime" / fmt::format("voxkite-sway-{}.bindings", program.pid());
    EXPECT_TRUE(std::filesystem::exists(record));
    during_a_hold(program, [&] { ::kill(program.pid(), SIGTERM); });
    EXPECT_EQ(program.wait_exit(15s), 0) << program.log();
    ASSERT_TRUE(sway_runs()) << "sway ended";
    // Released before the end: nothing was left in sway, and so no record.
    EXPECT_FALSE(std::filesystem::exists(record)) << program.log();

    watcher.clear();
    toggle();
    keys("-k Escape");
    keys("-M alt -k Escape -m alt");
    keys("-P Alt_R -p Alt_R");
    EXPECT_TRUE(watcher.saw("nop user-toggle"));
    EXPECT_TRUE(watcher.saw("nop user-escape"));
    EXPECT_TRUE(watcher.saw("nop user-alt-escape"));
    test::pump_until([] { return false; }, 300ms);
    expect_no_program_binding(watcher);
  }
}

TEST(SwayKeysEndApp, AfterSigkillDuringAHoldTheNextStartTakesTheKeysBack) {
  test::UserAccount account;
  ASSERT_FALSE(account.problem()) << *account.problem();
  BindingWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  for (int run = 0; run < repeats(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    pid_t killed = 0;
    {
      test::ProgramRun first(account);
      ASSERT_TRUE(first.wait_log(kReady)) << first.log();
      killed = first.pid();
      during_a_hold(first, [&] { ::kill(first.pid(), SIGKILL); });
      ASSERT_TRUE(first.wait_exit(10s));
    }
    ASSERT_TRUE(sway_runs()) << "sway ended";
    // What the issue is: the dead process still holds the toggle.
    watcher.clear();
    toggle();
    EXPECT_TRUE(watcher.saw(fmt::format("nop voxkite-{}-", killed)));

    test::ProgramRun second(account);
    ASSERT_TRUE(second.wait_log(fmt::format("an ended VoxKite process (pid {}) left a record", killed))) << second.log();
    ASSERT_TRUE(second.wait_log(kReady)) << second.log();
    test::pump_until([] { return false; }, 1500ms);  // the signed-out start has ended
    watcher.clear();
    toggle();
    EXPECT_TRUE(second.wait_log_count(kPress, 1, 10s)) << second.log();
    test::pump_until([] { return false; }, 1500ms);
    keys("-P Alt_R -s 300 -p Alt_R");
    EXPECT_TRUE(second.wait_log_count(kPress, 2, 10s)) << second.log();
    test::pump_until([] { return false; }, 1500ms);
    watcher.clear();
    keys("-k Escape");
    EXPECT_TRUE(watcher.saw("nop user-escape"));
    for (const auto& s : watcher.seen())
      EXPECT_EQ(s.find(fmt::format("voxkite-{}-", killed)), std::string::npos) << s;
    // Every binding the record named is the new process's now, or the user's again.
    EXPECT_FALSE(std::filesystem::exists(account.dir / "runtime" / fmt::format("voxkite-sway-{}.bindings", killed)));
    second.stop();
  }
}

TEST(SwayKeysEndApp, AFatalSignalGivesTheKeysBackAtOnce) {
  test::UserAccount account;
  ASSERT_FALSE(account.problem()) << *account.problem();
  BindingWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  for (int sig : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(strsignal(sig));
    test::ProgramRun program(account);
    ASSERT_TRUE(program.wait_log(kReady)) << program.log();
    ::kill(program.pid(), sig);
    EXPECT_EQ(program.wait_exit(10s), 128 + sig) << program.log();
    ASSERT_TRUE(sway_runs());
    watcher.clear();
    toggle();
    keys("-P Alt_R -p Alt_R");
    EXPECT_TRUE(watcher.saw("nop user-toggle"));
    test::pump_until([] { return false; }, 300ms);
    expect_no_program_binding(watcher);
  }
}

}  // namespace
}  // namespace voxkite
