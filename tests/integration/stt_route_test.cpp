// Batch routing of a finished clip against the stand-ins of the maker's API and of
// the direct upload service: which road each token state takes, what it leaves in
// the slot, and when a failed direct attempt falls back.
#include "src/speech/stt_route.hpp"

#include "src/audio/wav.hpp"
#include "tests/fakes/direct_stt.hpp"
#include "tests/support/api_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace voxkite {
namespace {

using namespace std::chrono_literals;
using stt::SttTokenState;
using Kind = SttTokenState::Kind;
using ::testing::ElementsAre;

// Body for the 401 replies. The sign-in case queues it twice, so a repeated completion request
// would be refused in the same way.
std::string unauthorized() { return R"({"error":{"code":"UNAUTHORIZED","message":"expired","request_id":null}})"; }

// Built afresh for each case, so request counts, log lines and the slot start clean. The app
// points back into this object (the slot through a captured this, the clock by address), so a
// harness must stay where it was built and outlive the routing call.
struct RouteHarness {
  test::ApiHarness api;
  test::DirectStt direct;
  stt::SttTokenSlot slot;
  ManualClock clock;
  route::BatchSttApp app;
  std::vector<unsigned char> wav;

  RouteHarness() {
    api.sign_in();
    // The token wait's 40 ms polls move the clock instead of sleeping.
    api.on_pause = [this](std::chrono::milliseconds d) { clock.advance(d); };
    app.tokens.api = api.api;
    app.tokens.slot = [this] { return &slot; };
    app.tokens.clock = &clock;
    app.direct.origin = direct.origin();
    app.direct.timeout = 5s;
    // 16,000 samples of two bytes each make the 32,000 data bytes announced in the header, and
    // they are the sample_count expected at the completion endpoint. The ramp repeats every 64
    // samples and peaks at 6,300, well within 16 bits.
    std::vector<std::int16_t> samples(16'000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 64) * 100);
    wav = audio::wav_header(audio::WavSpec{}, 32'000);
    for (std::int16_t s : samples) {
      // WAV stores the low byte first. Going through uint16_t makes the shift work on the plain
      // bit pattern, for negative samples too: 6,300 is 0x189C and becomes 9C, then 18.
      wav.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(s) & 0xFF));
      wav.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(s) >> 8));
    }
  }
  // Writes straight into the slot, past begin_prefetch and finish_prefetch, so a case can start
  // from any state, even a Pending with no request behind it.
  void set(SttTokenState s) {
    slot.with_state([&](SttTokenState& v) { v = std::move(s); });
  }
  // The routing's own lines (the account module logs its own).
  std::vector<std::string> routing_lines() {
    std::vector<std::string> out;
    for (const auto& l : api.logs.err())
      if (l.starts_with("[voxkite] stt-token") || l.starts_with("[voxkite] direct STT")) out.push_back(l);
    return out;
  }
  // One entry per request, true when the part is present whatever its content. Comparing the whole
  // vector therefore checks the number of requests as well: {} means none was sent, {false} one
  // ordinary request, {true} one made after a failed direct attempt.
  std::vector<bool> dictate_prefer_fallback() {
    std::vector<bool> out;
    for (const auto& r : api.maker.requests_to("POST", "/v1/dictate")) out.push_back(r.part("prefer_fallback") != nullptr);
    return out;
  }
};

// Each case puts one state in the slot, routes the same clip and checks three traces: the requests
// each service received, the state left behind and the lines logged. Direct is used up and
// Unavailable is reset, while a realtime or pending state must survive for whoever waits for it.
TEST(BatchRouting, TheTokenDecidesTheRoad) {
  struct Case {
    const char* name;
    std::optional<SttTokenState> token;  // none: the slot is not registered
    std::string route;
    std::size_t uploads, completes;
    std::vector<bool> dictates;  // prefer_fallback of each /v1/dictate request
    // Read from the harness's own slot. In the case without a registered slot the router cannot
    // reach it, so it just keeps its initial Empty.
    Kind after;
    std::string logged;
  };
  const Case cases[] = {
      {"direct", SttTokenState::direct("", "scribe_v2"), "direct", 1, 1, {}, Kind::Empty, ""},
      {"realtime token is left for the live session", SttTokenState::soniox_rt("rt", "stt-rt-v5"), "proxy", 0, 0,
       {false}, Kind::SonioxRt, ""},
      {"unavailable is cleared", SttTokenState::unavailable(), "proxy", 0, 0, {false}, Kind::Empty, ""},
      {"empty", SttTokenState::empty(), "proxy", 0, 0, {false}, Kind::Empty, ""},
      {"still pending", SttTokenState::pending(), "proxy", 0, 0, {false}, Kind::Pending,
       "[voxkite] stt-token still pending after 800ms; using /v1/dictate"},
      {"no slot", std::nullopt, "proxy", 0, 0, {false}, Kind::Empty, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteHarness h;
    if (c.token) {
      SttTokenState t = *c.token;
      // The token has to be issued by this case's own upload service, which does not exist yet
      // when the table is built. That is why a copy of the table's state is changed here.
      if (t.kind == Kind::Direct) t.token = h.direct.issue_token();
      h.set(t);
    } else {
      h.app.tokens.slot = nullptr;
    }
    // The manual clock moves only through the pause hook, so the difference taken later is exactly
    // the time spent polling, however slow the machine is.
    const auto started = h.clock.steady_now();
    auto outcome = route::transcribe_clip(h.app, h.wav, Profile{}, {});
    // Must be an ASSERT: the checks below read through outcome, which holds no value after a
    // failure.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->route, c.route);
    EXPECT_EQ(h.direct.count(), c.uploads);
    EXPECT_EQ(h.api.maker.count("POST", "/v1/dictate/complete"), c.completes);
    EXPECT_EQ(h.dictate_prefer_fallback(), c.dictates);
    EXPECT_EQ(h.slot.snapshot().kind, c.after);
    // The kind alone would not show that the live session can still use its token, so the text is
    // compared too.
    if (c.token && c.token->kind == Kind::SonioxRt) {
      EXPECT_EQ(h.slot.snapshot().token, "rt");
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(h.routing_lines().empty());
    } else {
      EXPECT_THAT(h.routing_lines(), ElementsAre(c.logged));
      // The wait is 800 ms plus at most one 40 ms poll.
      EXPECT_GE(h.clock.steady_now() - started, 800ms);
      EXPECT_LE(h.clock.steady_now() - started, 840ms);
    }
    if (c.route == "direct") {
      EXPECT_EQ(outcome->stt_provider, "elevenlabs");
      EXPECT_EQ(outcome->transcript_native, "hello from the direct stand-in");
      EXPECT_TRUE(outcome->convert_ms.has_value());
      const auto complete = h.api.maker.requests_to("POST", "/v1/dictate/complete").at(0).json();
      EXPECT_EQ(complete["transcript_native"], "hello from the direct stand-in");
      // Counted in samples, not bytes: 32,000 data bytes at two bytes per sample.
      EXPECT_EQ(complete["sample_count"], 16'000);
      EXPECT_EQ(complete["audio_duration_seconds"], 2.5);  // five words of 0.5 s
      EXPECT_EQ(complete["skip_polish"], false);
    }
  }
}

// A failed upload or a server failure at completion leads to one /v1/dictate request with
// prefer_fallback. A 401 or a 413 from the completion endpoint is returned to the caller at once,
// with no further request and no routing line.
TEST(BatchRouting, AFailedDirectAttemptFallsBackUnlessNoRoadCanCureIt) {
  struct Case {
    const char* name;
    std::optional<test::CannedReply> upload;    // the direct service's answer (none: its own)
    // Served in the order queued. Where two are given, a second attempt at completion meets the
    // same failure, so the case does not end in an unplanned success.
    std::vector<test::CannedReply> completes;   // the completion endpoint's answers
    bool refused_upload = false;                // nothing listens at the upload origin
    std::vector<bool> dictates;
    std::string result;  // the transcript, or the failure sentence
    std::string logged;
  };
  // The expected line is this prefix followed by the sentence for the failure of the direct
  // attempt, even though the caller then gets a transcript.
  const std::string fallback_line = "[voxkite] direct STT failed; falling back to /v1/dictate: ";
  const Case cases[] = {
      {"no connection to the upload", std::nullopt, {}, true, {true}, "hello from the stand-in",
       fallback_line + std::string(api::kConnectionFailure)},
      {"upload server error", test::CannedReply{500, "oops"}, {}, false, {true}, "hello from the stand-in",
       fallback_line + std::string(api::kServerFailure)},
      {"completion asks for sign-in", std::nullopt, {{401, unauthorized()}, {401, unauthorized()}}, false, {},
       std::string(api::kSignInAgain), ""},
      {"completion says too long",
       std::nullopt,
       {{413, R"({"error":{"code":"AUDIO_TOO_LONG","message":"x"}})"}},
       false,
       {},
       std::string(api::kAudioTooLong),
       ""},
      {"completion server failure twice", std::nullopt, {{503, ""}, {503, ""}}, false, {true},
       "hello from the stand-in", fallback_line + std::string(api::kServerFailure)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteHarness h;
    h.set(SttTokenState::direct(h.direct.issue_token(), "scribe_v2"));
    if (c.upload) h.direct.push_reply(*c.upload);
    for (const auto& r : c.completes) h.api.maker.push_reply("POST", "/v1/dictate/complete", r);
    if (c.refused_upload) {
      // Lives only to the end of this block. Its origin is copied into the app while it still
      // runs, and once it is destroyed the upload finds no listener there.
      test::DirectStt gone;
      h.app.direct.origin = gone.origin();
    }
    auto outcome = route::transcribe_clip(h.app, h.wav, Profile{}, {});
    // Compares whichever side the outcome holds, so a success where a failure was expected shows
    // up as a transcript in the test's message.
    EXPECT_EQ(outcome ? outcome->transcript_native : outcome.error().message, c.result);
    EXPECT_EQ(h.dictate_prefer_fallback(), c.dictates);
    if (!c.dictates.empty()) {
      EXPECT_EQ(outcome->route, "proxy");
      const auto dictate = h.api.maker.requests_to("POST", "/v1/dictate").at(0);
      // The helper above tests only for the part's presence; its value has to be checked
      // separately.
      EXPECT_EQ(dictate.part("prefer_fallback")->content, "true");
      // The fallback sends the whole clip again, header included and byte for byte, not something
      // derived from the failed upload.
      EXPECT_EQ(dictate.part("audio")->content, std::string(h.wav.begin(), h.wav.end()));
    }
    if (!c.logged.empty()) {
      EXPECT_THAT(h.routing_lines(), ElementsAre(c.logged));
    } else {
      EXPECT_TRUE(h.routing_lines().empty());
    }
    EXPECT_EQ(h.slot.snapshot().kind, Kind::Empty);  // the single-use token was taken
  }
}

// The reply has text but no word list, so no duration can be worked out from it. The attempt still
// counts as a success and goes on to completion.
TEST(BatchRouting, ADirectResultWithoutWordTimesSendsNoDuration) {
  RouteHarness h;
  h.set(SttTokenState::direct(h.direct.issue_token(), "  "));
  h.direct.push_reply({200, R"({"text":"no words here"})"});
  auto outcome = route::transcribe_clip(h.app, h.wav, Profile{}, {});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  const auto complete = h.api.maker.requests_to("POST", "/v1/dictate/complete").at(0);
  // Matched against the raw body because the key must be present with an explicit null; leaving it
  // out or sending 0 would not match.
  EXPECT_THAT(complete.body, ::testing::HasSubstr(R"("audio_duration_seconds":null)"));
  // The router passes the model on exactly as the slot holds it, two blanks included. Trimming and
  // default models belong to the step that turns a token reply into a state.
  EXPECT_EQ(h.direct.requests().at(0).part("model_id")->content, "  ");
}

// Both roads fail here, the upload with 502 and then /v1/dictate with 429. The caller must get the
// sentence of the second failure, and neither request may be repeated.
TEST(BatchRouting, AFailingFallbackIsReturnedAsItIs) {
  RouteHarness h;
  h.set(SttTokenState::direct(h.direct.issue_token(), "scribe_v2"));
  h.direct.push_reply({502, ""});
  h.api.maker.push_reply("POST", "/v1/dictate", {429, R"({"error":{"code":"RATE_LIMITED","message":"slow"}})"});
  auto outcome = route::transcribe_clip(h.app, h.wav, Profile{}, {});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, api::kRateLimited);
  EXPECT_EQ(h.direct.count(), 1u);  // no return to the direct road
  EXPECT_EQ(h.api.maker.count("POST", "/v1/dictate"), 1u);
}

// The clip of recording 1 while recording 2 has begun: the token is recording 2's,
// and a job cancelled during its wait for a token sends nothing at all.
TEST(BatchRouting, OnlyTheClipsOwnRecordingsTokenAndNothingOnceCancelled) {
  struct Case {
    const char* name;
    bool next_recordings_token;  // the slot holds recording 2's direct token
    bool cancel_at_first_pause;  // the own request is still pending; the user cancels
    std::size_t dictates, uploads;
  };
  const Case cases[] = {
      {"the next recording's direct token is left to it", true, false, 1, 0},
      {"cancelled while its own token is pending", false, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteHarness h;
    bool cancelled = false;
    // Issued in both cases but stored only in the first. It is kept here so that the slot can be
    // compared with it afterwards.
    SttTokenState next = SttTokenState::direct(h.direct.issue_token(), "scribe_v2");
    // The first case begins and finishes recording 2's request at once, so a usable token lies in
    // the slot under another recording's number. The second leaves recording 1's own request open,
    // which forces the router into its wait.
    if (c.next_recordings_token)
      h.slot.finish_prefetch(h.slot.begin_prefetch(2), next);
    else
      (void)h.slot.begin_prefetch(1);
    // Replaces the harness's hook, so it has to advance the clock itself; otherwise a wait could
    // never reach its deadline. The flag turns true during the first 40 ms pause, so the router
    // can notice it only by asking again after a pause.
    h.api.on_pause = [&](std::chrono::milliseconds d) {
      h.clock.advance(d);
      cancelled = c.cancel_at_first_pause;
    };
    // The last argument carries the number of the clip's recording and the check for cancellation;
    // the other tests leave it empty.
    auto outcome = route::transcribe_clip(h.app, h.wav, Profile{}, {1, [&] { return cancelled; }});
    EXPECT_EQ(outcome.has_value(), !c.cancel_at_first_pause);
    EXPECT_EQ(h.api.maker.count("POST", "/v1/dictate"), c.dictates);
    EXPECT_EQ(h.direct.count(), c.uploads);
    // Compares the complete state: recording 2's token is neither taken nor changed, and a
    // cancelled wait leaves the request pending.
    EXPECT_EQ(h.slot.snapshot(), c.next_recordings_token ? next : SttTokenState::pending());
    // Neither outcome is a routing failure. In particular, the cancelled wait must not report the
    // 800 ms timeout.
    EXPECT_TRUE(h.routing_lines().empty());
  }
}

}  // namespace
}  // namespace voxkite
