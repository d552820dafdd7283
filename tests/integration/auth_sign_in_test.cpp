// Password sign-in and the hand-over of a new session, against the stand-ins of the
// auth service and the maker's session endpoints.
#include "src/account/auth.hpp"
#include "src/net/http_status.hpp"
#include "tests/fakes/auth_service.hpp"
#include "tests/fakes/session_api.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

using namespace voxkite;
using voxkite::test::AuthHarness;
using voxkite::test::AuthService;
using voxkite::test::CannedReply;
using voxkite::test::LogCapture;
using voxkite::test::SessionApi;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Kept as a std::string so the expected sentences below can be built from it with +, as in the
// "(upstream 429 Too Many Requests)" case.
const std::string kUnreachable(kAuthUnreachable);

// GoogleTest builds a new fixture for each test, so accounts, queued replies, stored tokens and
// captured lines don't carry over. The order of the members matters: api is constructed from auth,
// so auth must be declared first, and it is then destroyed after api.
struct SignInFixture : ::testing::Test {
  AuthService auth;
  SessionApi api{auth};
  AuthHarness h;
  LogCapture logs;

  SignInFixture() {
    auth.add_user({"user-1", "ada@example.com", "correct horse", true});
    auth.add_user({"user-2", "bob@example.com", "pw2", false});
    h.auth_state.set_auth_url(auth.url());
    h.auth_state.set_anon_key(auth.anon_key());
    h.app.api_origin = api.origin();
    h.app.timeouts.password_grant = std::chrono::seconds(5);
    h.app.timeouts.claim = std::chrono::seconds(5);
  }
};

TEST_F(SignInFixture, SignsInAndHandsTheSessionOver) {
  h.register_config();
  // The spaces and the newline around the address are deliberate: the body checked below carries
  // it trimmed, with the password as typed.
  auto info = sign_in_password_blocking(h.app, "  ada@example.com \n", "correct horse");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(*info, (SessionInfo{true, "ada@example.com", "user-1", true}));
  // Compared as text, so the names and the order of the keys are pinned along with the values.
  EXPECT_EQ(info->serialize().dump(),
            R"({"logged_in":true,"email":"ada@example.com","user_id":"user-1","cloud_mode":true})");

  auto sent = auth.requests_of("password");
  // One request means the first attempt was enough and no retry followed. It is an ASSERT because
  // sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"ada@example.com","password":"correct horse"})");
  EXPECT_EQ(sent[0].header("apikey"), auth.anon_key());
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // Saved (owner-only), kept, bound, claimed with the new token, preferences pulled.
  auto file = h.file_token();
  ASSERT_TRUE(file);
  // The token differs from run to run, so the saved one is checked by asking the service whether
  // it still honours it.
  EXPECT_TRUE(auth.refresh_token_live(*file));
  struct stat st{};
  ASSERT_EQ(::stat(h.token_file().c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode; 0600 is read and write for the owner and nothing
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h.bound(), "user-1");
  EXPECT_EQ(api.claimed_users(), std::vector<std::string>{"user-1"});
  auto claim = api.requests_to("/v1/session/claim");
  ASSERT_EQ(claim.size(), 1u);
  EXPECT_EQ(claim[0].header("Authorization"), "Bearer " + *h.access());
  EXPECT_EQ(claim[0].body, "");
  EXPECT_EQ(h.sync_count(), 1);
  EXPECT_EQ(h.applied_hotkeys.size(), 1u);
  EXPECT_THAT(logs.err(), ::testing::Contains("[voxkite] session claimed as active"));
  // back() pins the order too: the session is reported as saved only after the claim line above
  // has been logged.
  EXPECT_EQ(logs.err().back(), "[voxkite] session saved (refresh token persisted)");
  // The password never reaches a log line.
  for (const auto& line : logs.err()) EXPECT_THAT(line, ::testing::Not(HasSubstr("correct horse")));
}

// Each refusal of the password grant and the sentence it gives, in the order the
// rules are tested: keywords before status, then the service's message, then the
// fallback.
TEST_F(SignInFixture, PasswordRefusalsInOrder) {
  struct Case {
    std::string name;
    CannedReply reply;
    std::string expected;
  };
  // Rows that look alike differ in the rule they reach. The 503 body holds invalid_grant, so the
  // keyword decides before the status is looked at; the 429 body has a sentence of its own, but
  // the status decides first and that sentence is dropped. A blank msg is not skipped in favour of
  // error: with "   " and "weak_password" the result is the fallback with the status. A msg of the
  // wrong type or given twice spoils the whole body, so error is not used either.
  const std::vector<Case> cases = {
      {"json invalid_credentials", {400, R"({"code":400,"error_code":"invalid_credentials","msg":"nope"})"},
       "Invalid login credentials"},
      {"plain-text Email Not Confirmed", {400, "Email Not Confirmed", "text/plain"}, "Email not confirmed"},
      {"keyword wins over status", {503, R"(upstream said invalid_grant)", "text/plain"}, "Invalid login credentials"},
      {"email keyword before credentials keyword",
       {400, R"({"error_code":"invalid_credentials","msg":"email_not_confirmed"})"}, "Email not confirmed"},
      {"429 with a sentence", {429, R"({"msg":"Slow down please."})"}, kUnreachable + " (upstream 429 Too Many Requests)"},
      {"500 without body", {500, ""}, kUnreachable + " (upstream 500 Internal Server Error)"},
      {"408", {408, "{}"}, kUnreachable + " (upstream 408 Request Timeout)"},
      {"422 with msg", {422, R"({"msg":"Password should be at least 6 characters."})"},
       "Password should be at least 6 characters."},
      {"422 blank msg before error", {422, R"({"msg":"   ","error":"weak_password"})"},
       "Sign-in failed (422 Unprocessable Entity)."},
      {"422 error_code only", {422, R"({"error_code":"weak_password"})"}, "Sign-in failed (422 Unprocessable Entity)."},
      {"error_description first", {400, R"({"error":"e","message":"m","msg":"s","error_description":"d"})"}, "d"},
      {"msg before message", {400, R"({"error":"e","message":"m","msg":"s"})"}, "s"},
      {"message before error", {400, R"({"error":"e","message":"m"})"}, "m"},
      {"msg a number: unreadable body", {400, R"({"msg":42,"error":"x"})"}, "Sign-in failed (400 Bad Request)."},
      {"msg given twice: unreadable body", {400, R"({"msg":"a","msg":"b"})"}, "Sign-in failed (400 Bad Request)."},
      {"unregistered status", {499, "{}"}, "Sign-in failed (499 <unknown status code>)."},
      {"200 without refresh token", {200, R"({"access_token":"a"})"}, "Sign-in did not return a session. Try again."},
      {"200 blank refresh token", {200, R"({"access_token":"a","refresh_token":" \t"})"},
       "Sign-in did not return a session. Try again."},
      {"200 unreadable", {200, R"({"refresh_token":"r"})"}, kUnreachable + " (bad body: missing field `access_token`)"},
      {"200 blank access token", {200, R"({"access_token":"","refresh_token":"r"})"},
       "Session tokens were missing. Sign in again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queued reply is served in place of the service's own answer, so the email and password
    // sent here play no part in the result.
    auth.push_reply("password", c.reply);
    logs.clear();
    auto result = sign_in_password_blocking(h.app, "ada@example.com", "whatever");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // The log keeps the status and the raw body even where the user's sentence leaves them out:
    // the 429 case logs its "Slow down please." body. The 200 cases fail later, on the content of
    // the reply, so this line is not expected of them.
    if (c.reply.status != 200) {
      EXPECT_THAT(logs.err(), ::testing::Contains(fmt::format("[voxkite] password grant failed: {} {}",
                                                              http::status_text(c.reply.status), c.reply.body)));
    }
  }
  // A session reply is a few kilobytes: one far larger is not read, and signs nobody in.
  auth.push_reply("password", {200, nlohmann::json{{"access_token", "a"},
                                                    {"refresh_token", "r"},
                                                    {"user", {{"pad", std::string(std::size_t{1} << 20, 'x')}}}}
                                        .dump()});
  // The padding alone is 1,048,576 characters, while both tokens are present. The prefix checked
  // below shows that the reply was turned down as a bad answer and not by a later check of the
  // tokens.
  auto huge = sign_in_password_blocking(h.app, "ada@example.com", "whatever");
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error(), ::testing::StartsWith(kUnreachable)) << huge.error();
  // Checked once after all the cases: not one of the refusals may have left a token on disk or in
  // memory, or gone on to the claim.
  EXPECT_FALSE(h.file_token());
  EXPECT_FALSE(h.access());
  EXPECT_EQ(api.count("/v1/session/claim"), 0u);
}

TEST_F(SignInFixture, RefusalsOfTheRealService) {
  EXPECT_EQ(sign_in_password_blocking(h.app, "ada@example.com", "wrong").error(), "Invalid login credentials");
  EXPECT_EQ(sign_in_password_blocking(h.app, "bob@example.com", "pw2").error(), "Email not confirmed");
  // Email and password are right in the next call, so the key is the only thing left to refuse. It
  // comes last because the changed key would spoil the two checks above.
  h.auth_state.set_anon_key("a-different-key");
  EXPECT_EQ(sign_in_password_blocking(h.app, "ada@example.com", "correct horse").error(),
            "Invalid API key");
}

TEST_F(SignInFixture, FieldsCheckedBeforeAnyRequest) {
  // The address is trimmed before it is tested, so blanks count as empty. The password is tested
  // untrimmed, which is why the three spaces further down do get sent.
  EXPECT_EQ(sign_in_password_blocking(h.app, " \t ", "pw").error(), "Enter your email and password.");
  EXPECT_EQ(sign_in_password_blocking(h.app, "ada@example.com", "").error(), "Enter your email and password.");
  // This key counts as no configuration at all, so the call stops even though both fields are
  // filled in.
  h.auth_state.set_anon_key("your-anon-KEY");
  EXPECT_EQ(sign_in_password_blocking(h.app, "ada@example.com", "pw").error(), "Supabase is not configured.");
  // Counts requests of every kind, so it covers all three refusals above.
  EXPECT_EQ(auth.requests().size(), 0u);

  // A password of spaces is sent as it is; a URL ending in "//" gets one '/'.
  h.auth_state.set_anon_key(auth.anon_key());
  h.auth_state.set_auth_url(auth.url() + "//");
  (void)sign_in_password_blocking(h.app, "ada@example.com", "   ");
  // The outcome of the sign-in is ignored; what matters is that the request reached the password
  // endpoint despite the doubled slash, and what it carried.
  auto sent = auth.requests_of("password");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"ada@example.com","password":"   "})");
}

TEST_F(SignInFixture, TransportFailuresAndTheOneRetry) {
  // The limit of 300 ms lies well below the 700 ms delay of the queued replies, so an attempt that
  // draws one of them times out.
  h.app.timeouts.password_grant = std::chrono::milliseconds(300);
  h.app.timeouts.password_retry_pause = std::chrono::milliseconds(150);

  // Attempt 1 times out, attempt 2 answers: one transport line, signed in.
  auth.push_reply("password", CannedReply{200, "{}", "application/json", std::chrono::milliseconds(700)});
  // Only one slow reply was queued, so the second attempt gets the service's real answer, and the
  // credentials must be valid here.
  auto second = sign_in_password_blocking(h.app, "ada@example.com", "correct horse");
  ASSERT_TRUE(second) << second.error();
  // Filters the log anew on each call, so it can be used again after logs.clear().
  auto transport_lines = [&] {
    std::vector<std::string> v;
    for (auto& l : logs.err())
      if (l.starts_with("[voxkite] password grant transport error")) v.push_back(l);
    return v;
  };
  ASSERT_EQ(transport_lines().size(), 1u);
  EXPECT_THAT(transport_lines()[0], StartsWith("[voxkite] password grant transport error (attempt 1): "));

  // Both time out: two lines, the failure names the second.
  logs.clear();
  // One slow reply for each attempt; with a single one the retry would sign in, as above.
  for (int i = 0; i < 2; ++i)
    auth.push_reply("password", CannedReply{200, "{}", "application/json", std::chrono::milliseconds(700)});
  auto start = std::chrono::steady_clock::now();
  auto failed = sign_in_password_blocking(h.app, "ada@example.com", "correct horse");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith(kUnreachable + " (transport: "));
  auto lines = transport_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], StartsWith("[voxkite] password grant transport error (attempt 2): "));
  // Two full timeouts and the pause between them make 750 ms. There is no upper bound, since a
  // loaded machine may take longer.
  EXPECT_GE(took, std::chrono::milliseconds(300 + 150 + 300));
}

TEST_F(SignInFixture, SetSessionChecksAndTrims) {
  EXPECT_EQ(auth_set_session(h.app, " ", "r").error(), "Session tokens were missing. Sign in again.");
  EXPECT_EQ(auth_set_session(h.app, "a", "\n").error(), "Session tokens were missing. Sign in again.");
  // A well-formed token that has an email but no account id: both tokens are present, so the call
  // gets past the blank check and fails on the id.
  std::string no_sub = voxkite::test::make_jwt({{"email", "x@example.com"}});
  EXPECT_EQ(auth_set_session(h.app, no_sub, "r").error(), "Session is missing a valid account id. Sign in again.");
  EXPECT_FALSE(h.file_token());

  // The refresh token is saved trimmed, the access token kept exactly as received.
  auto pair = auth.issue_session("user-1");
  // The added space makes the two rules visible: had the access token been trimmed like the
  // refresh token, the last comparison would fail.
  std::string access = pair.access_token + " ";
  auto info = auth_set_session(h.app, access, "  " + pair.refresh_token + "\n");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(h.file_token(), pair.refresh_token);
  EXPECT_EQ(h.access(), access);
}

// A claim refused for an unconfirmed address undoes the whole hand-over, even of a
// session that was signed in before.
TEST_F(SignInFixture, ClaimRefusalRollsTheSessionBack) {
  // Signs user-1 in first, so that the refused hand-over has an earlier session to remove.
  ASSERT_TRUE(sign_in_password_blocking(h.app, "ada@example.com", "correct horse"));
  ASSERT_EQ(h.bound(), "user-1");
  h.register_config();

  // Issues tokens directly, because the password grant would already refuse this account and the
  // claim would not be reached.
  auto unconfirmed = auth.issue_session("user-2");
  logs.clear();
  auto result = auth_set_session(h.app, unconfirmed.access_token, unconfirmed.refresh_token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kConfirmEmail);
  EXPECT_FALSE(h.file_token());
  EXPECT_FALSE(h.access());
  // The rollback does not return to user-1: the token file, the access token and the binding are
  // all empty afterwards.
  EXPECT_FALSE(h.bound());
  ZerinConfig live = h.config->snapshot();
  // The settings go back to their defaults as well, with a single profile left.
  EXPECT_EQ(live.hotkey, ZerinConfig::defaults().hotkey);
  EXPECT_EQ(live.profiles.size(), 1u);
  EXPECT_EQ(h.sync_count(), 1);  // only the first sign-in pulled preferences
  EXPECT_THAT(logs.err(), ::testing::Contains(StartsWith("[voxkite] session claim failed: 403 Forbidden {")));
  // Neither the first sign-in nor the refused hand-over sends an event.
  EXPECT_TRUE(h.event_names().empty());
}

TEST_F(SignInFixture, ClaimOutcomesThatStillSignIn) {
  struct Case {
    std::string name;
    std::optional<CannedReply> reply;
    std::string log;
  };
  // The first case is a 403 like the one that rolls back, but with the code in lower case: the
  // status alone does not undo a session, the code has to match as written. The line expected for
  // the 500 ends in a space because the empty body follows it.
  const std::vector<Case> cases = {
      {"lower-case code", CannedReply{403, R"({"error":{"code":"email_not_confirmed"}})"},
       R"([voxkite] session claim failed: 403 Forbidden {"error":{"code":"email_not_confirmed"}})"},
      {"401", CannedReply{401, "nope", "text/plain"}, "[voxkite] session claim failed: 401 Unauthorized nope"},
      {"500", CannedReply{500, ""}, "[voxkite] session claim failed: 500 Internal Server Error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.push_reply("/v1/session/claim", *c.reply);
    logs.clear();
    auto pair = auth.issue_session("user-1");
    auto info = auth_set_session(h.app, pair.access_token, pair.refresh_token);
    ASSERT_TRUE(info) << info.error();
    EXPECT_THAT(logs.err(), ::testing::Contains(c.log));
  }
  // No answer at all: logged, signed in.
  h.app.api_origin = "http://127.0.0.1:1";
  logs.clear();
  auto pair = auth.issue_session("user-1");
  ASSERT_TRUE(auth_set_session(h.app, pair.access_token, pair.refresh_token));
  EXPECT_THAT(logs.err(), ::testing::Contains(StartsWith("[voxkite] session claim network error: ")));
}

TEST_F(SignInFixture, SignInCommandAnswersOnce) {
  // Run on a worker: the result arrives through `done`.
  std::promise<std::expected<SessionInfo, std::string>> got;
  // Declared outside the callback so the test can join the thread that the callback starts.
  std::thread worker;
  auth_sign_in_password(
      h.app, "ada@example.com", "correct horse",
      [&](std::function<void()> job) { worker = std::thread(std::move(job)); },
      [&](std::expected<SessionInfo, std::string> r) { got.set_value(std::move(r)); });
  // The worker may already have answered by now; the promise keeps the result until the future is
  // asked for it.
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Joined before the test goes on, because the job's callback refers to the promise on this
  // stack.
  worker.join();
  auto result = future.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->user_id, "user-1");

  // A job the pool drops without running: interrupted.
  int answers = 0;
  std::string error;
  // The runner takes the job by value and returns, which destroys it unrun. That alone must
  // produce the answer, and since it happens inside this call, the count can be checked right
  // after without waiting.
  auth_sign_in_password(
      h.app, "ada@example.com", "correct horse", [](std::function<void()>) {},
      [&](std::expected<SessionInfo, std::string> r) {
        ++answers;
        error = r ? "" : r.error();
      });
  // Exactly one: a dropped job must neither stay silent nor answer twice.
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(error, kSignInInterrupted);
}

}  // namespace
