// The maker's API client against the loopback stand-ins: the senders' exact requests
// and transport attempts, every status of the repeat rules on each JSON endpoint,
// the one sign-in repeat with a refreshed token, the local sign-out on account
// failures, and the keep-alive ping.
#include "src/sync/desktop_prefs.hpp"
#include "src/speech/stt_token.hpp"
#include "src/speech/zerin_api.hpp"
#include "src/sync/zerin_api_prefs.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/scripted_socket_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>



using namespace voxkite;
using namespace voxkite::api;
using voxkite::test::ApiHarness;
using voxkite::test::CannedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Sentences the tables below expect when a reply has no error code of its own: a bare 5xx gives
// the server sentence, while a bare 408 or 418 and a dropped connection give the connection
// sentence.
const std::string kServer(kServerFailure);
const std::string kConnection(kConnectionFailure);

using ClosingServer = voxkite::test::ScriptedSocketServer;  // an empty script drops every connection

// Checks the three senders directly, with tokens made up here, so neither a session nor the
// sign-in repeat plays a part.
TEST(ApiSenders, ExactRequests) {
  ApiHarness t;
  t.maker.push_reply("POST", "/v1/polish", {200, "{}"});
  t.maker.push_reply("GET", "/v1/mode-catalog", {200, "{}"});
  t.maker.push_reply("PUT", "/v1/desktop-prefs", {200, "{}"});

  auto post = send_json("tok-1", t.maker.origin() + "/v1/polish", http::Method::Post, std::string(R"({"a":1})"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "{}");
  ASSERT_TRUE(get_json("tok-2", t.maker.origin() + "/v1/mode-catalog"));
  // The keys stand in reverse order at both levels on purpose. nlohmann::json keeps object keys
  // sorted, so the body checked at the end has "a" before "b" and "c" before "d", and the "é" goes
  // out as UTF-8 rather than as an escape.
  nlohmann::json record = {{"b", 1}, {"a", {{"d", true}, {"c", "é"}}}};
  ASSERT_TRUE(put_json("tok-3", t.maker.origin() + "/v1/desktop-prefs", record));

  auto log = t.maker.requests();
  // Must stop the test when it fails, since the lines below index the three entries. They are in
  // sending order because each sender returns before the next one is called.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].body, R"({"a":1})");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer tok-2");
  // A GET has no body, so it must not announce a content type either.
  EXPECT_FALSE(log[1].has_header("Content-Type"));
  EXPECT_EQ(log[1].body, "");
  EXPECT_EQ(log[2].method, "PUT");
  EXPECT_EQ(log[2].header("Content-Type"), "application/json");
  EXPECT_EQ(log[2].body, R"({"a":{"c":"é","d":true},"b":1})");
}

// The POST sender tries a dropped connection once more, while the GET and PUT senders give up
// after the first attempt. The number of accepted connections tells these apart, because the
// caller gets the same sentence each time.
TEST(ApiSenders, TransportFailures) {
  ClosingServer closing;
  test::LogCapture logs;
  const std::string url = closing.origin() + "/v1/polish";
  auto r = send_json("tok", url, http::Method::Post, std::string("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiFailure{kConnection, std::nullopt, ErrorActions::Ok}));
  // The first attempt and its one repeat.
  EXPECT_EQ(closing.accepted(), 2);
  // The cause is in the retry's line; the second failure adds a line only for another
  // cause (a closed connection may read as an empty reply or as a reset).
  const auto err = logs.err();
  // The two prefixes differ only in "; retrying once: " against ": ", so a match also tells which
  // of the two attempts wrote the line.
  const std::string retry = "[voxkite] " + url + " transport error; retrying once: ";
  const std::string failed = "[voxkite] " + url + " transport error: ";
  ASSERT_FALSE(err.empty());
  ASSERT_THAT(err[0], StartsWith(retry));
  // Something must follow the prefix: a line without the cause would be of no use in the log.
  EXPECT_GT(err[0].size(), retry.size());
  ASSERT_LE(err.size(), 2u);
  if (err.size() == 2) {
    ASSERT_THAT(err[1], StartsWith(failed));
    // Cutting off both prefixes leaves the bare causes. A second line with the same cause as the
    // first should not have been written.
    EXPECT_NE(err[1].substr(failed.size()), err[0].substr(retry.size()));
  }

  // The POST's lines go first, because the check below matches the whole log: exactly one line for
  // the GET and one for the PUT, neither announcing a retry.
  logs.clear();
  EXPECT_EQ(get_json("tok", closing.origin() + "/v1/mode-catalog").error().message, kConnection);
  EXPECT_EQ(put_json("tok", closing.origin() + "/v1/desktop-prefs", nlohmann::json::object()).error().message,
            kConnection);
  // The count runs on from above: two for the POST, then one each for the GET and the PUT. A
  // repeat of either would make it five.
  EXPECT_EQ(closing.accepted(), 4);
  EXPECT_THAT(logs.err(), ElementsAre(StartsWith("[voxkite] " + closing.origin() + "/v1/mode-catalog transport error: "),
                                      StartsWith("[voxkite] " + closing.origin() + "/v1/desktop-prefs transport error: ")));
}

// One JSON endpoint of the maker's API as the tables below drive it.
struct Endpoint {
  std::string name;
  std::string method;
  std::string path;
  std::string ok_body;
  // Whether the endpoint repeats a request after a status such as 503 or 408. The repeat after a
  // 401 is separate and applies to every endpoint here.
  bool status_retry;
  std::string retry_label;  // empty: the status retry is silent
  // Makes the call through the harness's client and returns its failure, or nothing on success.
  std::function<std::optional<ApiFailure>(ApiHarness&)> call;
};

// The endpoints return results of different types. Keeping only the failure gives them one
// signature, so a single table can drive them all.
template <typename T>
std::optional<ApiFailure> failure_of(const ApiResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The calls capture the profile and the push by value, because they run after this function has
// returned and its locals are gone.
std::vector<Endpoint> endpoints() {
  Profile profile;
  profile.id = "p";
  profile.name = "P";
  prefs::DesktopPrefsPush push;
  push.platform = "windows";
  push.profiles.push_back({.id = "p", .name = "P"});
  push.active_profile_id = "p";
  return {
      {"complete", "POST", "/v1/dictate/complete", R"({"transcript_native":"t"})", true, "dictate/complete",
       [profile](ApiHarness& t) {
         return failure_of(complete_dictation(t.api, profile, "t", 16000, 1.0, 10, "scribe_v2", false));
       }},
      {"polish", "POST", "/v1/polish", R"({"polished_english":"x"})", true, "/v1/polish",
       [profile](ApiHarness& t) { return failure_of(polish_written_text(t.api, profile, "x")); }},
      {"stt-token", "POST", "/v1/stt-token", R"({"mode":"direct","token":"k"})", true, "",
       [](ApiHarness& t) {
         stt::SttTokenApp app{t.api, nullptr, nullptr};
         return failure_of(stt::fetch_stt_token(app));
       }},
      {"push", "PUT", "/v1/desktop-prefs", "{}", false, "",
       [push](ApiHarness& t) { return failure_of(send_desktop_prefs(t.api, push)); }},
      {"pull", "GET", "/v1/desktop-prefs", "{}", false, "",
       [](ApiHarness& t) { return failure_of(fetch_desktop_prefs(t.api)); }},
      {"catalog", "GET", "/v1/mode-catalog", R"({"modes":[]})", false, "",
       [](ApiHarness& t) { return failure_of(get_mode_catalog(t.api)); }},
  };
}

// Runs each row against each endpoint. A row holds two expectations, and the endpoint's
// status_retry picks one: "503 then 200" is a success after two requests where the status is
// retried, and the server sentence after one request where it is not.
TEST(ApiExchange, EveryStatusOfTheRepeatRules) {
  const std::string rate_body = R"({"error":{"code":"RATE_LIMITED","message":"m"}})";
  struct Case {
    std::string name;
    // Rows may hold more replies than are due. In "503 twice" the 200 at the end would turn a
    // wrong third attempt into a success, which the message and the count would both show.
    std::vector<std::pair<int, std::string>> replies;  // "" body: the endpoint's own success body for 2xx
    // With the status retry / without it:
    std::size_t requests_retry, requests_plain;
    std::optional<std::string> message_retry, message_plain;  // none: success
    // Set just for rows whose first reply starts the status retry, so it also decides whether a
    // pause is expected.
    std::optional<std::string> logged_status;                 // the retry line's status text
  };
  const Case cases[] = {
      {"503 then 200", {{503, "oops"}, {200, ""}}, 2, 1, std::nullopt, kServer, "503 Service Unavailable"},
      {"503 twice", {{503, ""}, {503, ""}, {200, ""}}, 2, 1, kServer, kServer, "503 Service Unavailable"},
      {"408 then 500", {{408, ""}, {500, ""}}, 2, 1, kServer, kConnection, "408 Request Timeout"},
      {"599 then 200", {{599, ""}, {200, ""}}, 2, 1, std::nullopt, kServer, "599 <unknown status code>"},
      // The retry goes by status; the readable body decides the sentence.
      {"500 with a code", {{500, rate_body}, {500, rate_body}}, 2, 1, std::string(kRateLimited),
       std::string(kRateLimited), "500 Internal Server Error"},
      {"429", {{429, "slow"}, {200, ""}}, 1, 1, std::string(kRateLimited), std::string(kRateLimited), std::nullopt},
      {"418", {{418, ""}, {200, ""}}, 1, 1, kConnection, kConnection, std::nullopt},
      {"200 at once", {{200, ""}}, 1, 1, std::nullopt, std::nullopt, std::nullopt},
      {"201 is a success", {{201, ""}}, 1, 1, std::nullopt, std::nullopt, std::nullopt},
      // A status retry may be followed by the sign-in repeat, never the other way round.
      {"503, 401, 200", {{503, ""}, {401, ""}, {200, ""}}, 3, 1, std::nullopt, kServer, "503 Service Unavailable"},
      {"401 then 503", {{401, ""}, {503, ""}, {200, ""}}, 2, 2, kServer, kServer, std::nullopt},
  };
  ApiHarness t;  // one set of stand-ins for the whole table
  // Once is enough here: no row ends the session, and the 401 rows only exchange its token.
  t.sign_in();
  for (const auto& ep : endpoints()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(ep.name + ": " + c.name);
      // Needed for every row, since replies can be left over: an endpoint without the status retry
      // never takes the 200 of "503 then 200". The log lines and pauses are compared as whole
      // lists too.
      t.reset();
      for (const auto& [status, body] : c.replies)
        t.maker.push_reply(ep.method, ep.path,
                           {status, body.empty() && status < 300 ? ep.ok_body : body});
      auto failure = ep.call(t);
      const auto& expected = ep.status_retry ? c.message_retry : c.message_plain;
      if (expected) {
        // A missing failure becomes an empty optional, so an unexpected success is reported as a
        // mismatch instead of being dereferenced.
        EXPECT_EQ(failure ? std::optional(failure->message) : std::nullopt, expected);
      } else {
        // The message is read only when the check fails, which is exactly when there is a failure
        // to read.
        EXPECT_FALSE(failure) << failure->message;
      }
      const std::size_t n = ep.status_retry ? c.requests_retry : c.requests_plain;
      EXPECT_EQ(t.maker.count(ep.method, ep.path), n);

      std::vector<std::string> retry_lines;
      for (const auto& l : t.logs.err())
        if (l.find("retrying once") != std::string::npos) retry_lines.push_back(l);
      // For example, polish with a first 503 must log "/v1/polish 503 Service Unavailable" and the
      // retry note. The token endpoint retries as well but has no label, so it must log no retry
      // line.
      const bool retried = ep.status_retry && c.logged_status.has_value();
      if (retried && !ep.retry_label.empty())
        EXPECT_THAT(retry_lines, ElementsAre("[voxkite] " + ep.retry_label + " " + *c.logged_status +
                                             " \u2014 retrying once"));
      else
        EXPECT_THAT(retry_lines, IsEmpty());
      // A silent retry still waits its second. The sign-in repeat does not wait: "503, 401, 200"
      // records one pause for three requests, and "401 then 503" records none.
      EXPECT_EQ(t.recorded_pauses(),
                retried ? std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}
                        : std::vector<std::chrono::milliseconds>{});
    }
  }
}

TEST(ApiExchange, SignInRepeatUsesOneFreshToken) {
  ApiHarness t;
  for (const auto& ep : endpoints()) {
    SCOPED_TRACE(ep.name);
    t.reset();
    const std::string first = t.sign_in();
    // The stand-in refuses the first token as a revoked session would be.
    t.maker.push_reply(ep.method, ep.path, {401, ""});
    t.auth.clear_log();
    EXPECT_FALSE(ep.call(t));
    auto sent = t.maker.requests_to(ep.method, ep.path);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ApiHarness::bearer_of(sent[0]), first);
    EXPECT_NE(ApiHarness::bearer_of(sent[1]), first);
    // The repeat must carry the token the session now holds, not just a different one, so that
    // later calls start with it.
    EXPECT_EQ(ApiHarness::bearer_of(sent[1]), t.h.access().value_or(""));
    EXPECT_EQ(t.auth.count("refresh_token"), 1u);
    if (ep.method != "GET") {
      // The repeat must send the same content as the refused request; only the token may change.
      EXPECT_EQ(sent[0].body, sent[1].body);
    }

    // Refused twice: the second failure, no third request, still signed in.
    t.maker.clear_log();
    // Two refusals for one call: the first uses up the sign-in repeat, so the second is final.
    t.maker.push_reply(ep.method, ep.path, {401, ""});
    t.maker.push_reply(ep.method, ep.path, {401, ""});
    auto failure = ep.call(t);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, (ApiFailure{"Please sign in again.", "UNAUTHORIZED", ErrorActions::Ok}));
    EXPECT_EQ(t.maker.count(ep.method, ep.path), 2u);
    // A plain 401, even twice, is no reason to drop the session. Only the account failures tested
    // further down do that.
    EXPECT_EQ(t.h.bound(), "user-1");
  }
}

TEST(ApiExchange, NoSessionSendsNothing) {
  ApiHarness t;
  for (const auto& ep : endpoints()) {
    SCOPED_TRACE(ep.name);
    auto failure = ep.call(t);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, (ApiFailure{"Sign in to use VoxKite.", std::nullopt, ErrorActions::Ok}));
  }
  // Checked once after the loop. There is no reset in between, so a request from any of the
  // endpoints would still be in the log.
  EXPECT_THAT(t.maker.requests(), IsEmpty());
}

// An account failure ends the local session when the reply leaves the wording to the client: the
// message is empty or blank, or the 403 has no body. With a message of its own, "Session ended.",
// the same code is only passed on and the user stays signed in.
TEST(ApiExchange, AccountFailuresSignOut) {
  const std::string superseded =
      R"({"error":{"code":"SESSION_SUPERSEDED","message":"","request_id":"r"}})";
  const std::string unconfirmed = R"({"error":{"code":"EMAIL_NOT_CONFIRMED","message":"  "}})";
  const std::string other_message = R"({"error":{"code":"SESSION_SUPERSEDED","message":"Session ended."}})";
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> replies;
    std::string message;
    bool signed_out;        // on every endpoint but the catalog's sign-in repeat
    bool catalog_signed_out;
    std::size_t requests;
  };
  const Case cases[] = {
      {"superseded", {{409, superseded}}, std::string(kSupersededSession), true, true, 1},
      {"unconfirmed (403 without body)", {{403, ""}}, std::string(kUnconfirmedEmail), true, true, 1},
      {"unconfirmed body", {{400, unconfirmed}}, std::string(kUnconfirmedEmail), true, true, 1},
      {"other superseded message", {{409, other_message}}, "Session ended.", false, false, 1},
      // After the sign-in repeat the catalog returns the failure without signing out.
      {"401 then superseded", {{401, ""}, {409, superseded}}, std::string(kSupersededSession), true, false, 2},
  };
  ApiHarness t;
  for (const auto& ep : endpoints()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(ep.name + ": " + c.name);
      t.reset();
      // Signed in afresh for each row, because the row before may have signed out.
      t.sign_in();
      for (const auto& [status, body] : c.replies) t.maker.push_reply(ep.method, ep.path, {status, body});
      auto failure = ep.call(t);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message, c.message);
      EXPECT_EQ(t.maker.count(ep.method, ep.path), c.requests);
      EXPECT_TRUE(t.recorded_pauses().empty());
      // Only the catalog differs, and only in the last row: a superseded session on its first
      // request signs out there as well.
      const bool out = ep.name == "catalog" ? c.catalog_signed_out : c.signed_out;
      // A sign-out shows in three places that must agree: no bound user, no token in the file, and
      // exactly one event for the page. When the session is kept, none of them may change.
      EXPECT_EQ(!t.h.bound().has_value(), out);
      EXPECT_EQ(!t.h.file_token().has_value(), out);
      auto events = t.h.event_names();
      EXPECT_EQ(std::count(events.begin(), events.end(), "auth:session-revoked"), out ? 1 : 0);
    }
  }
}

TEST(ApiKeepAlive, PingAndLookup) {
  ApiHarness t;
  t.logs.clear();
  ping_api(t.maker.origin());
  auto health = t.maker.requests_to("GET", "/health");
  ASSERT_EQ(health.size(), 1u);
  // The ping needs no session and must not send a token.
  EXPECT_FALSE(health[0].has_header("Authorization"));
  EXPECT_THAT(t.logs.err(), IsEmpty());

  t.maker.push_reply("GET", "/health", {503, ""});
  ping_api(t.maker.origin());
  EXPECT_THAT(t.logs.err(), ElementsAre("[voxkite] api keep-alive status=503"));

  ClosingServer closing;
  // The line about the 503 is still in the log and would spoil the count of one.
  t.logs.clear();
  ping_api(closing.origin());
  ASSERT_EQ(t.logs.err().size(), 1u);
  EXPECT_THAT(t.logs.err()[0], ::testing::StartsWith("[voxkite] api keep-alive failed: "));

  // The job pings at once and after each wait, and looks the realtime host up each time.
  std::vector<std::string> looked_up;
  // The wait only records its length and returns, so the job's 45-second pauses take no time here.
  // Its result tells the job whether to go on: true after the first and second wait, false after
  // the third, which ends the loop.
  std::vector<std::chrono::milliseconds> waits;
  KeepAlive k{.origin = t.maker.origin(),
              .realtime_host = "stt-rt.example",
              .resolve = [&](const std::string& host) { looked_up.push_back(host); },
              .wait = [&](std::chrono::milliseconds d) {
                waits.push_back(d);
                return waits.size() < 3;
              }};
  // Without this the two pings made directly above would count too, giving five instead of three.
  t.maker.clear_log();
  keepalive_job(k);
  EXPECT_EQ(t.maker.count("GET", "/health"), 3u);
  EXPECT_EQ(looked_up, std::vector<std::string>(3, "stt-rt.example"));
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(45)));
}

}  // namespace
