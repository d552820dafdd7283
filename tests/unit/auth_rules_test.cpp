// link: voxkite_fakes
// The account module's pure rules: token claims, expiry, configuration check, reply
// readers, the loopback request parser, error classification, deep links and the
// shared refresh.
#include "src/account/auth.hpp"
#include "src/net/http_status.hpp"
#include "tests/fakes/auth_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace voxkite;

namespace {

// Feeds literal input to the account module's functions and compares the results, using no service
// and no files. Most tests are tables, one row per case, with SCOPED_TRACE naming the row that
// failed. Token tests wrap a payload encoded here between a dummy header and signature, as the
// claims are read from the middle piece alone. The shared-refresh test starts threads and holds
// the first run open until a second caller waits. With pad set, '=' is added up to a multiple of 4
// characters.
std::string b64url(std::string_view bytes, bool pad) {
  std::string out = test::base64url(bytes);
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

std::string jwt(std::string_view payload, bool pad = false) { return "h." + b64url(payload, pad) + ".s"; }

TEST(AuthClaims, PayloadDecoding) {
  const std::string payload = R"({"sub":"user-1","email":"a@b.c"})";  // 32 bytes: a padded form exists
  // 32 bytes encode to 43 characters, and 43 % 4 is 3, so the padded form ends in one '='. With a
  // multiple of 3 bytes both forms would be equal and the "padded" row would test nothing new.
  ASSERT_NE(b64url(payload, false).size() % 4, 0u);
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> sub;
  };
  // For the trailing bits: {"sub":"user-1"} is 16 bytes, 128 bits, held in 22 characters of 6
  // bits, so 4 bits are spare. A final Q leaves them zero; R sets one and the token is refused.
  // The id is trimmed first, may then hold no space, and may be up to 128 characters long.
  const std::vector<Case> cases = {
      {"unpadded", jwt(payload), "user-1"},
      {"padded", jwt(payload, true), "user-1"},
      {"no dot", b64url(payload, false), std::nullopt},
      {"empty second piece", "h..s", std::nullopt},
      {"only two pieces", "h." + b64url(payload, false), "user-1"},
      {"standard alphabet is refused", "h." + std::string("eyJzdWIiOiJ1c2VyLTEifQ+/") + ".s", std::nullopt},
      {"non-zero trailing bits", "h.eyJzdWIiOiJ1c2VyLTEifR.s", std::nullopt},
      {"padding in the middle", "h.eyJz=dWIiOiJ1c2VyLTEifQ.s", std::nullopt},
      {"not JSON", jwt("sub=user-1"), std::nullopt},
      {"JSON but not an object", jwt(R"(["user-1"])"), std::nullopt},
      {"sub not a string", jwt(R"({"sub":42})"), std::nullopt},
      {"sub with inner space", jwt(R"({"sub":"user 1"})"), std::nullopt},
      {"sub with surrounding spaces", jwt(R"({"sub":"  user-1 "})"), "user-1"},
      {"sub of 128", jwt(R"({"sub":")" + std::string(128, 'a') + "\"}"), std::string(128, 'a')},
      {"sub of 129", jwt(R"({"sub":")" + std::string(129, 'a') + "\"}"), std::nullopt},
  };
  EXPECT_EQ(std::string("h.eyJzdWIiOiJ1c2VyLTEifQ.s"), jwt(R"({"sub":"user-1"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_account_id(c.token), c.sub);
  }
}

TEST(AuthClaims, Expiry) {
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  struct Case {
    std::string exp;  // the claim's JSON text; empty: no claim
    bool expiring;
  };
  // A token counts as expiring when exp is at most now + 30 s: 1700000030 is, 1700000031 is not.
  // Only a JSON integer that fits 64 signed bits is considered; 1.5e9 lies in the past but is a
  // floating-point number, so it counts as not expiring.
  const std::vector<Case> cases = {
      {"1700000030", true},  {"1700000031", false}, {"1699999999", true}, {"-5", true},
      {"1.5e9", false},      {"1700000000.0", false}, {"\"1\"", false},  {"", false},
      {"9223372036854775808", false},  // beyond a signed 64-bit value
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exp);
    std::string payload = c.exp.empty() ? R"({"sub":"u"})" : R"({"sub":"u","exp":)" + c.exp + "}";
    EXPECT_EQ(token_expiring(jwt(payload), clock), c.expiring);
  }
  EXPECT_FALSE(token_expiring("garbage", clock));
  // Before the epoch the clock counts as 0.
  ManualClock early(std::chrono::system_clock::time_point(std::chrono::seconds(-100)));
  // Taken as 0, the clock gives a limit of 30. Unclamped it would be -100 + 30 = -70, and neither
  // token would be expiring.
  EXPECT_TRUE(token_expiring(jwt(R"({"exp":30})"), early));
  EXPECT_FALSE(token_expiring(jwt(R"({"exp":31})"), early));
}

TEST(AuthClaims, SessionInfo) {
  // logged_in depends on a usable account id, not on holding a token: "bad id" below leaves it
  // false though the email is still reported. The email is passed on as it stands, blanks
  // included.
  EXPECT_EQ(session_info(std::nullopt), (SessionInfo{false, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(session_info(std::string_view("no-dots")), (SessionInfo{false, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(session_info(std::string_view("h..s")), (SessionInfo{false, std::nullopt, std::nullopt, true}));
  std::string both = jwt(R"({"sub":"u1","email":" A@B.c "})");
  EXPECT_EQ(session_info(std::string_view(both)), (SessionInfo{true, " A@B.c ", "u1", true}));
  std::string email_only = jwt(R"({"sub":"bad id","email":"a@b.c"})");
  EXPECT_EQ(session_info(std::string_view(email_only)), (SessionInfo{false, "a@b.c", std::nullopt, true}));
  std::string email_number = jwt(R"({"sub":"u1","email":7})");
  EXPECT_EQ(session_info(std::string_view(email_number)).email, std::nullopt);
  EXPECT_EQ(SessionInfo{}.serialize().dump(), R"({"logged_in":false,"email":null,"user_id":null,"cloud_mode":true})");
}

TEST(AuthConfig, IsAuthConfigured) {
  struct Case {
    std::string url, key;
    bool configured;
  };
  // Both values are trimmed before the blank test. The placeholder project name is refused in
  // mixed case too, and YOUR_ANON is refused even inside a longer key.
  const std::vector<Case> cases = {
      {"https://abc.supabase.co", "key", true},
      {"  https://abc.supabase.co ", " key ", true},
      {"", "key", false},
      {"https://abc.supabase.co", " \t", false},
      {"https://YOUR_PROJECT.supabase.co", "key", false},
      {"https://your_PROJECT.supabase.co", "key", false},
      {"https://abc.supabase.co", "Your-Anon-Key", false},
      {"https://abc.supabase.co", "xYOUR_ANONx", false},
      {"https://abc.supabase.co", "your_anon", true},  // that test is case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.key);
    EXPECT_EQ(is_auth_configured(c.url, c.key), c.configured);
  }
}

TEST(AuthReplies, Readers) {
  auto ok = read_refresh_response(R"( {"access_token":"a","refresh_token":null,"other":[1]} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token, "a");
  EXPECT_FALSE(ok->refresh_token);

  struct Case {
    std::string body;
    std::string error;
  };
  // Columns count from 1: in {"access_token":1} the brace is 1, the name fills 2 to 15, the colon
  // is 16 and the value starts at 17. A string in place of the object is reported by type only,
  // which keeps its text out of the message. A form feed is not JSON white space, so it counts as
  // trailing text.
  const std::vector<Case> refresh_errors = {
      {R"({"refresh_token":"r"})", "missing field `access_token`"},
      {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token` at line 1 column 36"},
      {R"({"access_token":1})", "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({"access_token":null})", "invalid type: unit value, expected a string at line 1 column 17"},
      {R"("eyJsecret")", "invalid type: string, expected struct RefreshResponse at line 1 column 1"},
      {"{\"access_token\":\"a\"}\x0c", "trailing characters at line 1 column 21"},
  };
  for (const auto& c : refresh_errors) {
    SCOPED_TRACE(c.body);
    auto r = read_refresh_response(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // read_tokens needs both tokens, where read_refresh_response does without the second.
  EXPECT_EQ(read_tokens(R"({"access_token":"a"})").error(), "missing field `refresh_token`");
  EXPECT_EQ(read_tokens(R"({"access_token":"a","refresh_token":null})").error(),
            "invalid type: unit value, expected a string at line 1 column 37");
  EXPECT_FALSE(read_handoff_resp(R"({"code":5})"));
  EXPECT_EQ(read_handoff_resp(R"({"code":"c","x":1})")->code, "c");
  // A field of the wrong type fails the whole reply, while null reads as absent.
  EXPECT_FALSE(read_gotrue_error(R"({"msg":42})"));
  auto g = read_gotrue_error(R"({"msg":null,"error":"e"})");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->msg);
  EXPECT_EQ(g->error, "e");
}

TEST(AuthReplies, GotrueMessageAndNonBlank) {
  // The five values follow the field order. The first beats all others, the fifth beats the
  // fourth, a blank third still beats the fourth, and the second alone gives no message.
  GotrueErrorBody all{"d", "c", "m1", "e", "m2"};
  EXPECT_EQ(gotrue_error_message(all), "d");
  EXPECT_EQ(gotrue_error_message(GotrueErrorBody{std::nullopt, "c", std::nullopt, "e", "m2"}), "m2");
  EXPECT_EQ(gotrue_error_message(GotrueErrorBody{std::nullopt, "c", "  ", "e", std::nullopt}), "  ");
  EXPECT_EQ(gotrue_error_message(GotrueErrorBody{std::nullopt, "c", std::nullopt, std::nullopt, std::nullopt}),
            std::nullopt);
  EXPECT_EQ(non_blank(std::string(" x ")), " x ");
  // The bytes are U+3000, the ideographic space, which counts as blank; text that is not blank
  // comes back untrimmed.
  EXPECT_EQ(non_blank(std::string("\xE3\x80\x80 ")), std::nullopt);
  EXPECT_EQ(non_blank(std::nullopt), std::nullopt);
}

TEST(AuthLoopback, ParseRequest) {
  const std::string not_finished(kBrowserNotFinished);
  struct Case {
    std::string request;
    std::string result;  // the code, or the error
  };
  // The target is the second piece of the first line, and its query starts at the first '?'. The
  // first code parameter decides, and needs at least 16 bytes after decoding: eight é make 16,
  // while %FF becomes the 3-byte U+FFFD and needs 13 more. '+' turns into a space, %2B into '+',
  // and a malformed escape such as %zz stays as written.
  const std::vector<Case> cases = {
      {"GET /callback?code=abcdefghijklmnop HTTP/1.1", "abcdefghijklmnop"},
      {"GET /callback?code=abcdefghijklmno HTTP/1.1", not_finished},
      {"GET /cb?state=x&code=a+b%2Bc%41%zz123456789 HTTP/1.1", "a b+cA%zz123456789"},
      {"GET /cb?code=short&code=abcdefghijklmnopq HTTP/1.1", not_finished},
      {"GET /cb?x?code=abcdefghijklmnop HTTP/1.1", not_finished},
      {"GET /cb?Code=abcdefghijklmnop HTTP/1.1", not_finished},
      {"GET /cb?code HTTP/1.1", not_finished},
      {"GET /cb?code=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9 HTTP/1.1",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"GET /cb?code=%FF123456789012 HTTP/1.1", not_finished},  // 3 + 12 = 15 bytes
      {"GET /cb?code=%FF1234567890123 HTTP/1.1", "\xEF\xBF\xBD" "1234567890123"},
      {"GET /cb?code=abcdefghijklmnop%2 HTTP/1.1", "abcdefghijklmnop%2"},
      {"GET /cb?code=abcdefghijklmnop\r\nHost: x\r\n\r\n", "abcdefghijklmnop"},
      {"GET\t\t/cb?code=abcdefghijklmnop\xE3\x80\x80HTTP/1.1", "abcdefghijklmnop"},  // Unicode white space
      {"\r\nGET /cb?code=abcdefghijklmnop HTTP/1.1", not_finished},                // empty first line
      {"GET /cb?a=1&&code=abcdefghijklmnop=x HTTP/1.1", "abcdefghijklmnop=x"},
      {"", not_finished},
      {"/cb?code=abcdefghijklmnop", not_finished},  // no second piece
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = parse_loopback_request(c.request);
    EXPECT_EQ(r ? *r : r.error(), c.result);
  }
}

TEST(AuthClassify, Routes) {
  struct Case {
    std::string message;
    std::optional<std::string> code;
    bool auth;
  };
  // A known code settles it, in exact capitals; with another code or none, the message decides.
  // "Please sign in again." must match whole, whereas the texts on another device and on
  // confirming the email also match inside a longer sentence.
  const std::vector<Case> cases = {
      {"", "UNAUTHORIZED", true},
      {"anything", "SESSION_SUPERSEDED", true},
      {"anything", "EMAIL_NOT_CONFIRMED", true},
      {"Something broke.", "unauthorized", false},
      {"Please sign in again.", "RATE_LIMITED", true},
      {"Please sign in again.", std::nullopt, true},
      {"Sign in to use VoxKite.", std::nullopt, true},
      {std::string(kSignedOutElsewhere), std::nullopt, true},
      {std::string(kConfirmEmail), std::nullopt, true},
      {"Please sign in again. Then retry.", std::nullopt, false},
      {" Please sign in again.", std::nullopt, false},
      {"Oops, signed in on another device, it seems", std::nullopt, true},
      {"Please Confirm your email address first", std::nullopt, true},
      {"confirm your email address", std::nullopt, false},
      {"", std::nullopt, false},
  };
  struct Failure {
    std::string message;
    std::optional<std::string> code;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classify_api_error(Failure{c.message, c.code}).has_value(), c.auth);
  }
}

TEST(AuthDeepLinks, SecondInstance) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/voxkite", "voxkite://auth/callback?code=abc"}, "voxkite://auth/callback?code=abc"},
      {{"/usr/bin/voxkite", "VOXKITE://auth/callback?code=abc"}, std::nullopt},
      {{"/usr/bin/voxkite", "voxkite:/auth"}, std::nullopt},
      {{"/usr/bin/voxkite", "--flag", "voxkite://a", "voxkite://b"}, "voxkite://a"},
      {{"/usr/bin/voxkite"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> order;
    std::vector<std::string> handed;
    std::vector<json::ordered_json> payloads;
    SecondInstanceHooks hooks;
    hooks.url_scheme = [&](const std::vector<std::string>& args) {
      order.push_back("scheme");
      handed = args;
    };
    hooks.emit = [&](std::string_view event, const json::ordered_json& payload) {
      order.push_back(std::string(event));
      payloads.push_back(payload);
    };
    hooks.show_settings = [&] { order.push_back("show"); };
    on_second_instance(c.args, "/tmp", hooks);
    EXPECT_EQ(handed, c.args);
    if (c.url) {
      EXPECT_EQ(order, (std::vector<std::string>{"scheme", "voxkite-auth-url", "show"}));
      ASSERT_EQ(payloads.size(), 1u);
      EXPECT_EQ(payloads[0], json::ordered_json(*c.url));
    } else {
      EXPECT_EQ(order, (std::vector<std::string>{"scheme", "show"}));
    }
  }
  // Without the URL-scheme facility the event and the window still follow.
  int shown = 0;
  // The scheme and event hooks are both empty, so reaching 1 shows that unset hooks are skipped.
  on_second_instance({"x", "voxkite://y"}, "", SecondInstanceHooks{{}, {}, [&] { ++shown; }});
  EXPECT_EQ(shown, 1);
}

TEST(AuthSingleFlight, ConcurrentCallersShareOneRun) {
  SingleFlight<int> flight;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // Blocks until released, so the first run is still going when the second caller arrives.
  auto work = [&]() -> int {
    ++runs;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 42;
  };
  int a = 0, b = 0;
  // Each flag starts as the opposite of what is expected, so run has to set both.
  bool a_owner = false, b_owner = true;
  std::thread ta([&] { a = flight.run(work, &a_owner); });
  while (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread tb([&] { b = flight.run(work, &b_owner); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Releasing before tb waits could let ta finish first, and tb would then start a second run. The
  // deadline turns a caller that never joins into a failed check instead of a hang.
  while (flight.waiting() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release = true;
  ta.join();
  tb.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(a, 42);
  EXPECT_EQ(b, 42);
  EXPECT_TRUE(a_owner);
  EXPECT_FALSE(b_owner);
  // A later call runs anew.
  EXPECT_EQ(flight.run(work), 42);
  EXPECT_EQ(runs, 2);
}

TEST(HttpStatus, Texts) {
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(413), "413 Payload Too Large");
  EXPECT_EQ(http::status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  // A code without a known text keeps its number and gets this fixed text.
  EXPECT_EQ(http::status_text(418), "418 <unknown status code>");
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

}  // namespace
