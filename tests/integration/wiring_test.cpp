// link: voxkite_app voxkite_core voxkite_shell
// display: private
// The program's own command table and setup steps, put together as start-up does,
// driven through the dispatcher with the texts the page receives.
#include "app/program.hpp"
#include "base/fs.hpp"
#include "platform/fake/fake_paths.hpp"
#include "src/account/auth.hpp"
#include "src/program/commands.hpp"
#include "src/history/history.hpp"
#include "src/speech/live_stt.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

using namespace voxkite;
using voxkite::test::FakeApp;
using voxkite::test::RecordedAnswer;

namespace {

class Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    auto paths = std::make_shared<platform::FakePaths>();
    paths->data_dir = dir / "share";
    app.add_window("main");
    // The system's sound server, consent and keyring, with folders of the test's own.
    auto facilities = app::system_facilities(paths);
    facilities.auth_url.clear();
    facilities.auth_anon_key.clear();
    facilities.api_origin.clear();  // no keep-alive pings from a test
    // Which threads open the sound system (the setup's must not: it can take a second).
    facilities.open_audio_host = [openers = audio_openers, open = facilities.open_audio_host] {
      {
        std::lock_guard lock(openers->mutex);
        openers->threads.push_back(std::this_thread::get_id());
      }
      auto host = open();
      openers->done.fetch_add(1);
      return host;
    };
    program = app::build_program(std::move(facilities));
    app::setup(app, program);
    table = std::make_shared<commands::CommandTable>();
    table->add(program.commands());
  }

  // Saved settings are pushed in the background: done before the program goes.
  // The warm-up's opening of the sound system is over too: the process must not end
  // while the audio libraries are still being set up on its thread.
  void TearDown() override {
    EXPECT_TRUE(program.speech->prefs.pushes->wait_idle(std::chrono::seconds(10)));
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         audio_openers->done.load() == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // {ok, answer text}; "<not ours>" when the table has no such command.
  std::pair<bool, std::string> call(const std::string& command, const std::string& args_json) {
    RecordedAnswer rec;
    shell::Invoke inv;
    inv.command = command;
    inv.args = *json::parse(args_json);
    inv.app = &app;
    inv.window_label = "main";
    inv.responder = rec.responder(command);
    // Worker commands run on this thread here, so the answer is there on return.
    if (!commands::dispatch(table, inv, [](std::function<void()> work) { work(); })) return {false, "<not ours>"};
    inv.responder = {};
    auto answers = rec.answers();
    EXPECT_EQ(answers.size(), 1u) << command;
    return answers.empty() ? std::pair<bool, std::string>{false, "<no answer>"} : answers[0];
  }

  std::filesystem::path user_dir() const { return dir / "share" / "VoxKite" / "users" / "_logged_out"; }

  test::TempDir dir;
  test::LogCapture logs;
  // Shared with the warm-up thread, which may outlive the test.
  struct Openers {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::atomic<int> done{0};
  };
  std::shared_ptr<Openers> audio_openers = std::make_shared<Openers>();
  // Dictation's threads (push-to-talk worker, display watcher, warm-up) run until the
  // process ends, as in the program: the application and program they use stay too.
  FakeApp& app = *new FakeApp;
  app::Program& program = *new app::Program;
  std::shared_ptr<commands::CommandTable> table;
};

}  // namespace

TEST_F(Wiring, SettingsAndModesAreServedFromTheSignedOutUsersFile) {
  auto settings = call("get_settings", "{}");
  ASSERT_TRUE(settings.first) << settings.second;
  auto view = json::parse_value(settings.second).value();
  EXPECT_EQ(view["hotkey"], "CmdOrCtrl+Shift+Space");

  auto saved = call("save_profile", R"({"profile":{"name":"Email replies","prompt_template":"Be brief."}})");
  ASSERT_TRUE(saved.first) << saved.second;
  auto on_disk = fs::read_file(user_dir() / "config.json");
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_NE(on_disk->find("\"name\": \"Email replies\""), std::string::npos);

  // Argument errors come from the dispatcher, sentences from the bodies.
  EXPECT_EQ(call("save_profile", R"({"profile":"x"})"),
            (std::pair<bool, std::string>{
                false, "\"invalid args `profile` for command `save_profile`: invalid type: string \\\"x\\\", expected struct Profile\""}));
  EXPECT_EQ(call("save_api_keys", R"({"anthropicApiKey":"","openaiApiKey":"","elevenlabsApiKey":"","groqApiKey":"","sonioxApiKey":""})")
                .first,
            false);
  EXPECT_EQ(call("get_api_keys", "{}").second,
            R"({"anthropic_api_key":"","openai_api_key":"","elevenlabs_api_key":"","groq_api_key":"","soniox_api_key":""})");
}

TEST_F(Wiring, TheProfileArgumentIsReadWithTheCommandsTexts) {
  struct Case {
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"{}", "invalid args `profile` for command `save_profile`: command save_profile missing required key profile"},
      {R"({"profile":null})",
       "invalid args `profile` for command `save_profile`: invalid type: unit value, expected struct Profile"},
      {R"({"profile":"x"})",
       "invalid args `profile` for command `save_profile`: invalid type: string \"x\", expected struct Profile"},
      {R"({"profile":{"name":null}})",
       "invalid args `profile` for command `save_profile`: invalid type: unit value, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("save_profile", c.args), (std::pair<bool, std::string>{false, json::dump_compact(json::ordered_json(c.answer))}))
        << c.args;
  auto ok = call("save_profile", R"({"profile":{"name":"Mail","tone":"casual"},"other":1})");
  ASSERT_TRUE(ok.first) << ok.second;
  auto profiles = json::parse_value(call("get_profiles", "{}").second).value();
  bool found = false;
  for (auto& p : profiles["profiles"])
    if (p["name"] == "Mail") found = p["tone"] == "casual";
  EXPECT_TRUE(found) << profiles.dump();
}

TEST_F(Wiring, EveryCommandIsDeclaredOnceAndTheSetupRegisteredItsStates) {
  std::set<std::string> names;
  for (const auto& c : program.commands()) EXPECT_TRUE(names.insert(c.name).second) << c.name << " twice";
  EXPECT_EQ(names.size(), table->size());
  EXPECT_NE(app.try_state<ConfigState>(), nullptr);
  EXPECT_NE(app.try_state<AuthState>(), nullptr);
  EXPECT_NE(app.try_state<history::HistoryState>(), nullptr);
}

TEST_F(Wiring, HistoryCommandsUseTheUsersHistoryFile) {
  EXPECT_EQ(call("history_list", "{}"), (std::pair<bool, std::string>{true, "[]"}));
  EXPECT_FALSE(std::filesystem::exists(user_dir() / "history.json"));
  EXPECT_EQ(call("history_delete", R"({"id":"nope"})"), (std::pair<bool, std::string>{false, "\"history entry not found\""}));
  EXPECT_EQ(call("history_clear", "{}"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(*fs::read_file(user_dir() / "history.json"), "[]");
}

TEST_F(Wiring, TheSetupLeavesOpeningTheSoundSystemToOtherThreads) {
  // The warm-up opens it on its own thread soon after the setup.
  auto opened = [this] {
    std::lock_guard lock(audio_openers->mutex);
    return !audio_openers->threads.empty();
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !opened() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard lock(audio_openers->mutex);
  ASSERT_FALSE(audio_openers->threads.empty()) << "the microphone warm-up never opened the sound system";
  for (auto id : audio_openers->threads) EXPECT_NE(id, std::this_thread::get_id()) << "the setup waited for the sound system";
}

TEST_F(Wiring, TheDeviceListIsAList) {
  auto devices = call("list_audio_input_devices", "{}");
  ASSERT_TRUE(devices.first) << devices.second;
  EXPECT_TRUE(json::parse_value(devices.second).value().is_array());
  // The updater is wired: before any dialog was shown there is no state.
  EXPECT_EQ(call("update_dialog_state", "{}"), (std::pair<bool, std::string>{true, "null"}));
}

TEST_F(Wiring, AccountCommandsAnswerForTheSignedOutState) {
  EXPECT_EQ(call("auth_get_session", "{}"),
            (std::pair<bool, std::string>{true, R"({"logged_in":false,"email":null,"user_id":null,"cloud_mode":true})"}));
  // With no auth service configured, sign-in says so instead of trying.
  EXPECT_EQ(call("auth_sign_in_password", R"({"email":"a@b.c","password":"secret-password"})"),
            (std::pair<bool, std::string>{false, "\"Supabase is not configured.\""}));
  EXPECT_EQ(call("auth_exchange_handoff", R"({"code":null})").second,
            "\"invalid args `code` for command `auth_exchange_handoff`: invalid type: unit value, expected a string\"");
  auto status = call("auth_session_status", "{}");
  ASSERT_TRUE(status.first) << status.second;
  EXPECT_EQ(json::parse_value(status.second).value()["has_refresh_token"], false);
  for (const auto& line : logs.err()) EXPECT_EQ(line.find("secret-password"), std::string::npos) << line;
}

TEST_F(Wiring, DictationIsSetUpAndItsPageCommandsAnswerForAnIdleSession) {
  struct Case {
    const char* command;
    bool ok;
    const char* answer;
  };
  // A notice from start-up (the earlier tests' programs hold the default shortcuts) is
  // handed to the toast page once; after that there is none.
  (void)call("toast_take_pending", "{}");
  const Case cases[] = {
      {"toast_take_pending", true, "null"},
      {"preview_cancel", true, "null"},
      {"preview_retry", false, "\"preview is not in an error state\""},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, "{}"), (std::pair<bool, std::string>{c.ok, c.answer})) << c.command;
  auto state = call("preview_get_state", "{}");
  ASSERT_TRUE(state.first) << state.second;
  EXPECT_EQ(json::parse_value(state.second).value()["state"], "idle") << state.second;

  // The hooks the other subsystems call are there, and nothing shows a preview.
  ASSERT_TRUE(program.shared->preview_active);
  EXPECT_FALSE(program.shared->preview_active());
  EXPECT_TRUE(program.shared->toast);
  // The shortcut facility opened on the display (the earlier tests' programs, still
  // alive, hold the default combinations, so a fallback is expected here).
  for (const auto& line : logs.err()) EXPECT_EQ(line.find("global shortcuts unavailable"), std::string::npos) << line;
  EXPECT_NE(app.try_state<live::LiveSttSlot>(), nullptr);
}

// The programs of the tests above run their threads until the process ends, as the
// program does; and as the program does, the process ends without running the
// destructors of static objects under them (a thread still using one crashed at exit).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
