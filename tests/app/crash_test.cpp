// Crash reports from the built program, received by the crash-report stand-in: each
// fatal end of the start (the context thread, the context, the application build,
// the declared windows, a state looked up before it was registered) is reported
// before the process ends with exit code 101; reports still queued when the process
// ends normally leave first; a dictation sends its trace with both request ids and
// the paste span.
// display: private
// lock: loopback-ports
#include "shell/gtk/process.hpp"
#include "src/crash_reporting.hpp"
#include "tests/support/app_session.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/tray_watcher.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <nlohmann/json.hpp>

#include <cstring>

using namespace std::chrono_literals;
using namespace voxkite::test;
namespace crash = voxkite::crash_reporting;

namespace {

const bool target_mode = run_target_if_asked();

// An environment variable set for the programs started while this lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct CrashReports : ::testing::Test {
  UserAccount account;  // first: its bus daemon must not inherit the stand-ins' sockets
  LoopbackServices services;

  void SetUp() override { ASSERT_FALSE(account.problem()) << *account.problem(); }

  std::filesystem::path cache_folder() const { return account.dir / "cache" / "VoxKite" / "crash-reports"; }
  std::size_t cached_reports() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(cache_folder(), ec))
      if (e.path().extension() == ".envelope") ++n;
    return n;
  }
};

struct StartFailure {
  const char* name;
  const char* variable;  // set for the program's run
  const char* value;
  const char* message;   // the fatal line, also the report's exception value
};

const StartFailure kStartFailures[] = {
    {"the context thread cannot start", "VOXKITE_TEST_START_FAILURE", "thread",
     "unable to create thread with 8MiB stack: Invalid argument"},
    {"the context fails while it is built", "VOXKITE_TEST_START_FAILURE", "context",
     "the generated application context failed during its creation"},
    {"the application cannot be built (no display)", "DISPLAY", ":87",
     "error while building the application: failed to initialise GTK (no display?)"},
    {"the declared window cannot be created", "VOXKITE_TEST_START_FAILURE", "setup",
     "Failed to setup app: a window with label `main` already exists"},
    {"a state looked up before it was registered", "VOXKITE_TEST_START_FAILURE", "state",
     "state() called before manage() for voxkite::UnregisteredState"},
};

TEST_F(CrashReports, EveryFatalEndOfTheStartIsReportedBeforeTheProcessEnds) {
  for (const StartFailure& failure : kStartFailures) {
    SCOPED_TRACE(failure.name);
    services.crashes.clear();
    std::optional<int> code;
    std::string log;
    {
      ScopedEnv env(failure.variable, failure.value);
      ProgramRun program(account);
      code = program.wait_exit(60s);
      log = program.log();
    }
    EXPECT_EQ(code, std::optional<int>(101)) << log;
    EXPECT_NE(log.find(failure.message), std::string::npos) << log;

    auto events = services.crashes.of_type("event");
    EXPECT_EQ(events.size(), 1u) << "the fatal end was not reported before the process ended\n" << log;
    if (events.size() != 1) continue;
    const nlohmann::json& event = events.front().items.front().json;
    EXPECT_EQ(event.value("level", ""), "fatal");
    EXPECT_TRUE(event.contains("exception")) << event.dump();
    if (!event.contains("exception")) continue;
    const nlohmann::json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception.value("value", ""), failure.message);
    EXPECT_EQ(exception["mechanism"].value("type", ""), "fatal_error");
    EXPECT_EQ(cached_reports(), 0u) << "a delivered report stays in the cache folder";
  }
}

// The child's side of the normal end: reporting on against the DSN given, three
// reports queued, a line on standard output, then the end the shell makes for Quit.
[[noreturn]] void end_normally_with_queued_reports(const char* dsn, const char* cache) {
  crash::Options options;
  options.dsn = dsn;
  options.cache_dir = cache;
  crash::init_crash_reporting(options);
  for (int i = 0; i < 3; ++i) crash::bound_client()->capture_message("queued report " + std::to_string(i));
  const char line[] = "ending\n";
  (void)!::write(1, line, sizeof line - 1);
  voxkite::shell::gtk::end_process(0);
}

TEST(NormalEnd, ReportsStillQueuedAreSentBeforeTheProcessEnds) {
  CrashReportServer server;
  TempDir cache;
  // The first report is taken in but not answered until the child has begun to end.
  server.hold();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::string dsn = server.dsn(), folder = cache.path().string();
  std::vector<std::string> args{"/proc/self/exe", "--end-normally", dsn, folder};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string said;
  pollfd p{out[0], POLLIN, 0};
  char buf[64];
  while (said.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
    auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  EXPECT_EQ(said, "ending\n");
  server.release();

  int status = 0;
  ASSERT_TRUE(pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto events = server.of_type("event");
  std::vector<std::string> messages;
  for (auto& e : events) messages.push_back(e.items.front().json["message"].value("formatted", ""));
  EXPECT_EQ(messages, (std::vector<std::string>{"queued report 0", "queued report 1", "queued report 2"}));
}

CannedReply dictate_reply() {
  return {200, nlohmann::json{{"transcript_native", "traced words"},
                              {"transcript_english_raw", "traced words"},
                              {"polished_english", "Traced words."},
                              {"detected_language", "en"},
                              {"request_id", "req_traced_1"},
                              {"timings_ms", {{"stt", 120}, {"polish", 80}}}}
                  .dump()};
}

TEST_F(CrashReports, ADictationSendsItsTraceWithBothRequestIdsAndThePasteSpan) {
  TrayWatcher tray;
  Keyboard keys;
  ASSERT_TRUE(keys.ok());
  FakeUser user = services.add_user();
  services.save_session(account.app_data(), user);
  ProgramRun program(account);
  ASSERT_TRUE(pump_until([&] { return tray.first_registered().has_value(); }, 60s)) << program.log();
  ASSERT_TRUE(program.wait_log("[zerin] overlay compositor primed", 20s)) << program.log();
  auto entry = start_target("entry");
  ASSERT_TRUE(pump_until([&] { return entry->ready(); }, 20s)) << "the target entry did not get the focus";
  auto wav = speech_file(account.dir.path(), "these are the words of a traced dictation");
  ASSERT_TRUE(wav) << "espeak-ng could not make speech";
  services.api.push_reply("POST", "/v1/dictate", dictate_reply());
  EXPECT_EQ(services.crashes.of_type("transaction").size(), 0u);

  keys.press(key::kAltRight);
  play_into_microphone(*wav);
  keys.release(key::kAltRight);

  ASSERT_TRUE(pump_until([&] { return entry->text() == std::optional<std::string>("Traced words."); }, 30s))
      << "entry: '" << entry->text().value_or("") << "'\n" << program.log();
  ASSERT_TRUE(pump_until([&] { return !services.crashes.of_type("transaction").empty(); }, 20s))
      << "no trace of the dictation\n" << program.log();
  auto traces = services.crashes.of_type("transaction");
  ASSERT_EQ(traces.size(), 1u);
  const nlohmann::json& tx = traces.front().items.front().json;
  EXPECT_EQ(tx.value("transaction", ""), "dictation");
  const nlohmann::json& trace = tx["contexts"]["trace"];
  EXPECT_EQ(trace.value("op", ""), "ui.dictation");
  const nlohmann::json& data = trace["data"];
  EXPECT_TRUE(data.value("client_request_id", "").starts_with("cli_")) << data.dump();
  EXPECT_EQ(data.value("server_request_id", ""), "req_traced_1") << data.dump();
  EXPECT_EQ(data.value("request_id", ""), "req_traced_1") << "the server's id replaces the client's";
  std::vector<std::pair<std::string, std::string>> spans;
  for (auto& s : tx["spans"]) spans.emplace_back(s.value("op", ""), s.value("description", ""));
  EXPECT_EQ(spans, (std::vector<std::pair<std::string, std::string>>{{"ui.paste", "paste"}})) << tx["spans"].dump();

  // A service failure ends the trace when the error is shown: the client's id alone,
  // nothing pasted.
  for (int i = 0; i < 3; ++i)
    services.api.push_reply("POST", "/v1/dictate", {500, R"({"error":"internal","message":"the stand-in failed"})"});
  keys.press(key::kAltRight);
  play_into_microphone(*wav);
  keys.release(key::kAltRight);
  ASSERT_TRUE(pump_until([&] { return services.crashes.of_type("transaction").size() >= 2; }, 30s))
      << "no trace of the failed dictation\n" << program.log();
  const nlohmann::json failed = services.crashes.of_type("transaction").back().items.front().json;
  const nlohmann::json& failed_data = failed["contexts"]["trace"]["data"];
  EXPECT_TRUE(failed_data.value("client_request_id", "").starts_with("cli_")) << failed_data.dump();
  EXPECT_NE(failed_data.value("client_request_id", ""), data.value("client_request_id", "")) << "one trace per dictation";
  EXPECT_EQ(failed_data.value("request_id", ""), failed_data.value("client_request_id", ""));
  EXPECT_FALSE(failed_data.contains("server_request_id")) << failed_data.dump();
  EXPECT_TRUE(failed["spans"].empty()) << failed["spans"].dump();
  EXPECT_EQ(entry->text().value_or(""), "Traced words.") << "the failed dictation inserted something";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--end-normally") == 0) end_normally_with_queued_reports(argv[2], argv[3]);
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
