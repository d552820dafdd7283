// What the built program tells the user when a dictation cannot simply go through,
// driven only from outside: signed out, the push-to-talk key brings the settings
// window up on the sign-in page with the notice; a failing service leaves the error
// chip, whose Retry (Enter) transcribes the kept recording again and whose Cancel
// (Escape) drops it; a service that drops the connection or never answers keeps the
// recording too, and the retry lands the text once; a recording that runs to the ten-minute limit (the test build's
// limit clock sped up) gets its two warnings, is stopped and is kept.
// display: private
// lock: loopback-ports
#include "base/fs.hpp"
#include "tests/support/app_session.hpp"
#include "tests/support/dictation_helpers.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/tray_watcher.hpp"
#include "tests/support/x_windows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;
using namespace voxkite::test;

namespace {

const bool target_mode = run_target_if_asked();

constexpr unsigned long kReturn = 0xff0d;

// The service is down: the first answer and the one retry the client makes on its own.
void service_fails_twice(MakerApi& api) {
  for (int i = 0; i < 2; ++i)
    api.push_reply("POST", "/v1/dictate",
                   {503, R"({"error":{"code":"UPSTREAM_UNAVAILABLE","message":"down","request_id":null}})"});
}

constexpr const char* kChipShown = "[zerin] processing window shown (visible=Ok(true), mode=ErrorChip)";

struct Notices : ::testing::Test {
  UserAccount account;  // first: its bus daemon must not inherit the stand-ins' sockets
  LoopbackServices services;
  std::unique_ptr<TrayWatcher> tray;
  Keyboard keys;
  XWindows windows;
  FakeUser user = services.add_user();
  std::unique_ptr<ProgramRun> program;

  void SetUp() override {
    ASSERT_FALSE(account.problem()) << *account.problem();
    ASSERT_TRUE(keys.ok());
    ASSERT_TRUE(windows.ok());
    tray = std::make_unique<TrayWatcher>();
  }

  // Starts the program (signed in unless told otherwise) and waits for its dictation
  // setup; `env` is added to the program's environment for this run only.
  void start(bool signed_in, std::optional<std::pair<const char*, const char*>> env = std::nullopt) {
    if (signed_in) services.save_session(account.app_data(), user);
    if (env) ::setenv(env->first, env->second, 1);
    program = std::make_unique<ProgramRun>(account);
    if (env) ::unsetenv(env->first);
    ASSERT_TRUE(pump_until([&] { return tray->first_registered().has_value(); }, 60s)) << program->log();
    ASSERT_TRUE(program->wait_log("[zerin] overlay compositor primed", 60s)) << program->log();
    if (signed_in) {
      ASSERT_TRUE(wait_shortcuts_registered(*program, 60s)) << program->log();
    }
  }

  void dictate(const std::filesystem::path& wav) {
    keys.press(key::kAltRight);
    EXPECT_TRUE(tray->offers("Stop Recording")) << program->log();
    play_into_microphone(wav);
    keys.release(key::kAltRight);
  }

  bool chip_visible() { return windows.visible("VoxKite Preview"); }
  // The settings window (the capsule and toast windows share its title, not its size).
  bool settings_visible() { return windows.visible("VoxKite", kSettingsMinWidth); }
  static constexpr int kSettingsMinWidth = 700;
  // The settings page is dark; the window before its page has drawn is light.
  bool page_drawn() { return windows.brightness("VoxKite", kSettingsMinWidth).value_or(1.0) < 0.5; }

  // The settings window as it is now in `shot`, when it looks as it did a moment ago.
  bool settled(std::filesystem::path& shot) {
    const auto a = account.dir.path() / "settings-a.png", b = account.dir.path() / "settings-b.png";
    if (!windows.capture("VoxKite", kSettingsMinWidth, a)) return false;
    pump_until([] { return false; }, 500ms);
    if (!windows.capture("VoxKite", kSettingsMinWidth, b)) return false;
    if (XWindows::differing_pixels(a, b).value_or(1'000'000) > 200) return false;
    shot = b;
    return true;
  }

  // Kept for a person to look at when VOXKITE_KEEP_SCREENSHOTS names a folder, once
  // the page has had `settle` to draw.
  void keep_screenshot(const std::string& name, std::chrono::milliseconds settle) {
    if (const char* folder = std::getenv("VOXKITE_KEEP_SCREENSHOTS")) {
      pump_until([] { return false; }, settle);
      EXPECT_TRUE(windows.screenshot(std::filesystem::path(folder) / name)) << "no screenshot";
    }
  }
};

TEST_F(Notices, SignedOutThePushToTalkKeyOpensSettingsOnTheSignInPageWithTheNotice) {
  start(false);
  std::filesystem::path before;
  // A signed-out start shows the sign-in page by itself; the user, once it has drawn
  // (a notice sent to a page still loading is lost), closes it first.
  if (pump_until([&] { return settings_visible(); }, 10s)) {
    ASSERT_TRUE(pump_until([&] { return page_drawn(); }, 30s)) << "the settings page never drew";
    // Once it has settled: the page's fields come in a moment after its frame.
    ASSERT_TRUE(pump_until([&] { return settled(before); }, 20s)) << "the sign-in page kept changing";
    ASSERT_TRUE(windows.close("VoxKite", kSettingsMinWidth));
    ASSERT_TRUE(pump_until([&] { return !settings_visible(); }, 10s)) << "the settings window stayed";
  }
  auto entry = start_focused_entry();

  // Held as a person holds it: a release before the recording's start-up has looked
  // at the session ends that start-up before it does.
  keys.press(key::kAltRight);
  const bool shown = pump_until([&] { return settings_visible(); }, 20s);
  keys.release(key::kAltRight);
  ASSERT_TRUE(shown) << program->log();
  EXPECT_TRUE(pump_until([&] { return windows.active_name() == std::optional<std::string>("VoxKite"); }, 10s))
      << "the settings window did not take the focus: " << windows.active_name().value_or("<none>");
  // The page: the sign-in gate as before, now with the notice above it (a picture of
  // the same page with the banner differs from the one without in thousands of
  // pixels; a blinking caret in a few dozen).
  ASSERT_FALSE(before.empty()) << "the start showed no sign-in page to compare with";
  const auto after = account.dir.path() / "settings-after.png";
  EXPECT_TRUE(pump_until(
      [&] {
        if (!windows.capture("VoxKite", kSettingsMinWidth, after)) return false;
        return XWindows::differing_pixels(before, after).value_or(0) > 3'000;
      },
      10s))
      << "the sign-in page shows no notice";
  keep_screenshot("signed-out-notice.png", 0ms);
  // Nothing was recorded or sent.
  EXPECT_EQ(services.api.count("POST", "/v1/dictate"), 0u);
  EXPECT_FALSE(program->logged("[zerin] overlay shown")) << "a recording began without a session";
  EXPECT_EQ(entry->text().value_or(""), "");
}

// The chip's two actions as a person takes them: its keys, or a click on its buttons
// (where the chip's page draws them, 560 x 72, the buttons at its right end).
struct ChipUse {
  const char* name;
  void (*retry)(Keyboard&, XWindows&);
  void (*cancel)(Keyboard&, XWindows&);
};
const ChipUse kChipUses[] = {
    {"keys (Enter, Escape)", [](Keyboard& k, XWindows&) { k.tap(kReturn); },
     [](Keyboard& k, XWindows&) { k.tap(key::kEscape); }},
    {"clicks on Retry and Cancel", [](Keyboard&, XWindows& w) { EXPECT_TRUE(w.click("VoxKite Preview", 0, 437, 35)); },
     [](Keyboard&, XWindows& w) { EXPECT_TRUE(w.click("VoxKite Preview", 0, 509, 35)); }},
};

TEST_F(Notices, AServiceFailureLeavesTheChipWhoseRetryInsertsAndWhoseCancelDrops) {
  start(true);
  auto entry = start_focused_entry();
  const auto wav = spoken_words(account.dir.path());

  // Shows the chip for a dictation the service fails.
  auto fail_one = [&] {
    entry->command("CLEAR");
    ASSERT_TRUE(pump_until([&] { return entry->text().value_or("") == ""; }, 5s));
    services.api.clear_log();
    service_fails_twice(services.api);
    const std::size_t chips = program->count(kChipShown);
    dictate(wav);
    // The client tries once more a second after the first refusal; the chip comes after both.
    ASSERT_TRUE(pump_until([&] { return services.api.count("POST", "/v1/dictate") == 2u; }, 30s)) << program->log();
    ASSERT_TRUE(pump_until([&] { return program->count(kChipShown) > chips; }, 30s)) << program->log();
    ASSERT_TRUE(pump_until([&] { return chip_visible(); }, 10s)) << "the error chip is not on the screen";
    // The chip takes the keyboard focus, as it is made to, and its page draws (the
    // window is black before).
    EXPECT_TRUE(pump_until([&] { return windows.active_name() == std::optional<std::string>("VoxKite Preview"); }, 10s))
        << "in front: " << windows.active_name().value_or("<none>");
    EXPECT_TRUE(pump_until([&] { return windows.brightness("VoxKite Preview").value_or(0) > 0.05; }, 10s))
        << "the chip never drew";
    EXPECT_EQ(services.api.count("POST", "/v1/dictate"), 2u);
  };

  for (const ChipUse& use : kChipUses) {
    SCOPED_TRACE(use.name);
    // Retry.
    fail_one();
    if (HasFatalFailure()) return;
    keep_screenshot("error-chip.png", 1s);
    services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished, "req_notice_1"));
    use.retry(keys, windows);
    ASSERT_TRUE(pump_until([&] { return entry->text() == std::optional<std::string>(kPolished); }, 30s))
        << "entry: '" << entry->text().value_or("") << "', in front: " << windows.active_name().value_or("<none>")
        << "\n" << program->log();
    EXPECT_EQ(services.api.count("POST", "/v1/dictate"), 3u) << "the retry sends the kept recording once";
    const auto uploads = services.api.requests_to("POST", "/v1/dictate");
    ASSERT_EQ(uploads.size(), 3u);
    ASSERT_NE(uploads[0].part("audio"), nullptr);
    ASSERT_NE(uploads[2].part("audio"), nullptr);
    EXPECT_EQ(uploads[2].part("audio")->content, uploads[0].part("audio")->content) << "a retry needs no new recording";
    EXPECT_TRUE(pump_until([&] { return !chip_visible(); }, 10s)) << "the chip stayed after the retry";

    // Cancel.
    fail_one();
    if (HasFatalFailure()) return;
    use.cancel(keys, windows);
    EXPECT_TRUE(pump_until([&] { return !chip_visible(); }, 10s)) << "Cancel left the chip";
    // The next dictation goes through on its own, so the cancelled one is over by then.
    services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished, "req_notice_1"));
    dictate(wav);
    ASSERT_TRUE(pump_until([&] { return entry->text() == std::optional<std::string>(kPolished); }, 30s))
        << "entry: '" << entry->text().value_or("") << "'\n" << program->log();
    EXPECT_EQ(services.api.count("POST", "/v1/dictate"), 3u) << "the cancelled recording was sent again";
  }
}

// The service ends the connection with no answer, or never answers within the
// client's limit (shortened by the test build to 3 s): what the user said is kept.
struct LostConnection {
  const char* id;
  CannedReply reply;
  std::optional<std::pair<const char*, const char*>> env;
  const char* shot;
};
const LostConnection kLostConnections[] = {
    {"Dropped", CannedReply{.drop = true}, std::nullopt, "error-chip-dropped.png"},
    {"TimedOut", CannedReply{.delay = 6s}, std::pair{"VOXKITE_TEST_REQUEST_TIMEOUT_MS", "3000"},
     "error-chip-timeout.png"},
};

class NoAnswer : public Notices, public ::testing::WithParamInterface<LostConnection> {};

TEST_P(NoAnswer, KeepsTheRecordingAndItsRetryLandsTheTextOnce) {
  const LostConnection& lost = GetParam();
  start(true, lost.env);
  auto entry = start_focused_entry();
  const auto wav = spoken_words(account.dir.path());
  const auto history = account.user_folder(user.id) / "history.json";
  const auto entries = [&] {
    auto text = voxkite::fs::read_file(history);
    auto h = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json::array();
    return h.is_array() ? h : nlohmann::json::array();
  };

  // Every attempt the client makes on its own (its repeat, libcurl's on a kept
  // connection) meets the same service.
  for (int i = 0; i < 6; ++i) services.api.push_reply("POST", "/v1/dictate", lost.reply);
  dictate(wav);
  ASSERT_TRUE(program->wait_log("[zerin] dictate failed", 60s)) << program->log();
  EXPECT_TRUE(program->logged("No connection. Your recording is kept. Try again. [retry_cancel]")) << program->log();
  EXPECT_FALSE(program->logged("Your recording was discarded")) << program->log();
  ASSERT_TRUE(pump_until([&] { return chip_visible(); }, 10s)) << "the error chip is not on the screen";
  EXPECT_TRUE(pump_until([&] { return windows.active_name() == std::optional<std::string>("VoxKite Preview"); }, 10s))
      << "in front: " << windows.active_name().value_or("<none>");
  // Its page draws (the window is black before), and only then takes keys.
  EXPECT_TRUE(pump_until([&] { return windows.brightness("VoxKite Preview").value_or(0) > 0.05; }, 10s))
      << "the chip never drew";
  keep_screenshot(lost.shot, 1s);
  const std::size_t sent = services.api.count("POST", "/v1/dictate");
  const auto first_upload = services.api.requests_to("POST", "/v1/dictate").front();
  EXPECT_TRUE(entries().empty()) << "a failed dictation wrote history";

  // The service is back: Enter retries the kept recording.
  services.api.clear_replies();
  services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished, "req_back_1"));
  keys.tap(kReturn);
  ASSERT_TRUE(pump_until([&] { return entry->text() == std::optional<std::string>(kPolished); }, 30s))
      << "entry: '" << entry->text().value_or("") << "', in front: " << windows.active_name().value_or("<none>")
      << "\n" << program->log();
  EXPECT_EQ(services.api.count("POST", "/v1/dictate"), sent + 1) << "the retry sends the kept recording once";
  const auto retried = services.api.requests_to("POST", "/v1/dictate").back();
  ASSERT_NE(retried.part("audio"), nullptr);
  ASSERT_NE(first_upload.part("audio"), nullptr);
  EXPECT_EQ(retried.part("audio")->content, first_upload.part("audio")->content) << "a retry needs no new recording";
  EXPECT_TRUE(pump_until([&] { return !chip_visible(); }, 10s)) << "the chip stayed after the retry";
  ASSERT_TRUE(pump_until([&] { return entries().size() == 1u; }, 10s)) << entries().dump();
  EXPECT_EQ(entries()[0].value("polished_text", ""), kPolished) << entries().dump();
  // Landed once: nothing pastes it a second time a moment later.
  pump_until([] { return false; }, 1s);
  EXPECT_EQ(entry->text().value_or(""), kPolished);
  EXPECT_EQ(entries().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Service, NoAnswer, ::testing::ValuesIn(kLostConnections),
                         [](const auto& info) { return std::string(info.param.id); });

TEST_F(Notices, ARecordingThatReachesTheLimitIsWarnedStoppedAndKept) {
  // Sixty times as fast: the ten minutes pass in ten seconds.
  start(true, std::pair{"VOXKITE_TEST_LIMIT_CLOCK_RATE", "60"});
  EXPECT_TRUE(program->logged("the recording limit's clock runs 60 times as fast")) << program->log();
  auto entry = start_focused_entry();
  const auto wav = spoken_words(account.dir.path());
  services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished, "req_notice_1"));

  // Started with the toggle shortcut and never stopped by the user.
  keys.chord({key::kControlLeft, key::kShiftLeft, key::kSpace});
  ASSERT_TRUE(program->wait_log("[zerin] overlay shown", 10s)) << program->log();
  play_into_microphone(wav);

  const char* notices[] = {"[zerin] toast:show \"Almost at 10 minutes. Stop soon so we can keep this dictation.\"",
                           "[zerin] toast:show \"30 seconds left. Stop now to keep what you said.\"",
                           "[voxkite] recording reached 590s; stopping so this dictation can be kept",
                           "[zerin] toast:show \"10-minute limit reached. Keeping this dictation.\""};
  for (const char* notice : notices) ASSERT_TRUE(program->wait_log(notice, 30s)) << notice << "\n" << program->log();
  // In that order.
  const std::string out = program->out() + program->err();
  EXPECT_LT(out.find(notices[0]), out.find(notices[1]));

  ASSERT_TRUE(pump_until([&] { return entry->text() == std::optional<std::string>(kPolished); }, 30s))
      << "entry: '" << entry->text().value_or("") << "'\n" << program->log();
  EXPECT_EQ(services.api.count("POST", "/v1/dictate"), 1u);
  auto upload = services.api.requests_to("POST", "/v1/dictate").front();
  ASSERT_NE(upload.part("audio"), nullptr);
  EXPECT_TRUE(program->wait_log("[voxkite] --- this dictation ---", 10s));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
