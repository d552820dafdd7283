// The API client's pure rules: status and code mapping, account failures, the
// fallback test, the bearer's sentences, the reply readers and the request bodies.
#include "src/speech/zerin_api.hpp"
#include "src/sync/zerin_api_prefs.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace voxkite;
using namespace voxkite::api;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Owned std::string copies of the API's sentences, so the tables below can use them as std::string
// members and lengthen them, as kSuperseded + " " does in the bearer test.
const std::string kServer(kServerFailure);
const std::string kConnection(kConnectionFailure);
const std::string kSuperseded(kSupersededSession);
const std::string kUnconfirmed(kUnconfirmedEmail);

// Compares the whole ApiFailure, so sentence, code and offered buttons are pinned together. The
// code decides whose words are shown: RATE_LIMITED replaces the server's "slow down" with the
// client's own sentence, VALIDATION_ERROR passes "Bad clip." through, and SESSION_SUPERSEDED keeps
// "Gone." but falls back to the client's sentence when the message is only blanks.
TEST(ApiErrors, StatusAndBodyMapping) {
  struct Case {
    std::uint16_t status;
    std::string body;
    ApiFailure expected;
  };
  // Where the status has to decide, 401, 403 and 429 still yield a code. 503 yields none and
  // offers Retry, while 418 yields none, blames the connection and offers only Ok.
  const Case cases[] = {
      // A readable error body wins over the status.
      {500, R"({"error":{"code":"RATE_LIMITED","message":"slow down","request_id":"r1"}})",
       {"Too many requests. Wait a few seconds.", "RATE_LIMITED", ErrorActions::Ok}},
      {401, "", {"Please sign in again.", "UNAUTHORIZED", ErrorActions::Ok}},
      {403, "<html>forbidden</html>", {kUnconfirmed, "EMAIL_NOT_CONFIRMED", ErrorActions::Ok}},
      {429, "busy", {"Too many requests. Wait a few seconds.", "RATE_LIMITED", ErrorActions::Ok}},
      {503, "", {kServer, std::nullopt, ErrorActions::RetryCancel}},
      {418, "", {kConnection, std::nullopt, ErrorActions::Ok}},
      // An error object without message (or code) is not used: the status decides.
      {401, R"({"error":{"code":"AUDIO_TOO_LONG"}})", {"Please sign in again.", "UNAUTHORIZED", ErrorActions::Ok}},
      {500, R"({"error":{"message":"x"}})", {kServer, std::nullopt, ErrorActions::RetryCancel}},
      // request_id may be null or missing; unknown members are ignored.
      {400, R"({"error":{"code":"VALIDATION_ERROR","message":"Bad clip.","request_id":null},"extra":1})",
       {"Bad clip.", "VALIDATION_ERROR", ErrorActions::Ok}},
      {413, R"({"error":{"code":"AUDIO_TOO_LONG","message":"too long"}})",
       {std::string(kAudioTooLong), "AUDIO_TOO_LONG", ErrorActions::Ok}},
      // Anything but white space after the object makes the body unreadable.
      {400, R"({"error":{"code":"RATE_LIMITED","message":"m"}} x)", {kConnection, std::nullopt, ErrorActions::Ok}},
      {400, "{\"error\":{\"code\":\"RATE_LIMITED\",\"message\":\"m\"}} \r\n",
       {"Too many requests. Wait a few seconds.", "RATE_LIMITED", ErrorActions::Ok}},
      // A duplicate known key makes it unreadable too.
      {502, R"({"error":{"code":"RATE_LIMITED","code":"X","message":"m"}})",
       {kServer, std::nullopt, ErrorActions::RetryCancel}},
      // An unknown code keeps the code and offers Retry.
      {400, R"({"error":{"code":"rate_limited","message":"m"}})", {kServer, "rate_limited", ErrorActions::RetryCancel}},
      {409, R"({"error":{"code":"SESSION_SUPERSEDED","message":"   "}})",
       {kSuperseded, "SESSION_SUPERSEDED", ErrorActions::Ok}},
      {409, R"({"error":{"code":"SESSION_SUPERSEDED","message":"Gone."}})", {"Gone.", "SESSION_SUPERSEDED", ErrorActions::Ok}},
      {403, R"({"error":{"code":"EMAIL_NOT_CONFIRMED","message":""}})",
       {kUnconfirmed, "EMAIL_NOT_CONFIRMED", ErrorActions::Ok}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(parse_api_error(c.status, c.body), c.expected);
  }
}

// Both predicates are driven by the sentence the user sees. The email case also matches in other
// words and another letter case, so it is no whole-sentence comparison. Being no account failure
// does not by itself allow the fallback: the sign-in and audio-too-long sentences are refused by
// both.
TEST(ApiErrors, AccountFailuresAndFallback) {
  struct Case {
    std::string message;
    bool account;
    bool fallback;
  };
  const Case cases[] = {
      {kSuperseded, true, false},
      {kUnconfirmed, true, false},
      {"Please Confirm your email address first", true, false},
      {"Gone.", false, true},
      {"Please sign in again.", false, false},
      // The sign-in sentence is compared exactly: a longer text allows the fallback.
      {"Please sign in again. Then retry.", false, true},
      {std::string(kAudioTooLong), false, false},
      {kConnection, false, true},
      {kServer, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(is_account_failure(c.message), c.account);
    // The code is left empty in each row, so the answer can come only from the message.
    EXPECT_EQ(allows_stt_fallback(ApiFailure{c.message, std::nullopt, ErrorActions::Ok}), c.fallback);
  }
}

// The first failure carries the code SESSION_SUPERSEDED but the text "Gone.", and the session
// stays: the message decides, not the code. Both calls hand the failure back unchanged, so a
// caller can return the result directly.
TEST(ApiErrors, AccountFailureSignsOutOnlyForAccountMessages) {
  int revoked = 0;
  ApiApp app;
  // Counts calls instead of setting a flag, so a second sign-out for the same failure would show
  // up as 2.
  app.account.revoke_session = [&] { ++revoked; };
  ApiFailure other{"Gone.", "SESSION_SUPERSEDED", ErrorActions::Ok};
  EXPECT_EQ(apply_account_failure(app, other), other);
  EXPECT_EQ(revoked, 0);
  ApiFailure taken{kSuperseded, "SESSION_SUPERSEDED", ErrorActions::Ok};
  EXPECT_EQ(apply_account_failure(app, taken), taken);
  EXPECT_EQ(revoked, 1);
}

// The superseded sentence must match exactly, since one trailing space already turns it into the
// general sign-in sentence. The unreachable sentence is matched as a beginning: "(transport:
// connection refused)" is cut from what the user sees. Whatever the text, the failure has no code
// and offers only Ok.
TEST(ApiBearer, FailureTextsBecomeSignInSentences) {
  struct Case {
    std::string bearer_failure;
    std::string message;
  };
  const std::string unreachable(kSignInUnreachable);
  const Case cases[] = {
      {"Not logged in.", "Sign in to use VoxKite."},
      {kSuperseded, kSuperseded},
      {kSuperseded + " ", "Sign in to use VoxKite."},
      {unreachable + " (transport: connection refused)", unreachable},
      {unreachable, unreachable},
      {"Session is missing a valid account id. Sign in again.", "Sign in to use VoxKite."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bearer_failure);
    // A fresh capture for each row, because ElementsAre below demands exactly one line and would
    // also count those of earlier rows.
    test::LogCapture logs;
    ApiApp app;
    app.account.bearer_or_refresh = [&]() -> std::expected<std::string, std::string> {
      return std::unexpected(c.bearer_failure);
    };
    auto r = api_bearer(app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ApiFailure{c.message, std::nullopt, ErrorActions::Ok}));
    // The log keeps the full original text, including the detail that the user's sentence drops.
    EXPECT_THAT(logs.err(), ElementsAre("[voxkite] API auth: " + c.bearer_failure));
  }
}

// The caller gets the general server failure, and the parser's reason goes only to the log. The
// body is logged by its length, here 2, not by its content.
TEST(ApiErrors, ParseFailureLogsItsLabel) {
  test::LogCapture logs;
  EXPECT_EQ(parse_failure("mode-catalog", "missing field `modes`", 2), server_failure());
  EXPECT_THAT(logs.err(), ElementsAre("[voxkite] mode-catalog parse failed: missing field `modes`; body_len=2"));
}

TEST(DictateReply, Reader) {
  struct Case {
    std::string body;
    bool ok;
    // Empty means the reply had no timings at all. With {"stt":850} polish is 0, not empty,
    // because a timings object fills its missing member with zero.
    std::optional<std::uint64_t> stt, polish;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"transcript_native":"hi"})", true, std::nullopt, std::nullopt, ""},
      {R"({"transcript_native":"hi","timings_ms":{"stt":850}})", true, 850, 0, ""},
      {R"({"transcript_native":"hi","timings_ms":null})", true, std::nullopt, std::nullopt, ""},
      {R"({"transcript_native":"hi","timings_ms":{"stt":850.5}})", false, {}, {}, "u64"},
      {R"({"transcript_native":"hi","timings_ms":{"stt":-1}})", false, {}, {}, "u64"},
      {R"({"transcript_native":"hi","timings_ms":7})", false, {}, {}, "struct DictateTimingsMs"},
      {R"({"polished_english":"x"})", false, {}, {}, "missing field `transcript_native`"},
      {R"({"transcript_native":"hi","polished_english":null})", false, {}, {}, "invalid type"},
      {R"({"transcript_native":"hi","stt_model":5})", false, {}, {}, "invalid type"},
      {R"([1])", false, {}, {}, "struct DictateResponse"},
      {R"({"transcript_native":"hi","unknown":{"deep":[1,2]},"duration_seconds":3})", true, std::nullopt,
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_dictate_response(c.body);
    // Must be an ASSERT: the lines below read the value or the error, and picking the wrong one is
    // undefined behaviour. The reader's error is printed when a row that should pass fails.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (!c.ok) {
      EXPECT_THAT(r.error(), HasSubstr(c.error_part));
      continue;
    }
    EXPECT_EQ(r->transcript_native, "hi");
    EXPECT_EQ(r->timings_ms ? std::optional(r->timings_ms->stt) : std::nullopt, c.stt);
    EXPECT_EQ(r->timings_ms ? std::optional(r->timings_ms->polish) : std::nullopt, c.polish);
  }
}

// Provider and model names are trimmed, and a blank one gives way to the caller's argument. The
// language model has no such argument, so "?" stands in for it.
TEST(DictateReply, RouteTagging) {
  DictateResponse only;
  only.transcript_native = "hi";
  DictateOutcome o = tag_dictate_route(only, std::nullopt, "proxy", "", "");
  EXPECT_EQ(o.route, "proxy");
  EXPECT_EQ(o.stt_provider, "");
  EXPECT_EQ(o.stt_model, "");
  EXPECT_EQ(o.llm_provider, "?");
  EXPECT_EQ(o.llm_model, "?");
  EXPECT_FALSE(o.stt_ms);
  EXPECT_FALSE(o.polish_ms);
  EXPECT_FALSE(o.convert_ms);
  EXPECT_EQ(o.polished_english, "");

  // Here " " as stt_model counts as blank and becomes "scribe_v2", while "  elevenlabs \t" only
  // loses its white space.
  DictateResponse full = only;
  full.stt_provider = "  elevenlabs \t";
  full.stt_model = " ";
  full.llm_provider = " openai ";
  full.timings_ms = DictateTimingsMs{850, 0};
  o = tag_dictate_route(full, 33, "direct", "elevenlabs", "scribe_v2");
  EXPECT_EQ(o.stt_provider, "elevenlabs");
  EXPECT_EQ(o.stt_model, "scribe_v2");
  EXPECT_EQ(o.llm_provider, "openai");
  // The caller's 33 ms wins over the 850 ms in the reply. Polish time is taken from the reply, and
  // its 0 stays a present value, unlike the empty one above.
  EXPECT_EQ(o.stt_ms, 33u);
  EXPECT_EQ(o.polish_ms, 0u);
}

// Values chosen to show what the payload does with them: the blanks around "de" must survive, the
// quotes must be escaped and the non-ASCII letters must not. "groq" and "whisper" must give way to
// the fixed speech provider and model.
Profile sample_profile() {
  Profile p;
  p.id = "p1";
  p.name = "Mode";
  p.language = " de ";
  p.prompt_template = "Keep \"quotes\" and ünïcode";
  p.stt_provider = "groq";  // never sent
  p.stt_model = "whisper";
  p.catalog_slug = "email";
  return p;
}

// Compares the exact text, so member order is part of the contract: alone the payload starts with
// stt_provider, inside a request body with catalog_slug.
TEST(ProfilePayload, DeclaredOrderForTheFormAndSortedWhenEmbedded) {
  Profile p = sample_profile();
  EXPECT_EQ(json::dump_compact(profile_payload(p)),
            R"({"stt_provider":"elevenlabs","stt_model":"scribe_v2","language":" de ","output_mode":"same_language",)"
            R"("llm_provider":"openai","llm_model":"gpt-4.1","temperature":0.3,"max_tokens":1024,)"
            R"("prompt_template":"Keep \"quotes\" and ünïcode","tone":"professional","kind":"custom",)"
            R"("catalog_slug":"email"})");
  // JSON has no NaN, so the number is written as null and the body stays parseable.
  p.temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THAT(json::dump_compact(profile_payload(p)), HasSubstr(R"("temperature":null,)"));

  EXPECT_EQ(complete_request_body(sample_profile(), "hello", 16000, std::nullopt, true),
            R"({"audio_duration_seconds":null,"profile":{"catalog_slug":"email","kind":"custom","language":" de ",)"
            R"("llm_model":"gpt-4.1","llm_provider":"openai","max_tokens":1024,"output_mode":"same_language",)"
            R"("prompt_template":"Keep \"quotes\" and ünïcode","stt_model":"scribe_v2","stt_provider":"elevenlabs",)"
            R"("temperature":0.3,"tone":"professional"},"sample_count":16000,"skip_polish":true,)"
            R"("transcript_english_raw":"","transcript_native":"hello"})");
  // 2.25 has an exact binary form, so its printed text is certain. An infinite duration is written
  // like an absent one, as null.
  EXPECT_THAT(complete_request_body(sample_profile(), "x", 1, 2.25, false),
              HasSubstr(R"({"audio_duration_seconds":2.25,)"));
  EXPECT_THAT(complete_request_body(sample_profile(), "x", 1, std::numeric_limits<double>::infinity(), false),
              HasSubstr(R"({"audio_duration_seconds":null,)"));
}

// The transcript is sent untrimmed, with its newline escaped; the raw literal therefore expects a
// backslash and an n. Only the two ends are checked, as the embedded profile is pinned in full by
// the test above.
TEST(PolishEndpoint, BodyAndReader) {
  std::string body = polish_request_body(sample_profile(), "  abc \n");
  EXPECT_THAT(body, ::testing::StartsWith(R"({"profile":{"catalog_slug":"email",)"));
  EXPECT_THAT(body, ::testing::EndsWith(R"(},"source":"written","transcript_english_raw":"","transcript_native":"  abc \n"})"));

  auto ok = read_polish_response(R"({"polished_english":"  Abc. ","x":null})");
  ASSERT_TRUE(ok);
  // The reader does not trim either, and a missing request_id reads as an empty string.
  EXPECT_EQ(ok->polished_english, "  Abc. ");
  EXPECT_EQ(ok->request_id, "");
  // A request_id that is present must be a string, though it may be missing. The last two bodies
  // are valid JSON that is no object, and no JSON at all.
  for (std::string bad : {R"({"request_id":"r"})", R"({"polished_english":null})", R"({"polished_english":"a","request_id":1})", "null", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_polish_response(bad));
  }
}

TEST(ModeCatalog, ReaderAndPageRecord) {
  auto ok = read_mode_catalog(
      R"({"modes":[{"id":7,"slug":"s","name":"N","description":"D","default_tone":"t","sort_order":-2,"extra":[]},)"
      R"({"id":1,"slug":"a","name":"A","description":"","default_tone":"","sort_order":1,"prompt_template":"P"}],"v":1})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].id, 7);  // order received, not by sort_order
  EXPECT_EQ((*ok)[0].prompt_template, "");
  // The page's record has its own fixed member order: prompt_template comes before sort_order,
  // although the reply sent it last.
  EXPECT_EQ(json::dump_compact((*ok)[1].serialize()),
            R"({"id":1,"slug":"a","name":"A","description":"","default_tone":"","prompt_template":"P","sort_order":1})");
  // An empty catalog is a success with no entries, so callers must not take emptiness for a
  // failure.
  auto empty = read_mode_catalog(R"({"modes":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The valid middle of an entry. Each row that uses it adds its own id and ending, so just one
  // thing is wrong and the expected error can come only from that.
  const std::string entry = R"("slug":"s","name":"N","description":"D","default_tone":"t")";
  struct Case {
    std::string body;
    std::string error_part;
  };
  // The id must be written as an integer: 1.0 is refused though its value is whole. One bad entry
  // fails the whole catalog.
  const Case bad[] = {
      {R"({"modes":[{"id":1.0,)" + entry + R"(,"sort_order":1}]})", "i64"},
      {R"({"modes":[{"id":1,)" + entry + R"(}]})", "missing field `sort_order`"},
      {R"({"modes":[{"id":1,)" + entry + R"(,"sort_order":1,"prompt_template":null}]})", "invalid type"},
      {R"({"modes":null})", "invalid type"},
      {R"({})", "missing field `modes`"},
      {R"({"modes":[null]})", "struct ModeCatalogEntry"},
      {R"(null)", "struct ModeCatalogResponse"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    auto r = read_mode_catalog(c.body);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.error_part));
  }
}

// Scheme, port and path are dropped, and so are the brackets of an IPv6 address, whose own colons
// must not be taken for the port's. Text without a scheme is read as a host.
TEST(ApiUrls, HostOfTheRealtimeUrl) {
  EXPECT_EQ(url_host("wss://stt-rt.soniox.com/transcribe-websocket"), "stt-rt.soniox.com");
  EXPECT_EQ(url_host("ws://127.0.0.1:4567/x"), "127.0.0.1");
  EXPECT_EQ(url_host("wss://[::1]:443/"), "::1");
  EXPECT_EQ(url_host("host.example"), "host.example");
}

}  // namespace
