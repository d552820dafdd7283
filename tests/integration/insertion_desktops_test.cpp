// A dictation into a Wayland-native GTK 3 entry on headless GNOME (mutter) and KDE
// (KWin) sessions, by the roads the session layer chooses there: the focus through
// the accessibility bus, the text through it too (GNOME) or KWin's fake input, the
// clipboard through XWayland (GNOME) or data control (KWin). On GNOME also with its
// own desktop portal, whose remote desktop dialog the user answers: allowed, the text
// goes in by the paste keys; refused, it is left on the clipboard with the notice.
// compositor: mutter
// compositor: kwin
#include "base/fs.hpp"
#include "platform/accessibility.hpp"
#include "platform/portal/portal_remote_desktop.hpp"
#include "platform/wayland_roads.hpp"
#include "platform/session_facilities.hpp"
#include "src/dictation/insertion.hpp"
#include "tests/support/desktop_target.hpp"
#include "tests/support/foreign_targets.hpp"
#include "tests/support/gnome_desktop.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_target.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>


namespace voxkite::insertion {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using test::pump_until;

const bool g_target = test::run_target_if_asked();

constexpr char kDictated[] = "Grüße aus Köln — naïve café.";

class InsertionOnDesktop : public test::DesktopFixture {
 protected:
  void SetUp() override {
    const char* compositor = std::getenv("VOXKITE_COMPOSITOR");
    ASSERT_TRUE(compositor) << "runs inside scripts/compositor";
    if (std::string_view(compositor) == "mutter") {
      static test::MutterSeat keyboard;  // for the whole session, as a real seat's
      ASSERT_TRUE(keyboard.ok()) << keyboard.error();
    }
    facilities = test::desktop_facilities(app);
    inserter = test::desktop_inserter(*facilities, session);
  }
  void TearDown() override {
    EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "a job of the inserter still runs";
  }

  std::unique_ptr<test::Process> front_entry() {
    auto target = front("wayland");
    auto a11y = platform::system_accessibility();
    EXPECT_TRUE(pump_until([&] { return a11y->focused_element(target->pid()).has_value(); }, 20s));
    return target;
  }

  void apply(std::string text) {
    session.polish_again();
    EXPECT_TRUE(test::beside_main_loop([&] { inserter->apply_result(app, text, std::nullopt, std::nullopt); }, 30s));
  }

  std::shared_ptr<Inserter> inserter;
};

// GNOME has no key road for other programs: the text goes in through the
// accessibility bus. KWin gives its fake input to the program its desktop file grants
// it to (the test's is on the compositor's XDG_DATA_DIRS, see tests/CMakeLists.txt):
// the text goes in by the paste keys there.
TEST_F(InsertionOnDesktop, ADictationLandsOnceAndTheUsersClipboardIsBack) {
  const bool kwin = std::string_view(std::getenv("VOXKITE_COMPOSITOR")) == "kwin";
  // KWin's scripting; a KWin that has just started on a busy machine may not run the
  // script in time, and then the road of the other desktops is taken.
  const auto focus_road = facilities->road(platform::Facility::Focus).name;
  if (kwin)
    EXPECT_THAT(focus_road, ::testing::AnyOf("KWin scripting", "XWayland active window and accessibility bus"));
  else
    EXPECT_EQ(focus_road, "XWayland active window and accessibility bus");
  std::cout << "focus road: " << focus_road << "\n";
  EXPECT_EQ(facilities->road(platform::Facility::Clipboard).name, kwin ? "Wayland data control" : "X11 clipboard");
  if (kwin)
    EXPECT_EQ(facilities->road(platform::Facility::PasteKeys).name, "KWin fake input");
  else
    EXPECT_EQ(facilities->road(platform::Facility::PasteKeys).state, platform::Road::State::Absent);
  auto entry = front_entry();
  entry->command("COPY " + test::hex("the user's earlier copy"));
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "the user's earlier copy"; }, 10s))
      << "the user's copy in a Wayland application reaches the program's clipboard road";
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply(kDictated);
  EXPECT_TRUE(pump_until([&] { return entry->text() == kDictated; })) << entry->text().value_or("<nothing>");
  EXPECT_THAT(log.out(), Contains(kwin ? "[zerin] paste sent" : "[zerin] toast:show \"Pasted ✓\""));
  EXPECT_FALSE(session.called("toast"));
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "the restore did not end";
  EXPECT_EQ(clipboard_text(), "the user's earlier copy");
  EXPECT_EQ(entry->text(), kDictated) << "inserted once";
}

// A Wayland-native VTE terminal (xfce4-terminal) running a program that records what
// it reads: the text reaches the program, or, where the terminal takes none through
// the road there, stays on the clipboard with the notice to paste it.
TEST_F(InsertionOnDesktop, AVteTerminalGetsTheTextOrTheUserIsToldToPasteIt) {
  if (!std::filesystem::exists("/usr/bin/xfce4-terminal")) GTEST_SKIP() << "no xfce4-terminal";
  test::TempDir dir;
  const auto typed = dir.path() / "typed";
  std::vector<std::string> launch = {"xfce4-terminal", "--disable-server", "--geometry", "60x8", "-x"};
  for (auto& word : test::recording_program(typed)) launch.push_back(std::move(word));
  test::Process terminal(launch, {"GDK_BACKEND=wayland", "XDG_CONFIG_HOME=" + dir.path().string()}, false);
  ASSERT_TRUE(pump_until([&] {
    auto front = facilities->focus()->foreground_window();
    return front && facilities->focus()->window_process(*front) == terminal.pid() && std::filesystem::exists(typed);
  }, 60s)) << "the terminal is not the active application";  // a terminal starts slowly on a busy machine
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply(kDictated);
  auto contents = [&] { return voxkite::fs::read_file(typed).value_or(""); };
  EXPECT_TRUE(pump_until([&] {
    return contents() == kDictated || session.called("toast 3200: " + std::string(kCopiedClickField));
  })) << contents();
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s));
  if (contents() == kDictated) {
    std::string said;
    for (const auto& call : session.journal()) said += "\n  " + call;
    for (const auto& line : log.out()) said += "\n  " + line;
    EXPECT_FALSE(session.called("toast")) << "no notice for a text that landed" << said;
  } else {
    EXPECT_EQ(contents(), "") << "a text that landed is never also handed to the user";
    EXPECT_EQ(clipboard_text(), kDictated);
  }
  std::cout << "terminal: " << (contents() == kDictated ? "landed" : "left on the clipboard with the notice") << "\n";
}

class RemoteDesktopOnGnome : public InsertionOnDesktop {
 protected:
  void SetUp() override {
    if (std::string_view(std::getenv("VOXKITE_COMPOSITOR")) != "mutter") GTEST_SKIP() << "GNOME's portal";
    if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal-gnome")) GTEST_SKIP() << "no xdg-desktop-portal-gnome";
    InsertionOnDesktop::SetUp();
    portal = std::make_unique<test::GnomePortal>();
    ASSERT_TRUE(portal->up()) << "the portal did not come up";
  }
  void TearDown() override {
    if (inserter) InsertionOnDesktop::TearDown();
  }
  // The roads as the program chooses them at its start, now that the portal is there.
  std::shared_ptr<platform::RemoteDesktopKeys> choose_again() {
    facilities = test::desktop_facilities(app, data.path());
    inserter = test::desktop_inserter(*facilities, session);
    return std::dynamic_pointer_cast<platform::RemoteDesktopKeys>(facilities->key_synth());
  }
  platform::RemoteDesktopKeys::State answered(platform::RemoteDesktopKeys& road) {
    platform::RemoteDesktopKeys::State state{};
    test::beside_main_loop([&] { state = road.await_answer(30s); }, 35s);
    return state;
  }

  test::TempDir data;
  std::unique_ptr<test::GnomePortal> portal;
};

// The user allows the keys once: the dictation goes in by the paste keys, and the
// next start opens the keys with the kept consent, without asking again.
TEST_F(RemoteDesktopOnGnome, AllowedOnceTheKeysPasteAndTheNextStartDoesNotAsk) {
  auto road = choose_again();
  ASSERT_TRUE(road) << facilities->road(platform::Facility::PasteKeys).name;
  ASSERT_TRUE(test::GnomePortal::answer("allow")) << "the dialog was not there to answer";
  ASSERT_EQ(answered(*road), platform::RemoteDesktopKeys::State::Ready);
  // GNOME 43's portal (the interface's first version) keeps no consent.
  const bool kept = test::GnomePortal::version() >= 2;
  EXPECT_EQ(std::filesystem::exists(data / "remote-desktop-token"), kept);
  const auto report = facilities->road(platform::Facility::PasteKeys);
  EXPECT_EQ(report.state, kept ? platform::Road::State::Works : platform::Road::State::Limited) << report.note;

  auto entry = front_entry();
  entry->command("COPY " + test::hex("the user's earlier copy"));
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "the user's earlier copy"; }, 10s));
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply(kDictated);
  EXPECT_TRUE(pump_until([&] { return entry->text() == kDictated; })) << entry->text().value_or("<nothing>");
  EXPECT_THAT(log.out(), Contains("[zerin] paste sent"));
  EXPECT_FALSE(session.called("toast"));
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "the restore did not end";
  EXPECT_EQ(clipboard_text(), "the user's earlier copy");
  EXPECT_EQ(entry->text(), kDictated) << "inserted once";

  if (!kept) return;
  auto again = platform::portal_remote_desktop_synth(data / "remote-desktop-token");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(answered(**again), platform::RemoteDesktopKeys::State::Ready) << "asked again instead of restoring";
}

// The user says no: the text is not put in by another road; it is on the clipboard
// and the notice says so, and the settings page's report says how to allow the keys.
TEST_F(RemoteDesktopOnGnome, RefusedTheTextIsOnTheClipboardWithTheNotice) {
  auto road = choose_again();
  ASSERT_TRUE(road) << facilities->road(platform::Facility::PasteKeys).name;
  ASSERT_TRUE(test::GnomePortal::answer("cancel")) << "the dialog was not there to answer";
  ASSERT_EQ(answered(*road), platform::RemoteDesktopKeys::State::Refused);
  const auto report = facilities->road(platform::Facility::PasteKeys);
  EXPECT_EQ(report.state, platform::Road::State::Limited);
  EXPECT_NE(report.remedy.find("\"Allow remote interaction\""), std::string::npos) << report.remedy;
  EXPECT_FALSE(std::filesystem::exists(data / "remote-desktop-token"));

  auto entry = front_entry();
  inserter->capture_dictation_target(app);
  apply(kDictated);
  EXPECT_TRUE(session.saw("toast 3200: " + std::string(kCopiedClickField)));
  EXPECT_EQ(clipboard_text(), kDictated);
  EXPECT_EQ(entry->text().value_or(""), "");
}

// The user leaves the dialog unanswered: the road takes it down at its limit and
// says the question comes again at the next dictation. That dictation asks again and
// waits for the answer; allowed, its text lands once by the paste keys, the road's
// report changes by itself, with word to the listener, and nothing is made again.
TEST_F(RemoteDesktopOnGnome, UnansweredItIsAskedAgainAtTheNextDictation) {
  // The road outlives the test (its thread keeps it) and still speaks when the portal
  // goes at the end: the counts are shared with it, not the test's own.
  auto changes_seen = std::make_shared<std::atomic<int>>(0);
  auto asks_seen = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& changes = *changes_seen;
  std::atomic<int>& asks = *asks_seen;
  auto events = std::make_shared<platform::RoadEvents>();
  events->on_changed([changes_seen](platform::Facility f) {
    if (f == platform::Facility::PasteKeys) ++*changes_seen;
  });
  events->on_about_to_ask([asks_seen](platform::Facility f) {
    if (f == platform::Facility::PasteKeys) ++*asks_seen;
  });
  // 20 s stands in for the user's minutes: the limit is the road's own, whatever it is.
  auto made = platform::portal_remote_desktop_synth(data / "remote-desktop-token",
                                                    {.consent = 20s, .asks_at_each_start = true}, events);
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<platform::RemoteDesktopKeys> road = *made;
  Timings timings;
  timings.probe_limit = 5s;
  inserter = Inserter::create({facilities->focus(), platform::system_accessibility(), road, facilities->clipboard(), false},
                              session.hooks(), timings);
  EXPECT_TRUE(pump_until([&] { return asks.load() == 1; }, 10s)) << "the first dialog was not announced";

  ASSERT_EQ(answered(*road), platform::RemoteDesktopKeys::State::TimedOut);
  const auto waiting = road->limits_now();
  ASSERT_TRUE(waiting);
  EXPECT_NE(waiting->note.find("it is asked again at your next dictation"), std::string::npos) << waiting->note;
  EXPECT_TRUE(pump_until([&] { return changes.load() >= 1; }, 5s)) << "the listener heard nothing of the time-out";

  auto entry = front_entry();
  entry->command("COPY " + test::hex("the user's earlier copy"));
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "the user's earlier copy"; }, 10s));
  inserter->capture_dictation_target(app);
  const int changes_before = changes.load();
  session.polish_again();
  test::LogCapture log;
  std::atomic<bool> done{false};
  std::thread job([&] {
    inserter->apply_result(app, kDictated, std::nullopt, std::nullopt);
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return asks.load() == 2; }, 10s)) << "the dictation did not ask again";
  EXPECT_EQ(road->state(), platform::RemoteDesktopKeys::State::Asking);
  // (No ASSERT while the job runs: its thread is joined below.)
  const auto asking = road->limits_now();
  EXPECT_TRUE(asking && asking->note.find("is asking whether") != std::string::npos) << (asking ? asking->note : "");
  EXPECT_FALSE(done.load()) << "the dictation did not wait for the answer";
  EXPECT_EQ(entry->text().value_or(""), "");
  const int changes_asking = changes.load();
  EXPECT_GT(changes_asking, changes_before) << "the listener heard nothing of the question";
  const bool allowed_there = test::GnomePortal::answer("allow");
  EXPECT_TRUE(allowed_there) << "the dialog was not there again";
  EXPECT_TRUE(pump_until([&] { return done.load(); }, 40s)) << "the dictation did not end";
  job.join();
  ASSERT_TRUE(allowed_there);
  ASSERT_EQ(road->state(), platform::RemoteDesktopKeys::State::Ready);
  EXPECT_TRUE(pump_until([&] { return entry->text() == kDictated; })) << entry->text().value_or("<nothing>");
  EXPECT_THAT(log.out(), Contains("[zerin] paste sent"));
  EXPECT_FALSE(session.called("toast"));
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "the restore did not end";
  EXPECT_EQ(clipboard_text(), "the user's earlier copy");
  EXPECT_TRUE(pump_until([&] { return changes.load() > changes_asking; }, 5s)) << "the listener heard nothing of the consent";
  // GNOME 43's portal keeps no consent, which its report goes on saying.
  const auto allowed = road->limits_now();
  if (test::GnomePortal::version() >= 2) {
    EXPECT_FALSE(allowed) << allowed->note;
  } else {
    ASSERT_TRUE(allowed);
    EXPECT_NE(allowed->note.find("does not keep its consent"), std::string::npos) << allowed->note;
  }

  // Allowed, the next dictation goes in by the paste keys of the same road, unasked.
  auto a11y = platform::system_accessibility();
  ASSERT_TRUE(pump_until([&] { return a11y->focused_element(entry->pid()).has_value(); }, 20s))
      << "the entry did not get the focus back from the dialog";
  inserter->capture_dictation_target(app);
  test::LogCapture next_log;
  apply(kDictated);
  const std::string twice = std::string(kDictated) + kDictated;
  EXPECT_TRUE(pump_until([&] { return entry->text() == twice; })) << entry->text().value_or("<nothing>");
  EXPECT_THAT(next_log.out(), Contains("[zerin] paste sent"));
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "the restore did not end";
  EXPECT_EQ(entry->text(), twice) << "each inserted once";
  EXPECT_EQ(asks.load(), 2) << "asked a third time";
}

}  // namespace
}  // namespace voxkite::insertion
