// The dictation and polish endpoints against the maker's API stand-in: the multipart
// clip and the JSON bodies as sent, the outcomes built from the replies, the shared
// transport and status retry of the clip upload, unreadable replies.
#include "src/audio/wav.hpp"
#include "src/speech/zerin_api.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/scripted_socket_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace voxkite;
using namespace voxkite::api;
using voxkite::test::ApiHarness;
using voxkite::test::ScriptedSocketServer;
using Step = voxkite::test::ScriptedSocketServer::Step;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// String copies of the shared sentences, ready to be compared with failure messages and placed in
// the case tables.
const std::string kServer(kServerFailure);
const std::string kConnection(kConnectionFailure);

// Builds a 16-bit clip: the header is given samples * 2 data bytes, and the samples follow low
// byte first, as WAV requires. The pattern runs from -1000 upwards in steps of 37. For i = 0 the
// unsigned subtraction wraps, and the cast brings it back to -1000, stored as 0x18 0xFC; i = 30
// gives 1110 - 1000 = 110.
std::vector<unsigned char> wav_clip(std::size_t samples) {
  auto bytes = audio::wav_header(audio::WavSpec{}, static_cast<std::uint32_t>(samples * 2));
  for (std::size_t i = 0; i < samples; ++i) {
    auto s = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
    bytes.push_back(static_cast<unsigned char>(s & 0xff));
    bytes.push_back(static_cast<unsigned char>((s >> 8) & 0xff));
  }
  return bytes;
}

// A catalog profile with values set for language, tone, prompt and temperature. The providers,
// models and token limit are left at the defaults of Profile, and these show up in the expected
// request text below.
Profile mode() {
  Profile p;
  p.id = "p_1";
  p.name = "Work";
  p.language = "de";
  p.tone = "casual";
  p.prompt_template = "Tidy it.";
  p.kind = "catalog";
  p.catalog_slug = "email";
  p.temperature = 0.3;
  return p;
}

TEST(DictateEndpoint, MultipartRequestAndOutcome) {
  ApiHarness t;
  const std::string token = t.sign_in();
  const auto clip = wav_clip(4000);
  t.maker.set_transcript("Hallo Welt");

  auto outcome = dictate_via_proxy(t.api, clip, mode(), true);
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto sent = t.maker.requests_to("POST", "/v1/dictate");
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  EXPECT_THAT(r.header("Content-Type"), ::testing::StartsWith("multipart/form-data; boundary="));
  EXPECT_THAT(r.part_names(), ElementsAre("audio", "profile", "prefer_fallback"));
  const auto* audio = r.part("audio");
  EXPECT_EQ(audio->filename, "clip.wav");
  EXPECT_EQ(audio->content_type, "audio/wav");
  // The clip has to arrive byte for byte, header included; the 4000 samples alone make 8000 bytes.
  EXPECT_EQ(audio->content, std::string(clip.begin(), clip.end()));
  // Compared as text, so key order and number format are fixed too. The profile's id and name are
  // not part of what is sent.
  EXPECT_EQ(r.part("profile")->content,
            R"({"stt_provider":"elevenlabs","stt_model":"scribe_v2","language":"de","output_mode":"same_language",)"
            R"("llm_provider":"openai","llm_model":"gpt-4.1","temperature":0.3,"max_tokens":1024,)"
            R"("prompt_template":"Tidy it.","tone":"casual","kind":"catalog","catalog_slug":"email"})");
  // No filename marks this as a plain form field, unlike the audio part.
  EXPECT_EQ(r.part("profile")->filename, "");
  EXPECT_EQ(r.part("prefer_fallback")->content, "true");

  EXPECT_EQ(outcome->route, "proxy");
  EXPECT_EQ(outcome->transcript_native, "Hallo Welt");
  EXPECT_EQ(outcome->stt_ms, 120u);
  EXPECT_EQ(outcome->polish_ms, 80u);
  // The reply gives times for speech and polish but none for conversion, and a missing time stays
  // empty rather than becoming 0.
  EXPECT_FALSE(outcome->convert_ms);
  EXPECT_EQ(outcome->stt_provider, "elevenlabs");
  EXPECT_EQ(outcome->llm_model, "gpt-4.1");
  EXPECT_THAT(outcome->request_id, ::testing::StartsWith("req_"));

  // Without prefer_fallback the form has exactly two parts.
  ASSERT_TRUE(dictate_via_proxy(t.api, clip, mode(), false));
  EXPECT_THAT(t.maker.requests_to("POST", "/v1/dictate").back().part_names(), ElementsAre("audio", "profile"));
}

TEST(DictateEndpoint, RepliesOfTheProxyRoute) {
  ApiHarness t;
  t.sign_in();
  const auto clip = wav_clip(100);
  // Only the transcript: the other texts empty, no times, "?" for the language model.
  t.maker.push_reply("POST", "/v1/dictate", {200, R"({"transcript_native":"x","stt_provider":"  groq "})"});
  auto bare = dictate_via_proxy(t.api, clip, mode(), false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->stt_provider, "groq");
  EXPECT_EQ(bare->stt_model, "");
  EXPECT_EQ(bare->llm_provider, "?");
  EXPECT_FALSE(bare->stt_ms);
  EXPECT_FALSE(bare->polish_ms);

  // An unreadable 2xx reply: the parse line, the server failure with Retry, no repeat.
  t.logs.clear();
  t.maker.clear_log();
  // A fractional time is enough to reject the whole reply, even though the transcript itself is
  // present.
  const std::string bad = R"({"transcript_native":"x","timings_ms":{"stt":850.5}})";
  t.maker.push_reply("POST", "/v1/dictate", {200, bad});
  auto unreadable = dictate_via_proxy(t.api, clip, mode(), false);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), (ApiFailure{kServer, std::nullopt, ErrorActions::RetryCancel}));
  // The automatic repeat covers dropped connections and gateway statuses. A 200 that cannot be
  // read is not sent again; the user is offered Retry instead.
  EXPECT_EQ(t.maker.count("POST", "/v1/dictate"), 1u);
  ASSERT_EQ(t.logs.err().size(), 1u);
  EXPECT_THAT(t.logs.err()[0], ::testing::StartsWith("[voxkite] dictate response parse failed: "));
  EXPECT_THAT(t.logs.err()[0], ::testing::EndsWith("; body_len=" + std::to_string(bad.size())));

  // AUDIO_TOO_LONG reaches the caller as its sentence.
  t.maker.push_reply("POST", "/v1/dictate", {413, R"({"error":{"code":"AUDIO_TOO_LONG","message":"big"}})"});
  // The sentence is chosen by the error code; the reply's own message, "big", does not reach the
  // caller.
  EXPECT_EQ(dictate_via_proxy(t.api, clip, mode(), false).error().message, std::string(kAudioTooLong));
}

// A dropped connection and a 502 or 503 draw on the same single repeat, so whichever comes first
// uses it up and the next failure is final. A 401 has a repeat of its own and does not use this
// one.
TEST(DictateEndpoint, TransportAndStatusRetryShareOneRepeat) {
  const std::string ok = R"({"transcript_native":"done"})";
  const std::string transport_line = "[voxkite] dictate transport error \u2014 retrying once";
  struct Case {
    std::string name;
    // One step per connection, in order. Several scripts end in a 200 that must stay unused:
    // reaching it would mean one repeat too many and would turn the expected failure into a
    // success.
    std::vector<Step> script;
    int connections;
    std::optional<std::string> message;  // none: success
    // The expected retry lines, without the separate lines that give the cause of each drop.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"transport then 200", {Step::drop(), Step::reply(200, ok)}, 2, std::nullopt, {transport_line}},
      {"transport twice", {Step::drop(), Step::drop()}, 2, kConnection, {transport_line}},
      {"transport then 503", {Step::drop(), Step::reply(503), Step::reply(200, ok)}, 2, kServer, {transport_line}},
      {"503 then transport", {Step::reply(503), Step::drop(), Step::reply(200, ok)}, 2, kConnection,
       {"[voxkite] dictate 503 Service Unavailable \u2014 retrying once"}},
      {"503 then 200", {Step::reply(503), Step::reply(200, ok)}, 2, std::nullopt,
       {"[voxkite] dictate 503 Service Unavailable \u2014 retrying once"}},
      {"502 twice", {Step::reply(502), Step::reply(502), Step::reply(200, ok)}, 2, kServer,
       {"[voxkite] dictate 502 Bad Gateway \u2014 retrying once"}},
      // The sign-in repeat may come after the spent retry: at most three requests.
      {"transport, 401, 200", {Step::drop(), Step::reply(401), Step::reply(200, ok)}, 3, std::nullopt,
       {transport_line}},
      {"401 then transport", {Step::reply(401), Step::drop(), Step::reply(200, ok)}, 2, kConnection, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiHarness t;
    t.sign_in();
    ScriptedSocketServer server(c.script);
    // Redirected after sign-in, so the scripted server sees the dictation requests and no others.
    // In the case with a 401 its three connections are the drop, the 401 and the 200.
    t.api.origin = server.origin();
    t.logs.clear();
    auto r = dictate_via_proxy(t.api, wav_clip(50), mode(), false);
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.message);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->transcript_native, "done");
    }
    EXPECT_EQ(server.accepted(), c.connections);
    std::vector<std::string> lines;
    std::size_t causes = 0;  // each dropped request's line with what ended it
    for (const auto& l : t.logs.err()) {
      // This check has to come first, because the cause lines also contain "dictate" and would
      // otherwise be collected as retry lines.
      if (l.starts_with("[voxkite] " + server.origin() + "/v1/dictate transport error: "))
        ++causes;
      else if (l.find("dictate") != std::string::npos)
        lines.push_back(l);
    }
    EXPECT_EQ(lines, c.lines);
    // Counts drops among the steps that were reached. With {401, drop, 200} and two connections
    // that is the first two steps, so one drop. The range is valid because no case expects more
    // connections than it has steps.
    const auto drops = std::ranges::count_if(c.script.begin(), c.script.begin() + c.connections,
                                             [](const Step& step) { return step.close; });
    EXPECT_EQ(causes, static_cast<std::size_t>(drops));
    // A logged retry waits one second before the repeat. The repeat after a 401 logs nothing and
    // does not pause, so "401 then transport" expects an empty list.
    const std::size_t pauses = c.lines.empty() ? 0 : 1;
    EXPECT_EQ(t.recorded_pauses(), std::vector<std::chrono::milliseconds>(pauses, std::chrono::seconds(1)));
  }
}

TEST(CompleteEndpoint, DirectAndLiveRoutes) {
  ApiHarness t;
  t.sign_in();
  // Names a provider and model that the live route must ignore, so an outcome with "x" or "y"
  // would show that the reply had won.
  const std::string only = R"({"transcript_native":"T","stt_provider":"x","stt_model":"y"})";

  t.maker.push_reply("POST", "/v1/dictate/complete", {200, R"({"transcript_native":"T"})"});
  // No duration is passed, and the body must then say null rather than drop the key.
  auto direct = complete_dictation(t.api, mode(), "T", 32000, std::nullopt, 640, "scribe_v2", true);
  ASSERT_TRUE(direct);
  auto sent = t.maker.requests_to("POST", "/v1/dictate/complete");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, complete_request_body(mode(), "T", 32000, std::nullopt, true));
  EXPECT_THAT(sent[0].body, HasSubstr(R"("audio_duration_seconds":null)"));
  EXPECT_EQ(direct->route, "direct");
  // This route transcribed before the call, so the time and the model come from the arguments. The
  // provider, absent from the reply, comes out as the profile's default.
  EXPECT_EQ(direct->stt_ms, 640u);
  EXPECT_FALSE(direct->polish_ms);
  EXPECT_EQ(direct->stt_provider, "elevenlabs");
  EXPECT_EQ(direct->stt_model, "scribe_v2");

  // The live route names its own provider and model whatever the reply says.
  struct Case {
    std::uint32_t samples;
    std::string model;
    std::uint32_t sent_samples;
    std::string outcome_model;
  };
  // Each row gives the samples and model passed in, then the two expected results. A count of 0 is
  // sent as 1, while 5 and 16000 pass unchanged. An empty or blank model becomes "stt-rt-v5", and
  // a padded one is trimmed.
  const Case cases[] = {{0, "", 1, "stt-rt-v5"}, {16000, "  stt-rt-v6 ", 16000, "stt-rt-v6"}, {5, " ", 5, "stt-rt-v5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Cleared in each round, so that at(0) below is the request of this case and not of an earlier
    // one.
    t.maker.clear_log();
    t.maker.push_reply("POST", "/v1/dictate/complete", {200, only});
    auto live = complete_live_dictation(t.api, mode(), "T", c.samples, 1.25, c.model, 300, false);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->route, "soniox_rt");
    EXPECT_EQ(live->stt_provider, "soniox");
    EXPECT_EQ(live->stt_model, c.outcome_model);
    EXPECT_EQ(live->stt_ms, 300u);
    auto body = t.maker.requests_to("POST", "/v1/dictate/complete").at(0).json();
    EXPECT_EQ(body["sample_count"], c.sent_samples);
    EXPECT_EQ(body["audio_duration_seconds"], 1.25);
    EXPECT_EQ(body["skip_polish"], false);
  }

  t.logs.clear();
  // A null transcript is as unreadable as a missing one; the failure offers Retry.
  t.maker.push_reply("POST", "/v1/dictate/complete", {200, R"({"transcript_native":null})"});
  EXPECT_EQ(complete_dictation(t.api, mode(), "T", 1, 1.0, 1, "m", false).error().actions, ErrorActions::RetryCancel);
  ASSERT_EQ(t.logs.err().size(), 1u);
  EXPECT_THAT(t.logs.err()[0], ::testing::StartsWith("[voxkite] dictate/complete parse failed: "));
}

TEST(PolishEndpoint, RequestAndReplies) {
  ApiHarness t;
  const std::string token = t.sign_in();
  // The blanks and the line break are part of the text, and must survive both in the request and
  // in the result.
  auto r = polish_written_text(t.api, mode(), "  abc \n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->polished_english, "  abc \n");  // the stand-in echoes: nothing trimmed either way
  auto sent = t.maker.requests_to("POST", "/v1/polish");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, polish_request_body(mode(), "  abc \n"));
  std::vector<std::string> keys;
  // Kept in a variable because items() refers to the object it is called on, and a temporary would
  // be gone before the loop starts. This JSON type sorts its keys, so the list shows which keys
  // exist; the order as sent is checked on the raw body.
  const nlohmann::json parsed = sent[0].json();
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("profile", "source", "transcript_english_raw", "transcript_native"));
  EXPECT_THAT(sent[0].body, HasSubstr(R"("source":"written","transcript_english_raw":"","transcript_native":"  abc \n")"));

  t.logs.clear();
  // The polished text is missing and is not replaced with the source text: the call fails. The
  // body is 18 bytes long, which the log line repeats.
  t.maker.push_reply("POST", "/v1/polish", {200, R"({"request_id":"r"})"});
  auto missing = polish_written_text(t.api, mode(), "abc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ApiFailure{kServer, std::nullopt, ErrorActions::RetryCancel}));
  ASSERT_EQ(t.logs.err().size(), 1u);
  EXPECT_THAT(t.logs.err()[0], ::testing::StartsWith("[voxkite] /v1/polish parse failed: "));
  EXPECT_THAT(t.logs.err()[0], ::testing::EndsWith("; body_len=18"));
}

}  // namespace
