#include "src/crash/crash_reporting.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "tests/fakes/crash_report_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace voxkite;
using namespace std::chrono_literals;
namespace cr = voxkite::crash_reporting;

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct LineSink : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(bool to_stderr, std::string_view line) override {
    std::lock_guard lock(mu);
    lines.push_back((to_stderr ? "E " : "O ") + std::string(line));
  }
};

// The process-wide set-up runs once, against one loopback endpoint.
struct Process {
  test::CrashReportServer server;
  test::TempDir cache;
  std::vector<std::string> init_lines;
  cr::Options options() const {
    cr::Options o;
    o.dsn = "  " + server.dsn(kKey) + "\n";
    o.cache_dir = cache.path();
    return o;
  }
};

Process& process() {
  static Process* p = [] {
    auto* p = new Process();
    LineSink sink;
    auto* previous = log::set_sink(&sink);
    cr::init_crash_reporting(p->options());
    log::set_sink(previous);
    p->init_lines = sink.lines;
    return p;
  }();
  return *p;
}

// Runs `body` on a new named thread, whose scope starts as a copy of the start-up thread's.
void on_fresh_thread(const std::function<void()>& body) {
  auto t = threads::spawn("voxkite-test", body);
  ASSERT_TRUE(t);
  t->join();
}

// The next envelope of that type to arrive.
test::ReceivedEnvelope next_of_type(const std::string& type, std::size_t already) {
  auto& server = process().server;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto found = server.of_type(type);
    if (found.size() > already) return found[already];
    server.wait_for(server.count() + 1, 100ms);
  }
  ADD_FAILURE() << "no " << type << " envelope arrived";
  return {};
}

void expect_well_formed(const test::ReceivedEnvelope& e, const std::string& type) {
  EXPECT_TRUE(e.well_formed) << e.raw;
  EXPECT_EQ(e.project, "42");
  EXPECT_EQ(e.content_type, "application/x-sentry-envelope");
  EXPECT_NE(e.auth.find(std::string("sentry_key=") + kKey), std::string::npos) << e.auth;
  EXPECT_NE(e.auth.find("sentry_version=7"), std::string::npos) << e.auth;
  ASSERT_TRUE(e.header.is_object());
  EXPECT_NE(e.header.value("dsn", "").find(kKey), std::string::npos);
  ASSERT_FALSE(e.items.empty());
  EXPECT_EQ(e.items[0].header.value("type", ""), type);
  const auto& p = e.items[0].json;
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p.value("event_id", ""), e.header.value("event_id", ""));
  EXPECT_EQ(p.value("event_id", "").size(), 32u);
  EXPECT_EQ(p.value("release", ""), "voxkite@0.1.23");
  EXPECT_EQ(p.value("environment", ""), "production");
}

// Ends any trace left over and waits until everything queued has arrived; the
// number of envelopes of that type received so far.
std::size_t settled(const std::string& type) {
  cr::end_dictation_trace();
  EXPECT_TRUE(cr::bound_client()->flush(5s));
  return process().server.of_type(type).size();
}

nlohmann::json tags_of(const test::ReceivedEnvelope& e) { return e.items.at(0).json.value("tags", nlohmann::json::object()); }

}  // namespace

TEST(CrashReporting, StartUpLinesOfTheSetUp) {
  auto& p = process();
  ASSERT_EQ(p.init_lines.size(), 1u);
  EXPECT_EQ(p.init_lines[0], "E [voxkite] Sentry enabled environment=production traces_sample_rate=1");
  EXPECT_TRUE(cr::bound_client()->enabled());

  LineSink sink;
  auto* previous = log::set_sink(&sink);
  auto first = cr::bound_client();
  cr::init_crash_reporting(p.options());
  log::set_sink(previous);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0], "E [voxkite] Sentry init called twice");
  EXPECT_EQ(cr::bound_client(), first);
}

TEST(CrashReporting, PasteFailureCarriesTheTagsOfTheTraceKnownOnItsThread) {
  process();
  struct Case {
    const char* name;
    std::function<void()> before;
    nlohmann::json tags;
  };
  const Case cases[] = {
      {"no trace", [] {}, {{"pipeline_stage", "paste"}}},
      {"client id only", [] { cr::begin_dictation_trace("cli_18a0f"); },
       {{"client_request_id", "cli_18a0f"}, {"pipeline_stage", "paste"}, {"request_id", "cli_18a0f"}}},
      {"server id known",
       [] {
         cr::begin_dictation_trace("cli_18a10");
         cr::set_server_request_id("srv-77");
       },
       {{"client_request_id", "cli_18a10"}, {"pipeline_stage", "paste"}, {"request_id", "srv-77"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = settled("event");
    on_fresh_thread([&] {
      c.before();
      cr::report_paste_failure("clipboard busy");
    });
    auto e = next_of_type("event", before);
    expect_well_formed(e, "event");
    const auto& ev = e.items.at(0).json;
    EXPECT_EQ(ev.value("level", ""), "error");
    EXPECT_EQ(ev["message"].value("formatted", ""), "clipboard busy");
    EXPECT_EQ(tags_of(e), c.tags);
    // The calling thread's stack trace is attached.
    auto& thread = ev["threads"]["values"][0];
    EXPECT_EQ(thread.value("name", ""), "voxkite-test");
    EXPECT_GT(thread["stacktrace"]["frames"].size(), 2u);
    EXPECT_TRUE(thread["stacktrace"]["frames"][0].contains("instruction_addr"));
  }
  cr::end_dictation_trace();
}

TEST(CrashReporting, ThreadScopesStartAsACopyOfTheStartUpThreadsScope) {
  // A client of its own, made on this thread, so the bound one keeps a clean scope.
  auto made = cr::Client::create(process().options());
  ASSERT_TRUE(made);
  auto client = *made;
  client->set_tag("build", "test");  // the start-up thread's scope
  on_fresh_thread([&] {
    EXPECT_EQ(client->tag("build"), "test");
    client->set_tag("request_id", "cli_aa");
    EXPECT_EQ(client->tag("request_id"), "cli_aa");
  });
  // A tag set on one thread marks only that thread's scope.
  EXPECT_EQ(client->tag("request_id"), std::nullopt);
  on_fresh_thread([&] { EXPECT_EQ(client->tag("request_id"), std::nullopt); });
  // The copy is taken at a thread's first use: later tags of the start-up
  // thread reach threads that start after them, not the ones already going.
  std::promise<void> copied, tagged;
  auto early = threads::spawn("voxkite-test", [&] {
    EXPECT_EQ(client->tag("late"), std::nullopt);
    copied.set_value();
    tagged.get_future().wait_for(10s);
    EXPECT_EQ(client->tag("late"), std::nullopt);
  });
  ASSERT_TRUE(early);
  copied.get_future().wait_for(10s);
  client->set_tag("late", "yes");
  tagged.set_value();
  early->join();
  on_fresh_thread([&] { EXPECT_EQ(client->tag("late"), "yes"); });

  on_fresh_thread([] {
    cr::set_request_id_tag("");  // nothing
    EXPECT_EQ(cr::bound_client()->tag("request_id"), std::nullopt);
  });
}

TEST(CrashReporting, FinishedDictationTraceIsSentWithItsDataAndPasteSpan) {
  auto& p = process();
  std::size_t before = settled("transaction");
  cr::begin_dictation_trace("cli_18b00");
  auto span = cr::start_dictation_span("ui.paste", "paste");
  EXPECT_TRUE(span.active());
  // From other threads, as the pipeline does.
  on_fresh_thread([] { cr::set_server_request_id("  req_5150 \t"); });
  auto held = cr::current_dictation_trace();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->client_request_id, "cli_18b00");
  EXPECT_EQ(held->server_request_id, "req_5150");
  span.finish();
  on_fresh_thread([] { cr::end_dictation_trace(); });
  EXPECT_FALSE(cr::current_dictation_trace());
  cr::end_dictation_trace();  // a second end does nothing

  auto e = next_of_type("transaction", before);
  expect_well_formed(e, "transaction");
  const auto& tx = e.items.at(0).json;
  EXPECT_EQ(tx.value("type", ""), "transaction");
  EXPECT_EQ(tx.value("transaction", ""), "dictation");
  const auto& trace = tx["contexts"]["trace"];
  EXPECT_EQ(trace.value("op", ""), "ui.dictation");
  EXPECT_EQ(trace["data"], (nlohmann::json{{"request_id", "req_5150"},
                                            {"client_request_id", "cli_18b00"},
                                            {"server_request_id", "req_5150"}}));
  ASSERT_EQ(tx["spans"].size(), 1u);
  const auto& s = tx["spans"][0];
  EXPECT_EQ(s.value("op", ""), "ui.paste");
  EXPECT_EQ(s.value("description", ""), "paste");
  EXPECT_EQ(s.value("parent_span_id", ""), trace.value("span_id", "x"));
  EXPECT_EQ(s.value("trace_id", ""), trace.value("trace_id", "x"));
  EXPECT_LE(tx["start_timestamp"].get<double>(), s["start_timestamp"].get<double>());
  EXPECT_LE(s["timestamp"].get<double>(), tx["timestamp"].get<double>());

  ASSERT_TRUE(cr::bound_client()->flush(5s));
  EXPECT_EQ(p.server.of_type("transaction").size(), before + 1) << "the second end sent nothing";
}

TEST(CrashReporting, SecondTraceFinishesAndSendsTheFirst) {
  process();
  std::size_t before = settled("transaction");
  cr::begin_dictation_trace("cli_first");
  cr::begin_dictation_trace("cli_second");
  auto first = next_of_type("transaction", before);
  EXPECT_EQ(first.items.at(0).json["contexts"]["trace"]["data"].value("client_request_id", ""), "cli_first");
  auto held = cr::current_dictation_trace();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->client_request_id, "cli_second");

  // Blank ids change nothing.
  cr::begin_dictation_trace("");
  cr::set_server_request_id(" \t ");
  held = cr::current_dictation_trace();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->client_request_id, "cli_second");
  EXPECT_EQ(held->server_request_id, "");
  EXPECT_EQ(held->transaction.data("server_request_id"), std::nullopt);
  cr::end_dictation_trace();
  auto second = next_of_type("transaction", before + 1);
  EXPECT_EQ(second.items.at(0).json["contexts"]["trace"]["data"].value("request_id", ""), "cli_second");
}

TEST(CrashReporting, SecretsNeverLeaveInReports) {
  process();
  std::size_t before = settled("event");
  on_fresh_thread([] {
    cr::bound_client()->set_tag("auth", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl");
    cr::report_paste_failure(
        "upload failed: https://api.example/v1/speech-to-text?token=sk_live_123 Authorization: Bearer abc.DEF-9 "
        "password=hunter2");
  });
  auto e = next_of_type("event", before);
  for (const char* secret : {"sk_live_123", "abc.DEF-9", "hunter2", "eyJhbGciOiJIUzI1NiJ9", "c2lnbmF0dXJl"}) {
    EXPECT_EQ(e.raw.find(secret), std::string::npos) << secret << " in " << e.raw;
  }
  EXPECT_NE(e.raw.find("upload failed"), std::string::npos);
}

TEST(CrashReporting, FatalErrorsOnAnyThreadAreSentAtTheNextStart) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto& p = process();
  // Each child inherits the bound client but not its sender: the report stays in
  // the cache folder, as when the process dies before it could be sent.
  EXPECT_EXIT(cr::fatal_error("state() called before manage() for voxkite::Thing token=s3cret"),
              ::testing::ExitedWithCode(101), "state\\(\\) called before manage");
  EXPECT_EXIT(
      {
        std::thread([] {
          cr::set_request_id_tag("cli_crash");
          std::raise(SIGSEGV);
        }).join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT({ std::thread([] { throw std::runtime_error("kaboom password=hunter2"); }).join(); },
              ::testing::KilledBySignal(SIGABRT), "");

  std::size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(p.cache.path())) files += entry.path().extension() == ".envelope";
  EXPECT_EQ(files, 3u);

  std::size_t before = p.server.count();
  test::CrashReportServer next_start;
  auto options = p.options();
  options.dsn = next_start.dsn(kKey);
  auto client = cr::Client::create(options);
  ASSERT_TRUE(client);
  ASSERT_TRUE(next_start.wait_for(3));
  ASSERT_TRUE((*client)->flush(5s));
  EXPECT_EQ(p.server.count(), before);

  std::map<std::string, nlohmann::json> by_type;
  for (auto& e : next_start.envelopes()) {
    EXPECT_TRUE(e.well_formed) << e.raw;
    EXPECT_NE(e.auth.find(kKey), std::string::npos);
    const auto& ev = e.items.at(0).json;
    EXPECT_EQ(ev.value("level", ""), "fatal");
    EXPECT_EQ(ev.value("release", ""), "voxkite@0.1.23");
    const auto& ex = ev["exception"]["values"][0];
    EXPECT_FALSE(ex["mechanism"].value("handled", true));
    EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
    EXPECT_EQ(e.raw.find("s3cret"), std::string::npos);
    EXPECT_EQ(e.raw.find("hunter2"), std::string::npos);
    by_type[ex.value("type", "")] = ev;
  }
  ASSERT_EQ(by_type.size(), 3u);
  EXPECT_EQ(by_type["fatal error"]["exception"]["values"][0].value("value", ""),
            "state() called before manage() for voxkite::Thing token=[Filtered]");
  EXPECT_EQ(by_type["SIGSEGV"]["exception"]["values"][0].value("value", ""), "Segmentation fault");
  EXPECT_EQ(by_type["SIGSEGV"]["tags"], (nlohmann::json{{"request_id", "cli_crash"}}));
  EXPECT_EQ(by_type["std::runtime_error"]["exception"]["values"][0].value("value", ""), "kaboom password=[Filtered]");
  files = 0;
  for (auto& entry : std::filesystem::directory_iterator(p.cache.path())) files += entry.path().extension() == ".envelope";
  EXPECT_EQ(files, 0u) << "sent reports are removed";
}

// Leaves the slot's lock broken: keep it the last test of this program.
TEST(CrashReporting, ZzBrokenSlotLockLeavesTheSlotAloneButStillTagsAndReports) {
  auto& p = process();
  std::size_t tx_before = settled("transaction");
  std::size_t ev_before = settled("event");
  cr::testing::break_dictation_trace_lock();
  on_fresh_thread([] {
    cr::begin_dictation_trace("cli_broken");
    EXPECT_EQ(cr::bound_client()->tag("request_id"), "cli_broken");
    EXPECT_FALSE(cr::current_dictation_trace());
    cr::set_server_request_id("srv_broken");
    EXPECT_EQ(cr::bound_client()->tag("request_id"), "srv_broken");
    EXPECT_FALSE(cr::start_dictation_span("ui.paste", "paste").active());
    cr::end_dictation_trace();
    cr::report_paste_failure("still reported");
  });
  auto e = next_of_type("event", ev_before);
  EXPECT_EQ(tags_of(e), (nlohmann::json{{"pipeline_stage", "paste"}, {"request_id", "srv_broken"}}));
  ASSERT_TRUE(cr::bound_client()->flush(5s));
  EXPECT_EQ(p.server.of_type("transaction").size(), tx_before);
}
