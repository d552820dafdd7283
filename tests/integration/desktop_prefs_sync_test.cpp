// The preference sync against the maker's API stand-in: the pull after sign-in
// merged into config.json or seeding the account, the platform seed, failures, the
// background push with two quick saves, the settings command reaching the account,
// and the mode catalog command.
#include "src/account/auth.hpp"
#include "src/sync/desktop_prefs.hpp"
#include "tests/support/api_harness.hpp"

#include "base/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace voxkite;
using namespace voxkite::prefs;
using voxkite::test::ApiHarness;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

namespace {

// Upper bound for each wait on the push worker, not a sleep: wait_idle returning false within it
// fails the test.
constexpr auto kWait = std::chrono::seconds(10);

// The blanks around the first shortcut are deliberate. The pull test expects the config to hold
// "Ctrl+Alt+K" without them.
const nlohmann::json kWindowsKeys = {{"hotkey", " Ctrl+Alt+K "},
                                     {"push_to_talk_hotkey", "ControlRight"},
                                     {"cancel_hotkey", "F8"},
                                     {"polish_hotkey", "Ctrl+Alt+P"}};

// Builds an account record as the pull returns it, with the shortcuts keyed by platform. There is
// no input_device in the payload, so a sync has nothing to put in place of the local microphone.
// The second profile leaves out language and tone, and active_profile_id names that second one, so
// a test can tell it from a default to the first.
nlohmann::json stored(nlohmann::json hotkeys) {
  return {{"payload",
           {{"v", 2},
            {"profiles",
             {{{"id", "c1"}, {"name", "Cloud one"}, {"language", "de"}, {"tone", "casual"}},
              {{"id", "c2"}, {"name", "Cloud two"}, {"prompt_template", "Short."}}}},
            {"active_profile_id", "c2"},
            {"copy_instead_of_paste", true},
            {"noise_removal", true},
            {"dictation_sounds", false},
            {"hotkeys", std::move(hotkeys)}}},
          {"updated_at", "2026-01-01T00:00:00Z"}};
}

// Every test starts signed in as user-1 with one local profile, "local", that differs from both
// cloud profiles. Which ids turn up in the config or on the account afterwards shows the direction
// in which settings travelled. The reset at the end of SetUp comes after the config is written, so
// the tests count requests, log lines and events from zero.
struct SyncFixture : ::testing::Test {
  ApiHarness t;
  PrefsApp app;

  void SetUp() override {
    t.sign_in();
    app = t.prefs_app();
    t.h.config->with_config([](ZerinConfig& c) {
      Profile p = default_profile("auto", "professional");
      p.id = "local";
      p.name = "Local";
      c.profiles = {p};
      c.active_profile_id = "local";
      c.input_device = "USB mic";
      return 0;
    });
    t.reset();
  }
  // Pushes run in the background and use the harness, so the worker has to be idle before the
  // fixture's members are destroyed.
  void TearDown() override { EXPECT_TRUE(app.pushes->wait_idle(kWait)); }

  // Reads the file on disk rather than the in-memory snapshot, so a merge that was not saved would
  // show. A missing file gives JSON null and broken text gives a discarded value, because parsing
  // runs with exceptions off; neither passes an is_object check.
  nlohmann::json config_file() const {
    auto text = fs::read_file(t.h.user_config("user-1"));
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }
  // Keeps the lines of the pull, seed and push steps. Parse failures start with "[voxkite]
  // /v1/desktop-prefs" and fall outside this filter, so tests that expect one read the whole log.
  std::vector<std::string> sync_lines() const {
    std::vector<std::string> v;
    for (const auto& l : t.logs.err())
      if (l.starts_with("[voxkite] desktop prefs")) v.push_back(l);
    return v;
  }
};

TEST_F(SyncFixture, PulledPreferencesLandInConfigJson) {
  // The macOS entry is an explicit null here, while the next platform test leaves the Windows
  // entry out altogether.
  t.maker.set_stored_prefs("user-1", stored({{"windows", kWindowsKeys}, {"macos", nullptr}}));
  sync_desktop_prefs(app);

  auto file = config_file();
  ASSERT_TRUE(file.is_object());
  // Two profiles, not three: the pulled list replaces the local one and is not appended to it.
  ASSERT_EQ(file["profiles"].size(), 2u);
  EXPECT_EQ(file["profiles"][0]["id"], "c1");
  EXPECT_EQ(file["profiles"][0]["language"], "de");
  EXPECT_EQ(file["profiles"][1]["prompt_template"], "Short.");
  EXPECT_EQ(file["active_profile_id"], "c2");
  EXPECT_EQ(file["copy_instead_of_paste"], true);
  EXPECT_EQ(file["dictation_sounds"], false);
  EXPECT_EQ(file["hotkey"], "Ctrl+Alt+K");
  EXPECT_EQ(file["cancel_hotkey"], "F8");
  EXPECT_EQ(file["input_device"], "USB mic");
  // Shortcuts handed to dictation control, the cancel key's code, the page told.
  EXPECT_THAT(t.h.applied_hotkeys, ElementsAre("both|Ctrl+Alt+K|ControlRight|Ctrl+Alt+P"));
  // 119 is 0x77, the Windows virtual-key code for the "F8" in the pulled shortcuts.
  EXPECT_THAT(t.h.cancel_codes, ElementsAre(119u));
  EXPECT_THAT(t.h.event_names(), ElementsAre("config:synced"));
  // The account held this platform's shortcuts: nothing pushed.
  EXPECT_EQ(t.maker.count("PUT", "/v1/desktop-prefs"), 0u);
  EXPECT_THAT(sync_lines(), IsEmpty());
}

TEST_F(SyncFixture, EmptyAccountIsSeeded) {
  // A 404 on the pull means an account with nothing saved, not a failure. The seed goes to the
  // push worker, so the request can be counted only after wait_idle.
  sync_desktop_prefs(app);  // the stand-in answers 404
  ASSERT_TRUE(app.pushes->wait_idle(kWait));
  auto puts = t.maker.requests_to("PUT", "/v1/desktop-prefs");
  ASSERT_EQ(puts.size(), 1u);
  // Rebuilding the push from the current snapshot and comparing the whole body shows that the seed
  // sends the same content as a normal save would.
  auto local = build_prefs_push(t.h.config->snapshot(), "windows");
  EXPECT_EQ(puts[0].body, write_push_body(*local));
  EXPECT_EQ(puts[0].json()["platform"], "windows");
  EXPECT_EQ(t.maker.stored_prefs("user-1").value()["payload"]["profiles"][0]["id"], "local");
  // Seeding goes one way: the local config keeps its profile, the page gets no event and no
  // shortcut is applied again.
  EXPECT_EQ(t.h.config->snapshot().profiles.at(0).id, "local");
  EXPECT_THAT(t.h.event_names(), IsEmpty());
  EXPECT_TRUE(t.h.applied_hotkeys.empty());

  // A reply without payload seeds as well; a failed seed is logged.
  t.reset();
  t.maker.push_reply("GET", "/v1/desktop-prefs", {200, R"({"payload":null})"});
  t.maker.push_reply("PUT", "/v1/desktop-prefs", {503, ""});
  sync_desktop_prefs(app);
  ASSERT_TRUE(app.pushes->wait_idle(kWait));
  // The label is "seed" here and "push" for a failed save, although both run on the same worker.
  EXPECT_THAT(sync_lines(), ElementsAre("[voxkite] desktop prefs seed: Something went wrong on our side. Try again."));
}

TEST_F(SyncFixture, OtherPlatformOnlyIsAppliedThenSeedsThisPlatform) {
  nlohmann::json mac = {{"hotkey", "Cmd+Shift+K"},
                        {"push_to_talk_hotkey", "MetaRight"},
                        {"cancel_hotkey", "Escape"},
                        {"polish_hotkey", "Cmd+Shift+L"}};
  t.maker.set_stored_prefs("user-1", stored({{"macos", mac}}));
  // Copied before the sync, because the merge rewrites the config and the local shortcuts have to
  // be compared with their earlier values.
  const ZerinConfig before = t.h.config->snapshot();
  sync_desktop_prefs(app);
  ASSERT_TRUE(app.pushes->wait_idle(kWait));

  EXPECT_EQ(config_file()["active_profile_id"], "c2");
  // The shared settings were taken from the account, but a macOS shortcut is not carried over to
  // Windows. The local one stays and is what the seed then sends.
  EXPECT_EQ(config_file()["hotkey"], before.hotkey);
  EXPECT_THAT(t.h.event_names(), ElementsAre("config:synced"));
  ASSERT_EQ(t.maker.count("PUT", "/v1/desktop-prefs"), 1u);
  auto account = t.maker.stored_prefs("user-1").value()["payload"];
  // The push names one platform, so the macOS entry has to survive next to the new Windows entry.
  EXPECT_EQ(account["hotkeys"]["macos"], mac);
  EXPECT_EQ(account["hotkeys"]["windows"]["hotkey"], before.hotkey);
  // The seed is built after the merge. Had it been built before, the account's profiles would have
  // been overwritten with the single "local" one.
  EXPECT_EQ(account["profiles"][1]["id"], "c2");
}

TEST_F(SyncFixture, PullFailuresTouchNothing) {
  const ZerinConfig before = t.h.config->snapshot();
  t.maker.push_reply("GET", "/v1/desktop-prefs", {503, ""});
  sync_desktop_prefs(app);
  EXPECT_THAT(sync_lines(), ElementsAre("[voxkite] desktop prefs pull: Something went wrong on our side. Try again."));

  t.reset();
  // Valid JSON that is not a usable reply. It is four bytes long, hence body_len=4 below, and it
  // gives two lines: the parse failure first, then the pull failure.
  t.maker.push_reply("GET", "/v1/desktop-prefs", {200, "null"});
  sync_desktop_prefs(app);
  ASSERT_EQ(t.logs.err().size(), 2u);
  EXPECT_THAT(t.logs.err()[0], ::testing::StartsWith("[voxkite] /v1/desktop-prefs parse failed: "));
  EXPECT_THAT(t.logs.err()[0], ::testing::EndsWith("; body_len=4"));
  EXPECT_EQ(t.logs.err()[1], "[voxkite] desktop prefs pull: Something went wrong on our side. Try again.");

  // A reply far past what preferences take is not read at all.
  t.reset();
  // The padding is 3 << 20 = 3145728 bytes, three times the limit of 1048576 named in the log.
  // Since the body is dropped, the parse line reports body_len=0.
  const nlohmann::json huge = {{"payload", {{"v", 1}, {"pad", std::string(std::size_t{3} << 20, 'x')}}},
                               {"updated_at", "2026-01-01T00:00:00Z"}};
  t.maker.push_reply("GET", "/v1/desktop-prefs", {200, huge.dump()});
  sync_desktop_prefs(app);
  EXPECT_THAT(t.logs.err(), Contains(HasSubstr("reply body not read: reply larger than 1048576 bytes")));
  EXPECT_THAT(t.logs.err(), Contains(AllOf(StartsWith("[voxkite] /v1/desktop-prefs parse failed: "), EndsWith("; body_len=0"))));
  EXPECT_THAT(sync_lines(), ElementsAre("[voxkite] desktop prefs pull: Something went wrong on our side. Try again."));

  EXPECT_EQ(t.h.config->snapshot(), before);
  // A failed pull must not be taken for an empty account. If it were, the seed would write this
  // machine's settings over whatever the account holds.
  EXPECT_EQ(t.maker.count("PUT", "/v1/desktop-prefs"), 0u);
  EXPECT_THAT(t.h.event_names(), IsEmpty());
}

TEST_F(SyncFixture, TwoQuickSavesLeaveTheSecondOnTheAccount) {
  // Changes the config first and schedules second; the push reads the config when it runs, so the
  // opposite order could send the old state.
  auto save = [&](bool sounds, std::string name) {
    t.h.config->with_config([&](ZerinConfig& c) {
      c.dictation_sounds = sounds;
      c.profiles[0].name = name;
      return 0;
    });
    schedule_prefs_push(app);
  };
  t.maker.hold("/v1/desktop-prefs");
  save(false, "First");
  // Without this wait the worker might not have built its first body yet, and the later saves
  // could all end up in a single push.
  ASSERT_TRUE(t.maker.wait_for("PUT", "/v1/desktop-prefs", 1));
  // The first push is in flight with the first state; more saves arrive meanwhile.
  save(true, "Second");
  save(true, "Third");
  save(false, "Last");
  t.maker.release("/v1/desktop-prefs");
  ASSERT_TRUE(app.pushes->wait_idle(kWait));

  auto puts = t.maker.requests_to("PUT", "/v1/desktop-prefs");
  ASSERT_EQ(puts.size(), 2u);  // the saves made during the first push share one
  EXPECT_EQ(puts[0].json()["profiles"][0]["name"], "First");
  // The second body holds the state at the time it was built, so "Second" and "Third" are never
  // sent on their own.
  EXPECT_EQ(puts[1].json()["profiles"][0]["name"], "Last");
  auto account = t.maker.stored_prefs("user-1").value()["payload"];
  EXPECT_EQ(account["profiles"][0]["name"], "Last");
  EXPECT_EQ(account["dictation_sounds"], false);
  EXPECT_THAT(sync_lines(), IsEmpty());

  // Pushes after the worker went idle start it again.
  save(true, "Later");
  ASSERT_TRUE(app.pushes->wait_idle(kWait));
  EXPECT_EQ(t.maker.stored_prefs("user-1").value()["payload"]["profiles"][0]["name"], "Later");
}

// A sync's seed and the saves around it take turns on the one push worker: while
// a push is in flight the sync does not send one beside it, and the account ends
// with the latest settings, never an older state.
TEST_F(SyncFixture, ASyncsSeedWaitsForThePushInFlightAndTheLatestStateWins) {
  struct Case {
    const char* name;
    nlohmann::json stored;  // null: the account holds nothing
  };
  const Case cases[] = {
      {"empty account", nullptr},
      {"account without this platform", stored({{"macos", kWindowsKeys}})},
  };
  auto rename = [&](const std::string& name) {
    t.h.config->with_config([&](ZerinConfig& cfg) {
      cfg.profiles[0].name = name;
      return 0;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.reset();
    // nullopt empties the account, which matters because earlier pushes may have filled it.
    t.maker.set_stored_prefs("user-1", c.stored.is_null() ? std::nullopt : std::optional(c.stored));
    // Holds the PUT alone. The sync's GET uses the same path and must get through, or
    // sync_desktop_prefs would wait on the held reply.
    t.maker.hold("PUT /v1/desktop-prefs");
    rename("Saved before the sync");
    schedule_prefs_push(app);
    ASSERT_TRUE(t.maker.wait_for("PUT", "/v1/desktop-prefs", 1));
    // The sync returns with its seed queued behind the push in flight.
    sync_desktop_prefs(app);
    EXPECT_EQ(t.maker.count("GET", "/v1/desktop-prefs"), 1u);
    // Still one PUT after the sync has returned: its seed is waiting and was not sent beside the
    // first.
    EXPECT_EQ(t.maker.count("PUT", "/v1/desktop-prefs"), 1u);
    // Renamed after the sync, because in the second case the merge has just replaced the profile
    // that carried the earlier name.
    rename("Saved after the sync");
    schedule_prefs_push(app);
    t.maker.release("PUT /v1/desktop-prefs");
    ASSERT_TRUE(app.pushes->wait_idle(kWait));
    auto puts = t.maker.requests_to("PUT", "/v1/desktop-prefs");
    ASSERT_EQ(puts.size(), 2u) << "the seed and the later save share one push";
    EXPECT_EQ(puts[0].json()["profiles"][0]["name"], "Saved before the sync");
    EXPECT_EQ(puts[1].json()["profiles"][0]["name"], "Saved after the sync");
    EXPECT_EQ(t.maker.stored_prefs("user-1").value()["payload"]["profiles"][0]["name"], "Saved after the sync");
    EXPECT_THAT(sync_lines(), IsEmpty());
  }
}

TEST_F(SyncFixture, PushFailuresAndNothingToPush) {
  t.maker.push_reply("PUT", "/v1/desktop-prefs", {429, "slow"});
  schedule_prefs_push(app);
  ASSERT_TRUE(app.pushes->wait_idle(kWait));
  EXPECT_THAT(sync_lines(), ElementsAre("[voxkite] desktop prefs push: Too many requests. Wait a few seconds."));

  // A 2xx reply that does not read still counts as done.
  t.reset();
  // The empty body cannot be parsed as JSON, yet the status decides. This calls the push directly,
  // so its result is available without waiting for the worker.
  t.maker.push_reply("PUT", "/v1/desktop-prefs", {200, ""});
  EXPECT_TRUE(push_desktop_prefs(app));

  // Every mode unnamed: nothing sent, nothing logged.
  t.reset();
  t.h.config->with_config([](ZerinConfig& c) {
    // A name of blanks counts as unnamed. With no other profile left there is nothing to build a
    // push from, and that is not treated as an error.
    c.profiles[0].name = "  ";
    return 0;
  });
  schedule_prefs_push(app);
  ASSERT_TRUE(app.pushes->wait_idle(kWait));
  EXPECT_EQ(t.maker.count("PUT", "/v1/desktop-prefs"), 0u);
  EXPECT_THAT(t.logs.err(), IsEmpty());
}

TEST_F(SyncFixture, SettingsCommandAndSignInReachTheAccount) {
  // The settings command with the push wired in, as the program wires it.
  SettingsHooks hooks = t.h.settings_hooks;
  hooks.schedule_prefs_push = [&] { schedule_prefs_push(app); };
  SettingsContext ctx{*t.h.config, t.h.app.binding.paths, hooks};
  SaveSettingsArgs args{.hotkey = "Ctrl+Shift+Space",
                        .recording_mode = "both",
                        .push_to_talk_hotkey = "AltRight",
                        .cancel_hotkey = "Escape",
                        .polish_hotkey = "Ctrl+Shift+E",
                        .copy_instead_of_paste = true,
                        .noise_removal = false,
                        .dictation_sounds = true,
                        .input_device = ""};
  ASSERT_TRUE(save_settings(ctx, args));
  ASSERT_TRUE(app.pushes->wait_idle(kWait));
  auto puts = t.maker.requests_to("PUT", "/v1/desktop-prefs");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].json()["copy_instead_of_paste"], true);

  // A new session's pull through the account module's hook.
  t.reset();
  // The hook runs inside auth_set_session, which is why the request count and the merged file are
  // checked right after it with no wait.
  t.h.app.hooks.sync_desktop_prefs = [&] { sync_desktop_prefs(app); };
  t.maker.set_stored_prefs("user-1", stored({{"windows", kWindowsKeys}}));
  auto pair = t.auth.issue_session("user-1");
  ASSERT_TRUE(auth_set_session(t.h.app, pair.access_token, pair.refresh_token));
  EXPECT_EQ(t.maker.count("GET", "/v1/desktop-prefs"), 1u);
  EXPECT_EQ(config_file()["active_profile_id"], "c2");
  EXPECT_THAT(t.h.event_names(), Contains("config:synced"));
}

TEST_F(SyncFixture, ModeCatalogCommand) {
  auto list = fetch_mode_catalog(app);
  ASSERT_TRUE(list) << list.error();
  // Compared as text, so the order of the keys is pinned as well. The second entry shows an empty
  // prompt_template as "", not left out.
  EXPECT_EQ(json::dump_compact(*list),
            R"([{"id":1,"slug":"email","name":"Email","description":"Clear, friendly e-mails.",)"
            R"("default_tone":"friendly","prompt_template":"Write it as an e-mail.","sort_order":10},)"
            R"({"id":2,"slug":"notes","name":"Notes","description":"Short bullet notes.",)"
            R"("default_tone":"concise","prompt_template":"","sort_order":20}])");
  auto sent = t.maker.requests_to("GET", "/v1/mode-catalog");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].header("Authorization"), ::testing::StartsWith("Bearer "));

  // An empty catalog is a success with an empty list, not an error.
  t.maker.set_catalog(nlohmann::json::array());
  EXPECT_EQ(json::dump_compact(fetch_mode_catalog(app).value()), "[]");

  t.reset();
  t.maker.push_reply("GET", "/v1/mode-catalog",
                     {200, R"({"modes":[{"id":1.0,"slug":"s","name":"n","description":"d","default_tone":"t","sort_order":1}]})"});
  auto bad = fetch_mode_catalog(app);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to fetch mode catalog: Something went wrong on our side. Try again.");
  ASSERT_EQ(t.logs.err().size(), 1u);
  EXPECT_THAT(t.logs.err()[0], ::testing::StartsWith("[voxkite] mode-catalog parse failed: "));

  ASSERT_TRUE(auth_logout(t.h.app));
  // Cleared after the logout, so the empty list below shows that the missing session is noticed
  // before any request goes out.
  t.maker.clear_log();
  EXPECT_EQ(fetch_mode_catalog(app).error(), "Failed to fetch mode catalog: Sign in to use VoxKite.");
  EXPECT_THAT(t.maker.requests(), IsEmpty());
}

}  // namespace
