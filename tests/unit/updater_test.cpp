// link: voxkite_shell
// The updater's rules: preferences file, dialog states and sizes, placement, the
// download percentage, friendly errors, and the check / install flows with a
// scripted update service and the recording shell.
#include "src/updater/updater.hpp"

#include "base/fs.hpp"
#include "build_config.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

using namespace voxkite;
using namespace voxkite::updater;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only a test build lets the environment put the first silent check off.
TEST(UpdateChecks, TheUsersBuildReadsNoCheckDelayFromTheEnvironment) {
  EXPECT_TRUE(build::kFirstUpdateCheckDelayVariable.empty());
}

// Follows the preferences from raw text to struct, from struct to text, and then through a real
// file in a temporary folder.
TEST(UpdatePrefs, ReadsWithDefaultsAndWritesItsOwnLayout) {
  struct Case {
    const char* text;
    UpdatePrefs want;
  };
  // Reading never fails: empty text, broken JSON and JSON that is not an object all give the
  // defaults. A known key of the wrong type discards the whole file, so the third case loses its
  // valid auto_install as well. Unknown keys such as "other" are ignored, and a negative
  // remind_after is kept as it is.
  const Case cases[] = {
      {"", {}},
      {R"({"auto_install": true})", {true, "", 0}},
      {R"({"remind_after": "tomorrow", "auto_install": true})", {}},
      {R"({"remind_after": -5, "skipped_version": "0.2.0", "other": [1]})", {false, "0.2.0", -5}},
      {"[]", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UpdatePrefs got = read_update_prefs(c.text);
    EXPECT_EQ(got.auto_install, c.want.auto_install);
    EXPECT_EQ(got.skipped_version, c.want.skipped_version);
    EXPECT_EQ(got.remind_after, c.want.remind_after);
  }
  // The text is compared byte for byte: two-space indent, fixed key order, no newline at the end.
  EXPECT_EQ(render_update_prefs({false, "", 0}),
            "{\n  \"auto_install\": false,\n  \"skipped_version\": \"\",\n  \"remind_after\": 0\n}");

  test::TempDir dir;
  EXPECT_EQ(load_update_prefs(dir.path()).remind_after, 0);  // no file yet
  (void)fs::write_file_atomic(dir / "update-prefs.json", R"({"remind_after": -7, "x": 1, "auto_install": true})");
  // A load followed by a save rewrites the file in the updater's own layout. The unknown key "x"
  // disappears, the missing skipped_version appears as an empty string, and -7 survives unchanged.
  save_update_prefs(dir.path(), load_update_prefs(dir.path()));
  EXPECT_EQ(*fs::read_file(dir / "update-prefs.json"),
            "{\n  \"auto_install\": true,\n  \"skipped_version\": \"\",\n  \"remind_after\": -7\n}");
}

TEST(UpdateDialog, StatesSizesPlacementAndPercentages) {
  // The whole JSON text is compared, so the key names and their order are fixed here. make() fills
  // only phase, title and detail; the other fields keep their defaults, among them a progress of
  // -1.
  EXPECT_EQ(json::dump_compact(UpdateDialogState::make("checking", "Checking for updates",
                                                       "Looking for a newer VoxKite release\xE2\x80\xA6")
                                   .to_json()),
            "{\"phase\":\"checking\",\"title\":\"Checking for updates\",\"detail\":\"Looking for a newer VoxKite "
            "release\xE2\x80\xA6\",\"version\":\"\",\"currentVersion\":\"\",\"notes\":\"\",\"progress\":-1,"
            "\"autoInstall\":false,\"showOk\":false}");
  struct SizeCase {
    const char* phase;
    double w, h;
  };
  // The three working phases share the low size, "available" gets the large one and "error" a
  // taller one. A phase the function does not know, here "anything", falls back to 460 by 158, the
  // size of "ready" and "up_to_date".
  for (const SizeCase& c : {SizeCase{"checking", 460, 118}, {"downloading", 460, 118}, {"extracting", 460, 118},
                            {"available", 540, 468}, {"error", 460, 186}, {"up_to_date", 460, 158},
                            {"ready", 460, 158}, {"anything", 460, 158}}) {
    EXPECT_EQ(dialog_size(c.phase).width, c.w) << c.phase;
    EXPECT_EQ(dialog_size(c.phase).height, c.h) << c.phase;
  }
  // The dialog size is logical and the monitor's is physical, so the size is scaled by 1.5 before
  // centring: 540 by 468 becomes 810 by 702. Then x = 1920 + (2560 - 810) / 2 = 2795 and y = 0 +
  // (1440 - 702) / 2 = 369.
  const shell::Position at = centred_on({"", 1920, 0, 2560, 1440, 1.5}, {540, 468});
  EXPECT_EQ(at.x, 2795);
  EXPECT_EQ(at.y, 369);

  // 1,000 bytes in chunks of 4, 4, 2 and 990: 0, 1, 1, 100.
  std::uint64_t got = 0;
  std::vector<std::int32_t> percents;
  // The function takes the running total, not the chunk length. The totals 4, 8, 10 and 1000 are
  // 0.4, 0.8, 1 and 100 percent; 0.8 gives 1, so the result is rounded to the nearest whole
  // number, not cut.
  for (std::uint64_t n : {4, 4, 2, 990}) percents.push_back(download_percent(got += n, 1000));
  EXPECT_THAT(percents, ElementsAre(0, 1, 1, 100));
  // Receiving more than the announced total stays at 100.
  EXPECT_EQ(download_percent(2000, 1000), 100);
}

TEST(UpdateDialog, FriendlyErrors) {
  const std::string long_text(200, 'x');
  struct Case {
    std::string text, want;
  };
  // A text that matches both groups, such as "dns failed with 404", gets the service sentence, so
  // that group wins over the connection one. Other texts pass through up to 160 characters. The
  // 200-character one is cut to 157 plus an ellipsis, which takes three bytes in UTF-8, so the
  // result is again 160 bytes long.
  const Case cases[] = {
      {"the release json at https://h/v1/desktop/latest.json answered status 404", std::string(kServiceSentence)},
      {"Not Found", std::string(kServiceSentence)},
      {"DNS lookup failed", std::string(kConnectionSentence)},
      {"dns failed with 404", std::string(kServiceSentence)},
      {"Operation timed out", std::string(kConnectionSentence)},
      {"signature verification failed: bad key", "signature verification failed: bad key"},
      {long_text, std::string(157, 'x') + "\xE2\x80\xA6"},
      {std::string(160, 'y'), std::string(160, 'y')},
  };
  for (const Case& c : cases) EXPECT_EQ(friendly_update_error(c.text), c.want) << c.text;
}

namespace {

// A scripted self-update service: check answers, download chunks, install results.
struct ScriptedService {
  // Held by check() while it records the version and takes the next answer.
  std::mutex mu;
  // Answers are used from the front, one for each call of check(). An entry is a release, an empty
  // optional for "nothing newer", or an error text.
  std::deque<std::expected<std::optional<Release>, std::string>> checks;
  // Pairs of chunk length and announced total; the lengths add up to 1000, so a full run ends at
  // 100 percent.
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks = {{4, 1000}, {4, 1000}, {2, 1000}, {990, 1000}};
  std::expected<void, std::string> install_result;
  // A default std::expected<void, ...> holds success, so a test sets this or install_result only
  // when it wants a refusal.
  std::expected<void, std::string> can_install_result;
  int installs = 0;
  int downloads = 0;
  std::vector<std::string> checked_against;  // the versions checks compared with
  std::vector<std::string> installed_over;   // the versions installations replaced
  // Runs inside download(), before the first chunk is reported, which lets a test act while an
  // operation is still under way.
  std::function<void()> during_download;

  // Holds only a pointer to the service and owns nothing. The updater can therefore make and
  // destroy checkers freely while the script and the counters live on in the fixture.
  struct Checker : UpdateChecker {
    ScriptedService* s;
    explicit Checker(ScriptedService* s) : s(s) {}
    std::expected<std::optional<Release>, std::string> check(std::string_view current) override {
      std::lock_guard lock(s->mu);
      s->checked_against.emplace_back(current);
      // An exhausted script answers as if no newer release existed, not with an error.
      if (s->checks.empty()) return std::optional<Release>{};
      auto r = s->checks.front();
      s->checks.pop_front();
      return r;
    }
    std::expected<void, std::string> can_install() override { return s->can_install_result; }
    std::expected<DownloadedPackage, std::string> download(const Release&, const ChunkFn& on_chunk,
                                                           const std::function<void()>& on_finished) override {
      ++s->downloads;
      if (s->during_download) s->during_download();
      // Each chunk is reported with its own length; adding them up is left to the receiver of the
      // callback.
      for (auto [n, total] : s->chunks) on_chunk(n, total);
      // Called after the last chunk and before the return, matching the flow tests, which expect
      // "extracting" after the last percentage.
      on_finished();
      return DownloadedPackage{};
    }
    std::expected<void, std::string> install(const Release&, const DownloadedPackage&,
                                             std::string_view current) override {
      // Counted and recorded before the scripted result is returned, so a refused installation
      // shows up in both as well.
      ++s->installs;
      s->installed_over.emplace_back(current);
      return s->install_result;
    }
  };
};

// Only the version differs between the releases used here. "Fixes." comes back as the notes in the
// dialog state.
Release release(std::string version) { return {std::move(version), "Fixes.", std::nullopt, "http://x/p", "sig"}; }

// Fixture for the flow tests: a real Updater wired to a recording app, a manual clock, the
// scripted service and a temporary data folder. A test queues answers, calls the updater, settles,
// and then reads the journal, the dialog state or the log.
struct Flow : ::testing::Test {
  test::TempDir dir;
  test::FakeApp app;
  ManualClock clock;
  ScriptedService service;
  bool preview_active = false;
  test::LogCapture logs;
  // Declared last on purpose: its options refer to the app, the clock and, through this, the other
  // members. Members are built in order and destroyed in reverse, so those exist before the
  // updater does and outlast the fixture's hold on it.
  std::shared_ptr<Updater> updater = Updater::create(app, UpdaterOptions{
      .running_version = "0.1.23",
      .make_checker = [this]() -> std::expected<std::unique_ptr<UpdateChecker>, std::string> {
        // Every call makes a new checker over the same service, so queued answers and counts carry
        // over from one operation to the next.
        return std::make_unique<ScriptedService::Checker>(&service);
      },
      .app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir.path(); },
      .preview_is_active = [this] { return preview_active; },
      .clock = &clock,
  });

  // Window work runs inline (on the updater's threads), so the journal keeps the
  // order in which the dialog was told things, as the main loop would.
  ~Flow() override {
    // Background work must end before the members it uses are destroyed, and they go right after
    // this body.
    updater->wait_idle();
    app.drain();
  }
  // Runs a check to its end and the window work it posted.
  void run(bool silent) {
    updater->check_for_updates(silent);
    settle();
  }
  void settle() {
    // The order matters: the work has to finish first, because it may still post window work that
    // drain() then runs.
    updater->wait_idle();
    app.drain();
  }
  // The phases the dialog window was sent, in order.
  std::vector<std::string> phases() {
    // Rebuilds the phases from the journal's text lines, keeping only state events sent to the
    // update dialog. Clearing the journal therefore starts a new sequence.
    std::vector<std::string> out;
    for (const auto& line : app.journal) {
      const std::string prefix = "emit_to update-dialog update-dialog:state ";
      if (!line.starts_with(prefix)) continue;
      auto j = nlohmann::json::parse(line.substr(prefix.size()));
      std::string p = j["phase"];
      // Only downloading phases carry their percentage, as in "downloading:100", so tests can tell
      // successive progress events apart.
      if (p == "downloading") p += ":" + std::to_string(j["progress"].get<int>());
      out.push_back(p);
    }
    return out;
  }
  void write_prefs(const UpdatePrefs& p) { save_update_prefs(dir.path(), p); }
};

}  // namespace

TEST_F(Flow, SilentChecksHonourSkipRemindAndPreview) {
  struct Case {
    const char* name;
    UpdatePrefs prefs;
    bool preview;
    bool offered;
  };
  // Agrees with the manual clock's time, which DialogCommands also relies on. So now + 3600 lies
  // in the future and holds the offer back, while now - 1 has passed and does not.
  const std::int64_t now = 1'700'000'000;
  const Case cases[] = {
      {"skipped version", {false, "0.2.0", 0}, false, false},
      {"other version skipped", {false, "0.1.99", 0}, false, true},
      {"reminded for an hour", {false, "", now + 3600}, false, false},
      {"reminder passed", {false, "", now - 1}, false, true},
      {"preview showing", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.journal.clear();
    // A release left pending by the case before would make has_pending_update() true even where
    // nothing was offered.
    updater->drop_pending_update();
    write_prefs(c.prefs);
    preview_active = c.preview;
    service.checks.push_back(std::optional<Release>{release("0.2.0")});
    run(true);
    // A silent check sends no "checking" phase: the user sees either the offer or nothing at all.
    EXPECT_EQ(phases(), c.offered ? std::vector<std::string>{"available"} : std::vector<std::string>{});
    EXPECT_EQ(updater->has_pending_update(), c.offered);
  }
  // An interactive check offers the skipped version all the same.
  app.journal.clear();
  // All three reasons that hold back a silent check are set at once: the skipped version, a
  // running reminder and an active preview. The interactive check passes over each of them.
  write_prefs({false, "0.2.0", now + 3600});
  preview_active = true;
  service.checks.push_back(std::optional<Release>{release("0.2.0")});
  run(false);
  EXPECT_THAT(phases(), ElementsAre("checking", "available"));
  auto state = updater->dialog_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->detail, "VoxKite 0.2.0 is now available\xE2\x80\x94you have 0.1.23. Would you like to install it now?");
  EXPECT_EQ(state->current_version, "0.1.23");
  EXPECT_EQ(state->notes, "Fixes.");
}

TEST_F(Flow, InteractiveResultsAndFailures) {
  service.checks.push_back(std::optional<Release>{});
  run(false);
  EXPECT_THAT(phases(), ElementsAre("checking", "up_to_date"));
  EXPECT_EQ(updater->dialog_state()->detail, "VoxKite 0.1.23 is currently the newest version available.");
  EXPECT_TRUE(updater->dialog_state()->show_ok);

  app.journal.clear();
  service.checks.push_back(std::unexpected(std::string("network error fetching https://h/x: Could not resolve host")));
  run(false);
  EXPECT_THAT(phases(), ElementsAre("checking", "error"));
  EXPECT_EQ(updater->dialog_state()->title, "Couldn't check for updates");
  // The dialog gets the friendly sentence, while the log line checked next keeps the raw error
  // text for diagnosis.
  EXPECT_EQ(updater->dialog_state()->detail, kConnectionSentence);
  EXPECT_THAT(logs.err().back(), HasSubstr("[zerin] update check failed (silent=false): network error"));

  // A silent failure is only logged.
  app.journal.clear();
  service.checks.push_back(std::unexpected(std::string("boom")));
  run(true);
  EXPECT_TRUE(phases().empty());
  EXPECT_EQ(logs.err().back(), "[zerin] update check failed (silent=true): boom");
  // The running flag must be cleared after a failure too, or later operations would be turned
  // away.
  EXPECT_FALSE(updater->operation_running());
}

TEST_F(Flow, InstallShowsProgressThenReadyAndFailuresEndInError) {
  service.checks.push_back(std::optional<Release>{release("0.2.0")});
  run(false);
  app.journal.clear();
  updater->update_install();
  settle();
  // The first "downloading:0" is sent before any chunk arrives. The chunks then give 0, 1, 1 and
  // 100; the third repeats the percentage before it and sends no event, which leaves four
  // downloading phases instead of five.
  EXPECT_THAT(phases(), ElementsAre("downloading:0", "downloading:0", "downloading:1", "downloading:100", "extracting",
                                    "ready"));
  EXPECT_EQ(updater->dialog_state()->detail, "VoxKite 0.2.0 will be used the next time the app starts.");
  EXPECT_EQ(updater->dialog_state()->progress, 100);
  EXPECT_FALSE(updater->operation_running());
  EXPECT_FALSE(updater->has_pending_update());

  // A refused package: "Update failed", nothing pending, the flag cleared.
  service.checks.push_back(std::optional<Release>{release("0.2.1")});
  run(false);
  // The refusal comes from install(), so the download itself has already succeeded when the error
  // phase is sent.
  service.install_result = std::unexpected(std::string("signature verification failed: the package's signature does not match"));
  app.journal.clear();
  updater->update_install();
  settle();
  EXPECT_EQ(phases().back(), "error");
  EXPECT_EQ(updater->dialog_state()->title, "Update failed");
  EXPECT_FALSE(updater->has_pending_update());
  EXPECT_FALSE(updater->operation_running());
  EXPECT_THAT(logs.err().back(), HasSubstr("[zerin] update download/install failed: signature verification failed"));
}

// After an installation the program still runs the old release until it is
// relaunched; checks and the next installation compare with what is installed.
TEST_F(Flow, AfterAnInstallationTheInstalledReleaseIsTheOneToBeat) {
  service.checks.push_back(std::optional<Release>{release("0.2.0")});
  run(false);
  updater->update_install();
  settle();
  ASSERT_EQ(updater->dialog_state()->phase, "ready");
  EXPECT_EQ(updater->installed_version(), "0.2.0");

  service.checks.push_back(std::optional<Release>{release("0.3.0")});
  run(true);
  updater->update_install();
  settle();
  // The running version stays 0.1.23 throughout. The second check and the second installation are
  // given 0.2.0 because the first installation succeeded.
  EXPECT_THAT(service.checked_against, ElementsAre("0.1.23", "0.2.0"));
  EXPECT_THAT(service.installed_over, ElementsAre("0.1.23", "0.2.0"));

  // A failed installation changes nothing.
  service.checks.push_back(std::optional<Release>{release("0.4.0")});
  service.install_result = std::unexpected(std::string("boom"));
  run(false);
  updater->update_install();
  settle();
  // It stays at 0.3.0, the last version that installed successfully, not 0.4.0.
  EXPECT_EQ(updater->installed_version(), "0.3.0");
}

TEST_F(Flow, ACopyThatCannotReplaceItselfSaysSoBeforeAnyDownload) {
  // Each reason reaches the user whole, as written.
  for (auto sentence : {kNotFromPackageSentence, kForeignFilesSentence, kNotWritableSentence, kMountPointSentence,
                        kNoExchangeSentence})
    EXPECT_EQ(friendly_update_error(sentence), sentence);
  service.can_install_result = std::unexpected(std::string(kForeignFilesSentence));
  service.checks.push_back(std::optional<Release>{release("0.2.0")});
  run(false);
  app.journal.clear();
  updater->update_install();
  settle();
  // The dialog opens its download phase first, and the refusal from can_install() then replaces it
  // with the error before download() is called.
  EXPECT_THAT(phases(), ElementsAre("downloading:0", "error"));
  EXPECT_EQ(updater->dialog_state()->title, "Update failed");
  EXPECT_EQ(updater->dialog_state()->detail, kForeignFilesSentence);
  EXPECT_EQ(service.downloads, 0);
  EXPECT_EQ(service.installs, 0);
  EXPECT_FALSE(updater->operation_running());
}

TEST_F(Flow, AutoInstallGoesStraightToTheDownloadAndOneOperationAtATime) {
  // With auto_install set, even a silent check goes on to install what it finds.
  write_prefs({true, "", 0});
  service.checks.push_back(std::optional<Release>{release("0.2.0")});
  // A tray check during the download does nothing.
  service.during_download = [&] { updater->check_for_updates(false); };
  run(true);
  settle();
  auto got = phases();
  ASSERT_FALSE(got.empty());
  // No "available" phase comes first, since the user is not asked.
  EXPECT_EQ(got.front(), "downloading:0");
  EXPECT_EQ(got.back(), "ready");
  // The check started from inside the download would have sent "checking" had it been accepted.
  EXPECT_EQ(std::count(got.begin(), got.end(), "checking"), 0);
  EXPECT_EQ(service.installs, 1);

  // Nothing pending: install runs an interactive check instead.
  app.journal.clear();
  service.during_download = nullptr;
  write_prefs({});
  service.checks.push_back(std::optional<Release>{});
  updater->update_install();
  settle();
  EXPECT_THAT(phases(), ElementsAre("checking", "up_to_date"));
}

TEST_F(Flow, DialogCommands) {
  EXPECT_FALSE(updater->dialog_state());  // before any dialog: null
  service.checks.push_back(std::optional<Release>{release("0.2.0")});
  run(false);

  updater->update_set_auto_install(true);
  settle();
  EXPECT_TRUE(load_update_prefs(dir.path()).auto_install);
  EXPECT_TRUE(updater->dialog_state()->auto_install);
  // Still only "checking" and "available" from the run above: the new value is stored in the state
  // without being sent to the window.
  EXPECT_EQ(phases().size(), 2u);  // no event for the check box

  app.journal.clear();
  updater->update_skip_version();
  settle();
  EXPECT_EQ(load_update_prefs(dir.path()).skipped_version, "0.2.0");
  EXPECT_FALSE(updater->has_pending_update());
  EXPECT_FALSE(updater->dialog_state());
  // Skipping sends no further state; closing the window is the only thing the journal shows.
  EXPECT_THAT(app.journal, ElementsAre("update-dialog: close"));

  // Skip with no dialog state only closes.
  write_prefs({});
  // There is no dialog state to take a version from, so the preferences just written must stay as
  // they are.
  updater->update_skip_version();
  settle();
  EXPECT_EQ(load_update_prefs(dir.path()).skipped_version, "");

  service.checks.push_back(std::optional<Release>{release("0.2.0")});
  run(false);
  updater->update_remind_later();
  settle();
  // The reminder is an absolute time in seconds, one day after the clock's present time:
  // 1,700,000,000 + 86,400 = 1,700,086,400.
  EXPECT_EQ(load_update_prefs(dir.path()).remind_after, 1'700'000'000 + 86'400);
  EXPECT_FALSE(updater->has_pending_update());
}

TEST_F(Flow, TheDialogWindowIsCreatedOnceThenResizedAndShown) {
  service.checks.push_back(std::optional<Release>{release("0.2.0")});
  run(false);
  // The run sends two states. "checking" creates the window and "available" reuses it, so there is
  // one creation but two shows and two focus calls.
  EXPECT_EQ(std::count(app.journal.begin(), app.journal.end(), "create_window update-dialog"), 1);
  EXPECT_EQ(std::count(app.journal.begin(), app.journal.end(), "update-dialog: show"), 2);
  EXPECT_EQ(std::count(app.journal.begin(), app.journal.end(), "update-dialog: set_focus"), 2);
}
