// link: voxkite_app
// The speech services as the program wires them, against the stand-ins of the auth
// service and the maker's API: a sign-in through the page's command pulls the
// account's modes into config.json, a settings save through the command layer
// reaches the account as a PUT, the catalog command answers, the token slot is
// registered.
#include "app/program.hpp"
#include "base/fs.hpp"
#include "platform/fake/fake_paths.hpp"
#include "src/program/commands.hpp"
#include "tests/fakes/auth_service.hpp"
#include "tests/fakes/maker_api.hpp"
#include "tests/fakes/session_api.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace voxkite;
using voxkite::test::FakeApp;
using voxkite::test::RecordedAnswer;

namespace {

class SpeechWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    auth.add_user({"user-1", "ada@example.com", "correct horse", true});
    maker.forward_sessions_to(sessions.origin());
    auto paths = std::make_shared<platform::FakePaths>();
    // user_config() reads below this same directory, so the two paths must change together.
    paths->data_dir = dir / "share";
    // The label has to match the window_label that call() puts in each invocation.
    app.add_window("main");
    auto facilities = app::system_facilities(paths);
    facilities.secrets = nullptr;  // the refresh-token file alone
    facilities.auth_url = auth.url();
    facilities.auth_anon_key = auth.anon_key();
    facilities.api_origin = maker.origin();
    facilities.realtime_stt_url.clear();  // no name lookups from a test
    program = app::build_program(std::move(facilities));
    app::setup(app, program);
    table = std::make_shared<commands::CommandTable>();
    table->add(program.commands());
  }

  // Saved settings are pushed in the background: done before the stand-ins go.
  void TearDown() override { EXPECT_TRUE(program.speech->prefs.pushes->wait_idle(std::chrono::seconds(10))); }

  // Returns whether the command succeeded and its answer as JSON text. The executor passed to
  // dispatch runs the work inline, so the answer is recorded before dispatch returns. The
  // arguments must be valid JSON, because the parse result is dereferenced unchecked.
  std::pair<bool, std::string> call(const std::string& command, const std::string& args_json) {
    RecordedAnswer rec;
    shell::Invoke inv;
    inv.command = command;
    inv.args = *json::parse(args_json);
    inv.app = &app;
    inv.window_label = "main";
    inv.responder = rec.responder(command);
    // A command the table does not know gives a failed pair with a marker text, so a misspelt name
    // shows up in the test's message.
    if (!commands::dispatch(table, inv, [](std::function<void()> work) { work(); })) return {false, "<not ours>"};
    inv.responder = {};
    auto answers = rec.answers();
    // A command must answer exactly once; a second answer fails the test even if the first was
    // right.
    EXPECT_EQ(answers.size(), 1u) << command;
    return answers.empty() ? std::pair<bool, std::string>{false, "<no answer>"} : answers[0];
  }

  // A missing file gives null and malformed text a discarded value, as exceptions are turned off.
  // Neither is an object, so one is_object() check covers both.
  nlohmann::json user_config() const {
    auto text = fs::read_file(dir / "share" / "VoxKite" / "users" / "user-1" / "config.json");
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }

  test::TempDir dir;
  test::LogCapture logs;
  test::AuthService auth;
  test::MakerApi maker{auth};
  test::SessionApi sessions{auth};
  // Dictation's threads (push-to-talk worker, display watcher, warm-up) run until the
  // process ends, as in the program: the application and program they use stay too.
  FakeApp& app = *new FakeApp;
  // Starts out default-constructed and is filled by assignment in SetUp, so its address stays the
  // same for whatever setup ties to it.
  app::Program& program = *new app::Program;
  std::shared_ptr<commands::CommandTable> table;
};

TEST_F(SpeechWiring, SignInPullsAndSavesPush) {
  // The account's settings must be stored before the sign-in, which is what pulls them. The
  // shortcuts sit under a "windows" key here, while config.json holds them flat: "Ctrl+Alt+K" is
  // expected below as the top-level "hotkey".
  maker.set_stored_prefs(
      "user-1", nlohmann::json{{"payload",
                                {{"profiles", {{{"id", "c1"}, {"name", "From the account"}, {"tone", "casual"}}}},
                                 {"active_profile_id", "c1"},
                                 {"hotkeys",
                                  {{"windows",
                                    {{"hotkey", "Ctrl+Alt+K"},
                                     {"push_to_talk_hotkey", "AltRight"},
                                     {"cancel_hotkey", "Escape"},
                                     {"polish_hotkey", "Ctrl+Alt+P"}}}}}}}});
  auto session = auth.issue_session("user-1");
  auto signed_in = call("auth_set_session", nlohmann::json{{"accessToken", session.access_token},
                                                           {"refreshToken", session.refresh_token}}
                                                .dump());
  ASSERT_TRUE(signed_in.first) << signed_in.second;
  // No wait is needed, since the pull happens before the sign-in command answers. The count also
  // rules out a second pull.
  EXPECT_EQ(maker.count("GET", "/v1/desktop-prefs"), 1u);
  auto file = user_config();
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["profiles"][0]["name"], "From the account");
  EXPECT_EQ(file["active_profile_id"], "c1");
  EXPECT_EQ(file["hotkey"], "Ctrl+Alt+K");
  EXPECT_THAT(app.journal, ::testing::Contains("emit config:synced null"));

  // The page sends camelCase names; the PUT body checked below uses snake_case, so
  // copyInsteadOfPaste becomes copy_instead_of_paste.
  auto saved = call("save_settings", R"({"hotkey":"Ctrl+Shift+Space","recordingMode":"both",)"
                                     R"("pushToTalkHotkey":"AltRight","cancelHotkey":"Escape",)"
                                     R"("polishHotkey":"Ctrl+Shift+E","copyInsteadOfPaste":true,)"
                                     R"("noiseRemoval":false,"dictationSounds":true,"inputDevice":""})");
  ASSERT_TRUE(saved.first) << saved.second;
  // The save answers before its push has necessarily arrived, so reading the request without this
  // wait would be a race.
  ASSERT_TRUE(maker.wait_for("PUT", "/v1/desktop-prefs", 1));
  auto put = maker.requests_to("PUT", "/v1/desktop-prefs").at(0).json();
  EXPECT_EQ(put["copy_instead_of_paste"], true);
  EXPECT_EQ(put["hotkeys"]["hotkey"], "Ctrl+Shift+Space");
  // The save named no modes, yet the body carries c1: a push sends the pulled modes along with the
  // changed settings.
  EXPECT_EQ(put["profiles"][0]["id"], "c1");

  auto catalog = call("fetch_mode_catalog", "{}");
  ASSERT_TRUE(catalog.first) << catalog.second;
  EXPECT_THAT(catalog.second, ::testing::StartsWith(R"([{"id":1,"slug":"email",)"));
  EXPECT_NE(app.try_state<stt::SttTokenSlot>(), nullptr);
}

// Each test gets a new fixture and directory, so no session is left over from the sign-in test.
TEST_F(SpeechWiring, CatalogWithoutSession) {
  auto catalog = call("fetch_mode_catalog", "{}");
  EXPECT_FALSE(catalog.first);
  // The answer is JSON text, so the error string keeps its quotation marks.
  EXPECT_EQ(catalog.second, "\"Failed to fetch mode catalog: Sign in to use VoxKite.\"");
  // The refusal is local: without a session the catalog request is not sent at all.
  EXPECT_EQ(maker.count("GET", "/v1/mode-catalog"), 0u);
}

}  // namespace
