// The process-wide set-up with no DSN: reporting stays off and every operation is harmless.
#include "src/crash/crash_reporting.hpp"
#include "base/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <mutex>

using namespace voxkite;
namespace cr = voxkite::crash_reporting;

namespace {
struct LineSink : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(bool to_stderr, std::string_view line) override {
    std::lock_guard lock(mu);
    lines.push_back((to_stderr ? "E " : "O ") + std::string(line));
  }
};
}  // namespace

TEST(CrashReportingOff, BlankDsnTurnsReportingOffAndEveryOperationIsHarmless) {
  test::TempDir cache;
  LineSink sink;
  auto* previous = log::set_sink(&sink);
  for (std::string dsn : {"", " \t\r\n "}) {
    cr::init_crash_reporting(cr::Options{.dsn = dsn, .cache_dir = cache.path()});
  }
  log::set_sink(previous);
  ASSERT_EQ(sink.lines.size(), 2u);
  for (auto& line : sink.lines) EXPECT_EQ(line, "E [voxkite] Sentry disabled (VOXKITE_SENTRY_DSN is empty)");
  EXPECT_FALSE(cr::bound_client()->enabled());

  cr::set_request_id_tag("cli_1");
  EXPECT_EQ(cr::bound_client()->tag("request_id"), std::nullopt);

  // The slot is still filled and emptied; its transactions are never sent.
  cr::begin_dictation_trace("cli_1");
  auto held = cr::current_dictation_trace();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->client_request_id, "cli_1");
  EXPECT_FALSE(held->transaction.sampled());
  auto span = cr::start_dictation_span("ui.paste", "paste");
  EXPECT_TRUE(span.active());
  span.finish();
  cr::set_server_request_id(" srv_1 ");
  EXPECT_EQ(cr::current_dictation_trace()->server_request_id, "srv_1");
  cr::report_paste_failure("paste failed");
  cr::end_dictation_trace();
  EXPECT_FALSE(cr::current_dictation_trace());
  cr::end_dictation_trace();
  cr::begin_dictation_trace("");
  EXPECT_FALSE(cr::current_dictation_trace());

  EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

TEST(CrashReportingOff, DsnThatDoesNotParseStopsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cr::init_crash_reporting(cr::Options{.dsn = "https://no-key-here/1"}), ::testing::ExitedWithCode(101),
              "the crash-report DSN value is invalid: no public key");
}
