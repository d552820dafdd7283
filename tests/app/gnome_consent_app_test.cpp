// compositor: mutter
// lock: loopback-ports
// GNOME's consent to the paste keys, from outside: the signed-in program on a
// headless mutter with GNOME's own desktop portal. The desktop's dialog at the start
// is left alone for three minutes; the "On this desktop" row then says it is asked
// again at the next dictation. A dictation (the desktop's toggle command, words into
// the microphone, the command again) asks again and the row says so while the window
// stays open; allowed in the dialog, the polished words land in the GTK entry the
// user dictated into, once, and the row changes without the window being opened
// again. The rows are read as a screen reader reads them (tests/support/page_rows.py).
#include "tests/support/app_session.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/dictation_helpers.hpp"
#include "tests/support/gnome_desktop.hpp"
#include "tests/support/loopback_services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace voxkite {
namespace {

using namespace std::chrono_literals;
using test::pump_until;

const bool target_mode = test::run_target_if_asked();

// The desktop's shortcut or menu: one run of a command, which hands it over and ends.
void run_command(test::UserAccount& account, const std::string& command) {
  test::ProgramRun run(account, {command});
  auto code = run.wait_exit(10s);
  ASSERT_TRUE(code.has_value()) << "the command did not end";
  EXPECT_EQ(*code, 0) << run.log();
}

// The row of `title` as the accessibility bus shows it; empty when none is showing.
std::string row(const std::string& title) {
  const auto script = test::source_dir() / "tests" / "support" / "page_rows.py";
  std::atomic<bool> done{false};
  test::CommandOutcome rows;
  std::thread read([&] {
    rows = test::run_command("/usr/bin/python3 '" + script.string() + "' --page Configuration 20");
    done = true;
  });
  pump_until([&] { return done.load(); }, 30s);
  read.join();
  std::istringstream lines(rows.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(title + " ")) return line;
  return "";
}

// Waits, keeping the main loop going, until the row of `title` holds `words`.
bool row_says(const std::string& title, const std::string& words, std::chrono::milliseconds limit = 30s,
              std::string* seen = nullptr) {
  std::string last;
  const bool said = pump_until([&] { return (last = row(title)).find(words) != std::string::npos; }, limit);
  std::printf("row: %s\n", last.c_str());  // what the user reads, for the record
  if (seen) *seen = last;
  return said;
}

TEST(GnomeConsent, ADialogLeftAloneIsAskedAgainAtTheNextDictationAndItsTextLandsOnceAllowed) {
  if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal-gnome")) GTEST_SKIP() << "no xdg-desktop-portal-gnome";
  // The desktop's bus, where mutter's remote desktop and its portal are: the program
  // talks to it, not to the account's private bus.
  const std::string desktop_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a keyboard on headless mutter's seat no window gets the focus.
  test::MutterSeat keyboard;
  ASSERT_TRUE(keyboard.ok()) << keyboard.error();
  test::GnomePortal portal;  // before the account points this process elsewhere
  ASSERT_TRUE(portal.up()) << "GNOME's portal did not come up";
  test::UserAccount account;
  ASSERT_FALSE(account.problem()) << *account.problem();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop_bus.c_str(), 1);
  test::LoopbackServices services;
  services.save_session(account.app_data(), services.add_user());
  services.api.push_reply("POST", "/v1/dictate", test::dictate_reply(test::kPolished));
  const auto wav = test::spoken_words(account.dir.path());
  account.accessibility_bridge = true;
  test::ProgramRun program(account);
  ASSERT_TRUE(program.wait_log("[voxkite] session: Wayland (GNOME/mutter)", 60s)) << program.log();
  ASSERT_TRUE(program.logged("paste_keys: desktop portal remote desktop")) << program.log();
  ASSERT_TRUE(program.wait_log("[zerin] overlay compositor primed", 60s)) << program.log();

  // Nobody answers the dialog of the start: the desktop's own bound takes it down.
  ASSERT_TRUE(program.wait_log("nobody answered the desktop's question", 150s)) << program.log();
  run_command(account, "--show-settings");
  std::string seen;
  EXPECT_TRUE(row_says("Pasting", "asked again at your next dictation", 30s, &seen)) << seen;
  // Three minutes since the dialog came.
  pump_until([] { return false; }, std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     program.started_at() + 3min - std::chrono::steady_clock::now())));

  // The user's field, in front: a Wayland-native GTK entry.
  test::Process entry({"/proc/self/exe"},
                      {"GDK_BACKEND=wayland", "VOXKITE_INSERTION_TARGET=entry", "XDG_RUNTIME_DIR=" + test::kSessionRuntimeDir},
                      true);
  ASSERT_TRUE(pump_until([&] { return entry.ready(); }, 30s)) << "the entry never got the focus";

  run_command(account, "--toggle-dictation");
  ASSERT_TRUE(program.wait_log_count("(hotkey press).", 1, 10s)) << program.log();
  test::play_into_microphone(wav);
  run_command(account, "--toggle-dictation");
  ASSERT_TRUE(program.wait_log("the dictation waits for the answer", 60s)) << program.log();
  EXPECT_TRUE(row_says("Pasting", "your dictation goes in once you allow it", 30s, &seen)) << seen;
  EXPECT_EQ(entry.text().value_or(""), "") << "in before the user allowed it";

  ASSERT_TRUE(test::GnomePortal::answer("allow")) << "the dialog was not there again\n" << program.log();
  EXPECT_TRUE(pump_until([&] { return entry.text() == test::kPolished; }, 30s))
      << entry.text().value_or("<nothing>") << "\n" << program.log();
  EXPECT_TRUE(program.wait_log("[zerin] paste sent", 10s)) << program.log();
  EXPECT_FALSE(program.logged("Copied to clipboard")) << program.log();
  // GNOME 43's portal keeps no consent, which the row goes on to say.
  EXPECT_TRUE(row_says("Pasting", test::GnomePortal::version() >= 2 ? "" : "asks again at each start", 30s, &seen))
      << seen;
  EXPECT_EQ(seen.find("is asking"), std::string::npos) << seen;
  pump_until([] { return false; }, 1s);
  EXPECT_EQ(entry.text(), test::kPolished) << "inserted once";
  EXPECT_EQ(services.api.count("POST", "/v1/dictate"), 1u);
}

}  // namespace
}  // namespace voxkite
