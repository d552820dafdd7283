// Crash reports from the built program, received by the crash-report stand-in: each
// fatal end of the start (the context thread, the context, the application build,
// the declared windows, a state looked up before it was registered) is reported
// before the process ends with exit code 101; reports still queued when the process
// ends normally leave first; a fatal end off the main thread is reported and stops
// only its thread; a dictation sends its trace with both request ids and
// the paste span.
// display: private
// lock: loopback-ports
#include "base/threads.hpp"
#include "shell/gtk/process.hpp"
#include "shell/state_registry.hpp"
#include "src/crash/crash_reporting.hpp"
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
  // A null `value` unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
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
    {"the declared window cannot be created", "VOXKITE_TEST_START_FAILURE", "setup",
     "Failed to setup app: a window with label `main` already exists"},
    {"a state looked up before it was registered", "VOXKITE_TEST_START_FAILURE", "state",
     "state() called before manage() for voxkite::UnregisteredState"},
};

// A session without a display the program can open is the session's matter, not a
// crash: one sentence naming what was tried and what is missing, exit code 101, and
// no crash report sent or queued.
TEST_F(CrashReports, ADisplayThatDoesNotOpenIsOneSentenceAndNoCrashReport) {
  const std::string socket = (account.dir / "no-compositor").string();
  struct Case {
    const char* name;
    const char* wayland;  // WAYLAND_DISPLAY, null: unset
    const char* x;        // DISPLAY, null: unset
    std::string sentence;
  } cases[] = {
      {"a Wayland socket nobody serves, no X display", socket.c_str(), nullptr,
       "VoxKite found no display to open: no Wayland compositor answers at " + socket +
           " (WAYLAND_DISPLAY) and DISPLAY is not set."},
      {"an X display that does not open", nullptr, ":87",
       "VoxKite found no display to open: WAYLAND_DISPLAY is not set and no X server answers at DISPLAY \":87\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.crashes.clear();
    std::optional<int> code;
    std::string err, log;
    {
      ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland), x("DISPLAY", c.x), backend("GDK_BACKEND", nullptr);
      ProgramRun program(account);
      code = program.wait_exit(60s);
      err = program.err();
      log = program.log();
    }
    EXPECT_EQ(code, std::optional<int>(101)) << log;
    // Its last line (crash reporting says first that it is on).
    EXPECT_TRUE(err.ends_with("\n" + c.sentence + "\n") || err == c.sentence + "\n") << log;
    EXPECT_EQ(err.find("GTK"), std::string::npos) << log;
    pump_until([] { return false; }, 500ms);  // a report on its way would have come
    EXPECT_TRUE(services.crashes.of_type("event").empty()) << "a crash report was sent";
    EXPECT_EQ(cached_reports(), 0u) << "a crash report was queued";
  }
}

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

// This test program started again as a child with reporting on against `dsn`
// (`mode` says what it does then), its standard output read through a pipe.
class Child {
 public:
  Child(const std::string& mode, const std::string& dsn, const std::filesystem::path& cache) {
    if (::pipe(out_) != 0) return;
    std::vector<std::string> args{"/proc/self/exe", "--child", mode, dsn, cache.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_[1]);
  }
  ~Child() {
    ::close(out_[0]);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The next line it writes (with its newline); what came before the limit otherwise.
  std::string line(std::chrono::milliseconds limit = 20s) {
    pollfd p{out_[0], POLLIN, 0};
    char c;
    std::string said;
    while (::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::read(out_[0], &c, 1) == 1) {
      said.push_back(c);
      if (c == '\n') break;
    }
    return said;
  }
  std::optional<int> exit_code(std::chrono::milliseconds limit = 20s) {
    int s = 0;
    if (!pump_until([&] { return ::waitpid(pid_, &s, WNOHANG) == pid_; }, limit)) return std::nullopt;
    status_ = s;
    return WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
  }

 private:
  int out_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct NeverRegistered {
  static constexpr std::string_view kStateName = "voxkite::NeverRegistered";
};

void say(std::string_view line) { (void)!::write(1, line.data(), line.size()); }

// The child's side: "end-normally" queues three reports, says so and ends as the shell
// does for Quit; "lookup-off-main" looks up a state that was never registered on a
// thread of its own, and the rest of the process goes on.
[[noreturn]] void run_child(std::string_view mode, const char* dsn, const char* cache) {
  crash::Options options;
  options.dsn = dsn;
  options.cache_dir = cache;
  crash::init_crash_reporting(options);
  if (mode == "end-normally") {
    for (int i = 0; i < 3; ++i) crash::bound_client()->capture_message("queued report " + std::to_string(i));
    say("ending\n");
  } else if (mode == "lookup-off-main") {
    voxkite::shell::StateRegistry registry;
    bool went_on = false;
    auto t = voxkite::threads::spawn("voxkite-lookup", [&] {
      (void)registry.get<NeverRegistered>();
      went_on = true;
    });
    if (t) t->join();
    say(went_on ? "the thread went on\n" : "the thread stopped\n");
  }
  voxkite::shell::gtk::end_process(0);
}

TEST(NormalEnd, ReportsStillQueuedAreSentBeforeTheProcessEnds) {
  CrashReportServer server;
  TempDir cache;
  // The first report is taken in but not answered until the child has begun to end.
  server.hold();
  Child child("end-normally", server.dsn(), cache.path());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.line(), "ending\n");
  server.release();

  EXPECT_EQ(child.exit_code(), std::optional<int>(0));
  std::vector<std::string> messages;
  for (auto& e : server.of_type("event")) messages.push_back(e.items.front().json["message"].value("formatted", ""));
  EXPECT_EQ(messages, (std::vector<std::string>{"queued report 0", "queued report 1", "queued report 2"}));
}

TEST(FatalOffTheMainThread, AStrictLookupIsReportedAndStopsOnlyItsThread) {
  CrashReportServer server;
  TempDir cache;
  Child child("lookup-off-main", server.dsn(), cache.path());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.line(), "the thread stopped\n");
  EXPECT_EQ(child.exit_code(), std::optional<int>(0)) << "the process went on to its normal end";
  auto events = server.of_type("event");
  ASSERT_EQ(events.size(), 1u);
  const nlohmann::json& event = events.front().items.front().json;
  EXPECT_EQ(event.value("level", ""), "fatal");
  EXPECT_EQ(event["exception"]["values"][0].value("value", ""),
            "state() called before manage() for voxkite::NeverRegistered");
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
  ASSERT_TRUE(program.wait_log("[zerin] overlay compositor primed", 60s)) << program.log();
  auto entry = start_target("entry");
  ASSERT_TRUE(pump_until([&] { return entry->ready(); }, 20s)) << "the target entry did not get the focus";
  auto wav = speech_file(account.dir.path(), "these are the words of a traced dictation");
  ASSERT_TRUE(wav) << "espeak-ng could not make speech";
  services.api.push_reply("POST", "/v1/dictate", dictate_reply());
  EXPECT_EQ(services.crashes.of_type("transaction").size(), 0u);

  keys.press(key::kAltRight);
  ASSERT_TRUE(tray.offers("Stop Recording")) << program.log();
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
  ASSERT_TRUE(tray.offers("Stop Recording")) << program.log();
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
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) run_child(argv[2], argv[3], argv[4]);
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
