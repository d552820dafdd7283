/*
 * Runs sample commands through dispatch() and checks the exact text that goes back to the shell.
 * sample_table() declares the commands; call() builds an Invoke, hands it to dispatch() and
 * returns whether the name was taken, together with the recorded answers. A shared body_runs
 * counter lets a test tell an argument error, where the body never started, from a sentence the
 * body returned itself. State has to be registered with manage() before a command that asks for it
 * is called. The later tests cover worker threads, throwing bodies, duplicate names and the
 * answer-once rule of the responder.
 */
#include "src/program/commands.hpp"
#include "src/settings/config.hpp"
#include "base/text.hpp"
#include "tests/support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

using namespace voxkite;
using namespace voxkite::commands;
using voxkite::test::FakeApp;
using voxkite::test::RecordedAnswer;

namespace {

struct SettingsLike {
  int saves = 0;
};
struct AccountLike {};
// No test passes this type to manage(), so a command that asks for it fails before its body runs.
struct NeverRegistered {};

struct ProfileLike {
  std::string name = "default";
};

// A record reader of the kind a module supplies: objects by field name, arrays in order.
std::expected<ProfileLike, std::string> read_profile_like(const json::Node& n) {
  ProfileLike p;
  // The array form is positional: ["mine"] reads as name "mine". The length is checked before the
  // item is touched, so [] and ["a","b"] fail with lengths 0 and 2 and items[0] is not read out of
  // range.
  if (n.is_array()) {
    if (n.items.size() != 1) return std::unexpected(fmt::format("invalid length {}, expected struct Profile with 1 element", n.items.size()));
    if (!n.items[0].is_string()) return std::unexpected(json::invalid_type(n.items[0], "a string"));
    p.name = n.items[0].text;
    return p;
  }
  // A missing name is no error and leaves "default"; a name of another type is one. Other fields
  // are not looked at.
  if (auto* name = n.find("name")) {
    if (!name->is_string()) return std::unexpected(json::invalid_type(*name, "a string"));
    p.name = name->text;
  }
  return p;
}

// Commands declared like the program's, with bodies that say what they received.
std::shared_ptr<CommandTable> sample_table(std::atomic<int>* body_runs) {
  // The lambdas keep the raw body_runs pointer, so the counter has to outlive the table. The
  // fixture below declares it first for that order of destruction.
  auto t = std::make_shared<CommandTable>();
  t->add(define("save_settings",
                with(AppHandle{}, State<SettingsLike>{}, Text{"hotkey"}, Text{"recordingMode"}, Text{"pushToTalkHotkey"},
                     Text{"cancelHotkey"}, Text{"polishHotkey"}, Flag{"copyInsteadOfPaste"}, Flag{"noiseRemoval"},
                     Flag{"dictationSounds"}, Text{"inputDevice"}),
                [body_runs](shell::App&, SettingsLike& settings, const std::string& hotkey, const std::string&,
                            const std::string&, const std::string&, const std::string&, bool copy_instead_of_paste,
                            bool, bool, const std::string& input_device) -> Outcome {
                  ++*body_runs;
                  settings.saves++;
                  if (text::trim(hotkey).empty()) return std::unexpected(std::string("Enter a hotkey before saving."));
                  return Json{{"hotkey", hotkey}, {"copy_instead_of_paste", copy_instead_of_paste},
                              {"input_device", input_device}};
                }));
  t->add(define("auth_exchange_handoff", with(AppHandle{}, State<AccountLike>{}, Text{"code"}),
                [body_runs](shell::App&, AccountLike&, const std::string& code) -> Outcome {
                  ++*body_runs;
                  return Json(code);
                }));
  t->add(define("update_set_auto_install", with(AppHandle{}, State<NeverRegistered>{}, Flag{"enabled"}),
                [body_runs](shell::App&, NeverRegistered&, bool) -> Outcome {
                  ++*body_runs;
                  return nullptr;
                }));
  t->add(define("toggle", with(Flag{"enabled"}), [body_runs](bool enabled) -> Outcome {
    ++*body_runs;
    return enabled;
  }));
  t->add(define("save_profile",
                with(AppHandle{}, State<SettingsLike>{}, Record<ProfileLike>{"profile", "struct Profile", read_profile_like}),
                [body_runs](shell::App&, SettingsLike&, const ProfileLike& profile) -> Outcome {
                  ++*body_runs;
                  return Json(profile.name);
                }));
  t->add(define("set_active_profile", with(AppHandle{}, State<SettingsLike>{}, Text{"id"}),
                [body_runs](shell::App&, SettingsLike&, const std::string&) -> Outcome {
                  ++*body_runs;
                  return std::unexpected(std::string("Unknown profile."));
                }));
  // Adds the commands that the layer itself declares; dev_tools_enabled and cloud_mode_enabled,
  // called below, are not declared in this function.
  t->add(command_layer_commands());
  // Reads its settings state (so it fails while none is registered) and answers the
  // empty provider keys, as the program's does.
  t->add(define("get_api_keys", with(State<SettingsLike>{}), [](SettingsLike&) -> Outcome { return api_keys_view(); }));
  return t;
}

// Builds a full save_settings payload as JSON text. drop removes one key, replace swaps one value,
// and an empty argument leaves that step out. With both empty the payload has the nine keys the
// command reads.
std::string valid_settings(std::string_view drop = "", std::string_view replace = "") {
  Json args = {{"hotkey", "CmdOrCtrl+Shift+Space"}, {"recordingMode", "toggle"}, {"pushToTalkHotkey", "AltRight"},
               {"cancelHotkey", "Escape"},         {"polishHotkey", "CmdOrCtrl+Shift+E"}, {"copyInsteadOfPaste", false},
               {"noiseRemoval", true},             {"dictationSounds", true},             {"inputDevice", ""}};
  if (!drop.empty())
    for (auto key : {drop}) args.erase(std::string(key));
  if (!replace.empty()) {
    // "key=json" replaces one value.
    auto eq = replace.find('=');
    // Splits at the first =, so the value may contain more of them. The right side has to be JSON:
    // `hotkey=7` puts in a number, while text needs its own quotes.
    args[std::string(replace.substr(0, eq))] = json::parse_value(replace.substr(eq + 1)).value();
  }
  return json::dump_compact(args);
}

struct Dispatched {
  bool ours = false;
  // In order of arrival: true with JSON text for a success, false for an error. A list rather than
  // one slot makes a second answer visible.
  std::vector<std::pair<bool, std::string>> answers;
};

// Sends one command and collects its answers. Without args_json the payload stays as a fresh
// Invoke has it, which the tests expect to be reported as raw bytes.
Dispatched call(FakeApp& app, const std::shared_ptr<CommandTable>& table, std::string command,
                std::optional<std::string> args_json) {
  RecordedAnswer rec;
  shell::Invoke inv;
  inv.command = command;
  if (args_json) inv.args = *json::parse(*args_json);
  inv.app = &app;
  inv.window_label = "main";
  inv.responder = rec.responder(command);
  Dispatched d;
  // No executor is given, which fits commands that run on the calling thread; their answer is
  // already recorded when dispatch() returns.
  d.ours = dispatch(table, inv, nullptr);
  if (d.ours) inv.responder = {};  // release our copy so a dropped call would show
  d.answers = rec.answers();
  return d;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(SettingsLike{});
    app.manage(AccountLike{});
    table = sample_table(&body_runs);
  }
  FakeApp app;
  std::atomic<int> body_runs{0};
  std::shared_ptr<CommandTable> table;
};

}  // namespace

TEST_F(Dispatch, NamesMatchByteForByte) {
  for (std::string name : {"Get_Settings", "save_settings ", " save_settings", "SAVE_SETTINGS", "", "get_settings"}) {
    auto d = call(app, table, name, "{}");
    EXPECT_FALSE(d.ours) << name;
    EXPECT_TRUE(d.answers.empty()) << "the shell answers unknown names, not the dispatcher: " << name;
  }
  EXPECT_EQ(body_runs, 0);
}

TEST_F(Dispatch, ArgumentErrorsCarryTheExactTexts) {
  struct Case {
    std::string command;
    std::optional<std::string> args;  // none: a raw byte payload
    std::string answer;
  };
  // `[]` has no keys at all, so hotkey, the first text parameter, is the one reported missing; a
  // raw byte payload fails on the same key with another text. An explicit null is a value of the
  // wrong type, not a missing key. In the last case enabled is a number too, yet the state message
  // wins because the state is declared first.
  const Case cases[] = {
      {"save_settings", valid_settings("", "copyInsteadOfPaste=\"true\""),
       "invalid args `copyInsteadOfPaste` for command `save_settings`: invalid type: string \"true\", expected a boolean"},
      {"save_settings", valid_settings("pushToTalkHotkey", "") , "invalid args `pushToTalkHotkey` for command `save_settings`: command save_settings missing required key pushToTalkHotkey"},
      {"save_settings", valid_settings("recordingMode"),
       "invalid args `recordingMode` for command `save_settings`: command save_settings missing required key recordingMode"},
      {"save_settings", valid_settings("", "hotkey=7"),
       "invalid args `hotkey` for command `save_settings`: invalid type: integer `7`, expected a string"},
      {"save_settings", valid_settings("", "inputDevice=[1]"),
       "invalid args `inputDevice` for command `save_settings`: invalid type: sequence, expected a string"},
      {"save_settings", valid_settings("", "inputDevice={}"),
       "invalid args `inputDevice` for command `save_settings`: invalid type: map, expected a string"},
      {"save_settings", valid_settings("", "noiseRemoval=1.5"),
       "invalid args `noiseRemoval` for command `save_settings`: invalid type: floating point `1.5`, expected a boolean"},
      {"save_settings", std::string("[]"),
       "invalid args `hotkey` for command `save_settings`: command save_settings missing required key hotkey"},
      {"save_settings", std::nullopt,
       "invalid args `hotkey` for command `save_settings`: command save_settings expected a value for key hotkey but "
       "the IPC call used a bytes payload"},
      {"auth_exchange_handoff", std::string(R"({"code":null})"),
       "invalid args `code` for command `auth_exchange_handoff`: invalid type: unit value, expected a string"},
      {"toggle", std::string(R"({"enabled":1})"),
       "invalid args `enabled` for command `toggle`: invalid type: integer `1`, expected a boolean"},
      {"toggle", std::string(R"({"enabled":"yes"})"),
       "invalid args `enabled` for command `toggle`: invalid type: string \"yes\", expected a boolean"},
      {"save_profile", std::string("{}"),
       "invalid args `profile` for command `save_profile`: command save_profile missing required key profile"},
      {"save_profile", std::string(R"({"profile":"p1"})"),
       "invalid args `profile` for command `save_profile`: invalid type: string \"p1\", expected struct Profile"},
      {"save_profile", std::string(R"({"profile":["a","b"]})"),
       "invalid args `profile` for command `save_profile`: invalid length 2, expected struct Profile with 1 element"},
      {"save_profile", std::string(R"({"profile":{"name":false}})"),
       "invalid args `profile` for command `save_profile`: invalid type: boolean `false`, expected a string"},
      {"update_set_auto_install", std::string(R"({"enabled":1})"),
       "state not managed for field `state` on command `update_set_auto_install`. You must call `.manage()` before "
       "using this command"},
  };
  for (const auto& c : cases) {
    auto d = call(app, table, c.command, c.args);
    ASSERT_TRUE(d.ours) << c.command;
    ASSERT_EQ(d.answers.size(), 1u) << c.command;
    EXPECT_FALSE(d.answers[0].first) << c.command;
    EXPECT_EQ(d.answers[0].second, json::dump_compact(Json(c.answer))) << c.command;
  }
  EXPECT_EQ(body_runs, 0) << "no body runs when an argument cannot be read";
  EXPECT_EQ(app.state<SettingsLike>().saves, 0);
}

TEST_F(Dispatch, FirstFailingParameterInDeclaredOrderWins) {
  Json args = json::parse_value(valid_settings()).value();
  // Three faults at once: hotkey and inputDevice are missing and noiseRemoval has the wrong type.
  // Reading stops at hotkey, the first of them in with(), so one answer comes back and it mentions
  // nothing else.
  args.erase("hotkey");
  args.erase("inputDevice");
  args["noiseRemoval"] = "no";
  auto d = call(app, table, "save_settings", json::dump_compact(args));
  ASSERT_EQ(d.answers.size(), 1u);
  EXPECT_EQ(d.answers[0].second,
            json::dump_compact(Json("invalid args `hotkey` for command `save_settings`: command save_settings missing "
                                    "required key hotkey")));
}

TEST_F(Dispatch, SuccessIsCompactJsonAndSentencesArePlainStrings) {
  struct Case {
    std::string command, args;
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      // Extra keys are ignored; text is taken unchanged, empty allowed.
      {"save_settings", valid_settings("", "inputDevice=\" Mic \\\"A\\\" \\u00e9\""), true,
       "{\"hotkey\":\"CmdOrCtrl+Shift+Space\",\"copy_instead_of_paste\":false,\"input_device\":\" Mic \\\"A\\\" \xC3\xA9\"}"},
      {"save_settings", valid_settings("", "hotkey=\"  \""), false, "\"Enter a hotkey before saving.\""},
      {"set_active_profile", R"({"id":"nope"})", false, "\"Unknown profile.\""},
      {"save_profile", R"({"profile":{}})", true, "\"default\""},
      {"save_profile", R"({"profile":["mine"],"other":1})", true, "\"mine\""},
      {"dev_tools_enabled", R"({"anything":[1,2]})", true, "false"},
      {"cloud_mode_enabled", "{}", true, "true"},
      {"get_api_keys", R"({"anthropicApiKey":"sk-1"})", true,
       R"({"anthropic_api_key":"","openai_api_key":"","elevenlabs_api_key":"","groq_api_key":"","soniox_api_key":""})"},
  };
  for (const auto& c : cases) {
    auto d = call(app, table, c.command, c.args);
    ASSERT_EQ(d.answers.size(), 1u) << c.command;
    EXPECT_EQ(d.answers[0].first, c.ok) << c.command;
    EXPECT_EQ(d.answers[0].second, c.answer) << c.command;
  }
}

TEST(DispatchState, GetApiKeysNeedsTheSettingsState) {
  FakeApp app;
  std::atomic<int> runs{0};
  auto table = sample_table(&runs);
  auto d = call(app, table, "get_api_keys", "{}");
  ASSERT_EQ(d.answers.size(), 1u);
  EXPECT_EQ(d.answers[0].second,
            json::dump_compact(Json("state not managed for field `state` on command `get_api_keys`. You must call "
                                    "`.manage()` before using this command")));
  // Commands without a state or arguments need nothing registered.
  EXPECT_EQ(call(app, table, "dev_tools_enabled", std::nullopt).answers.at(0).second, "false");
}

TEST(DispatchWorker, WorkerCommandsAnswerOnceOffTheCallingThread) {
  FakeApp app;
  auto table = std::make_shared<CommandTable>();
  // The slow bodies wait on this one promise. If an assertion ends the test early, destroying the
  // promise also makes the future ready, so a waiting thread does not block for good.
  std::promise<void> release;
  auto gate = release.get_future().share();
  table->add(define(
      "slow", with(Text{"email"}),
      [gate](const std::string& email) -> Outcome {
        // Blocks until release is set. Run on the calling thread this would hang the test, since
        // that same thread sets it later.
        gate.wait();
        return Json(email);
      },
      Runs::Worker));
  // The last argument is the text answered when the body throws; the exception's own message does
  // not reach the caller.
  table->add(define(
      "broken", with(), []() -> Outcome { throw std::runtime_error("worker died"); }, Runs::Worker,
      "Sign-in was interrupted. Try again."));
  table->add(define("quick", with(), []() -> Outcome { return 1; }));
  auto worker = thread_per_call_executor("voxkite-command");

  // The local Invoke dies when this returns, while a worker may still be busy. slow1 is still
  // unanswered afterwards, so losing this copy of the responder does not count as dropping the
  // call.
  auto send = [&](std::string command, std::string args, RecordedAnswer& rec) {
    shell::Invoke inv;
    inv.command = command;
    inv.args = *json::parse(args);
    inv.app = &app;
    inv.responder = rec.responder(command);
    return dispatch(table, inv, worker);
  };
  RecordedAnswer slow1, slow2, quick, broken, bad;
  ASSERT_TRUE(send("slow", R"({"email":"a@b"})", slow1));
  ASSERT_TRUE(send("slow", R"({"email":"c@d"})", slow2));
  ASSERT_TRUE(send("quick", "{}", quick));
  // While both slow calls wait, a main-thread command is answered at once.
  ASSERT_EQ(quick.answers().size(), 1u);
  EXPECT_TRUE(slow1.answers().empty());
  ASSERT_TRUE(send("broken", "{}", broken));
  ASSERT_TRUE(send("slow", R"({"email":5})", bad));
  release.set_value();

  // Polls up to 500 times with 10 ms between, about 5 seconds. On a timeout it returns an empty
  // list, so the comparison fails instead of the test hanging.
  auto wait_answer = [](RecordedAnswer& r) {
    for (int i = 0; i < 500 && r.answers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return r.answers();
  };
  EXPECT_EQ(wait_answer(slow1), (std::vector<std::pair<bool, std::string>>{{true, "\"a@b\""}}));
  EXPECT_EQ(wait_answer(slow2), (std::vector<std::pair<bool, std::string>>{{true, "\"c@d\""}}));
  EXPECT_EQ(wait_answer(broken),
            (std::vector<std::pair<bool, std::string>>{{false, "\"Sign-in was interrupted. Try again.\""}}));
  EXPECT_EQ(wait_answer(bad), (std::vector<std::pair<bool, std::string>>{
                                  {false, "\"invalid args `email` for command `slow`: invalid type: integer `5`, "
                                          "expected a string\""}}));
}

TEST(DispatchMain, AThrowingBodyIsAnsweredAndTheCallerGoesOn) {
  FakeApp app;
  auto table = std::make_shared<CommandTable>();
  // No text for interruptions is given here, so the answer is the general one with the command
  // name. The exception is thrown on the calling thread and must not escape from dispatch().
  table->add(define("broken", with(), []() -> Outcome { throw std::bad_alloc(); }));
  auto d = call(app, table, "broken", "{}");
  EXPECT_TRUE(d.ours);
  EXPECT_EQ(d.answers, (std::vector<std::pair<bool, std::string>>{{false, "\"command broken was interrupted\""}}));
}

TEST(CommandTableTest, FirstDeclarationOfANameStays) {
  CommandTable t;
  EXPECT_TRUE(t.add(define("x", with(), []() -> Outcome { return 1; })));
  // add() reports the duplicate by returning false, and the size stays at 1.
  EXPECT_FALSE(t.add(define("x", with(), []() -> Outcome { return 2; })));
  EXPECT_EQ(t.size(), 1u);
  // A command names each argument key once, in the order it reads them.
  EXPECT_EQ(define("k", with(AppHandle{}, Text{"a"}, Flag{"b"}), [](shell::App&, const std::string&, bool) -> Outcome {
              return nullptr;
            }).keys,
            (std::vector<std::string>{"a", "b"}));
}

TEST(ResponderTest, AnswersOnceAndNeverLeavesACallHanging) {
  RecordedAnswer rec;
  {
    auto r = rec.responder("c");
    // resolve() takes text that is already JSON and passes it on as it is, while reject() takes a
    // Json value. The first call settles the answer and the two after it have no effect.
    r.resolve("1");
    r.reject(Json("late"));
    r.resolve("2");
  }
  EXPECT_EQ(rec.answers(), (std::vector<std::pair<bool, std::string>>{{true, "1"}}));
  // Here nothing is called before the responder goes out of scope. Its end sends the error, with
  // the name given to responder().
  RecordedAnswer dropped;
  { auto r = dropped.responder("history_list"); }
  EXPECT_EQ(dropped.answers(),
            (std::vector<std::pair<bool, std::string>>{{false, "\"command history_list was dropped without an answer\""}}));
}
