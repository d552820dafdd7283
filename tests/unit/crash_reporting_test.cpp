#include "src/crash/crash_reporting.hpp"

#include <gtest/gtest.h>

using namespace voxkite;
namespace cr = voxkite::crash_reporting;

TEST(CrashDsn, ParsesTheServiceFormAndLoopbackTestEndpoints) {
  struct Case {
    std::string text;
    std::string key, host, project, envelope_url;
  };
  const Case cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o450000.ingest.sentry.io/4506000000000000",
       "0123456789abcdef0123456789abcdef", "o450000.ingest.sentry.io", "4506000000000000",
       "https://o450000.ingest.sentry.io/api/4506000000000000/envelope/"},
      {" \t https://abc@host.example:8443/7 \n", "abc", "host.example", "7", "https://host.example:8443/api/7/envelope/"},
      {"https://abc:legacysecret@host.example/sub/path/9", "abc", "host.example", "9",
       "https://host.example/sub/path/api/9/envelope/"},
      {"http://k@127.0.0.1:5000/42", "k", "127.0.0.1", "42", "http://127.0.0.1:5000/api/42/envelope/"},
      {"http://k@localhost:5000/1/", "k", "localhost", "1", "http://localhost:5000/api/1/envelope/"},
      {"http://k@[::1]:5000/1", "k", "[::1]", "1", "http://[::1]:5000/api/1/envelope/"},
  };
  for (const auto& c : cases) {
    auto d = cr::Dsn::parse(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error();
    EXPECT_EQ(d->public_key, c.key);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->project_id, c.project);
    EXPECT_EQ(d->envelope_url(), c.envelope_url);
  }
}

TEST(CrashDsn, RejectsWhatIsNotADsn) {
  for (std::string text : {"not a dsn", "https://host.example/42", "https://@host.example/42",
                           "ftp://k@host.example/42", "https://k@host.example", "https://k@host.example/abc",
                           "https://k@host.example:99999/1", "https://k@/1", "http://k@sentry.example.com/1",
                           "https://k@host.example/1?x=y", "https://k\"@host/1"}) {
    EXPECT_FALSE(cr::Dsn::parse(text)) << text;
  }
}

TEST(CrashReportingSettings, ReleaseNameAndSampleRates) {
  EXPECT_EQ(cr::crash_release_name(), "voxkite@0.1.23");
  struct Case {
    std::string text;
    double rate;
    std::string shown;
  };
  const Case cases[] = {{"1.0", 1.0, "1"},   {"1", 1.0, "1"},       {"0.25", 0.25, "0.25"}, {"0", 0.0, "0"},
                        {"", 1.0, "1"},      {"fast", 1.0, "1"},    {"0.5x", 1.0, "1"},     {" 0.5", 1.0, "1"},
                        {"nan", 1.0, "1"},   {"0.1", 0.1, "0.1"}};
  for (const auto& c : cases) {
    double r = cr::read_sample_rate(c.text);
    EXPECT_EQ(r, c.rate) << c.text;
    EXPECT_EQ(cr::format_sample_rate(r), c.shown) << c.text;
  }
}

TEST(CrashReportingScrub, FiltersCredentialsAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Authorization: Bearer abc.def-123", "Authorization: [Filtered] [Filtered]"},
      {"sent bearer xyz to the API", "sent bearer [Filtered] to the API"},
      {"POST /v1/speech-to-text?token=sk_123&model=scribe", "POST /v1/speech-to-text?token=[Filtered]&model=scribe"},
      {"{\"password\":\"hunter2\",\"email\":\"a@b\"}", "{\"password\":\"[Filtered]\",\"email\":\"a@b\"}"},
      {"refresh_token=r1 access-token: a2 api_key=k3 xi-api-key: k4",
       "refresh_token=[Filtered] access-token: [Filtered] api_key=[Filtered] xi-api-key: [Filtered]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl end", "jwt [Filtered] end"},
      {"paste failed: target window is gone", "paste failed: target window is gone"},
      {"request cli_18a0f3 tokens=12 stopped", "request cli_18a0f3 tokens=12 stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(cr::scrub(c.in), c.out) << c.in;
}

TEST(CrashReportingClient, DisabledClientIgnoresEverything) {
  auto client = cr::Client::create(cr::Options{.dsn = " \t\n"});
  ASSERT_TRUE(client);
  auto& c = **client;
  EXPECT_FALSE(c.enabled());
  c.set_tag("request_id", "cli_1");
  EXPECT_EQ(c.tag("request_id"), std::nullopt);
  c.capture_message("nothing");
  auto tx = c.start_transaction("dictation", "ui.dictation");
  EXPECT_FALSE(tx.sampled());
  tx.set_data("request_id", "cli_1");
  EXPECT_EQ(tx.data("request_id"), "cli_1");  // kept, never sent
  auto span = tx.start_child("ui.paste", "paste");
  span.finish();
  tx.finish();
  EXPECT_TRUE(c.flush(std::chrono::milliseconds(100)));
  EXPECT_FALSE(cr::Client::create(cr::Options{.dsn = "https://nohost"}));
}
