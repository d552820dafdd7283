// A live session that dies part-way never stands for the dictation: with the real
// live session against the realtime stand-in, the real API client against the maker's
// stand-in and the preview pipeline as the program runs it, a connection that is
// reset, closed or stalled at any moment of a spoken clip sends the whole clip to the
// batch road, and the batch text is what is inserted and recorded, once. Retries of
// a failed completion, a failed batch dictation and a text that could not be
// inserted land once and record once.
#include "src/speech/live_stt.hpp"
#include "src/speech/stt_route.hpp"
#include "tests/fakes/realtime_stt.hpp"
#include "tests/fakes/speech_clip.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/unit/dictation_rig.hpp"

#include <gtest/gtest.h>

namespace voxkite {
namespace {

using namespace std::chrono_literals;
using test::RealtimeScript;
using Fault = RealtimeScript::Fault;
using Chunk = std::vector<std::int16_t>;

constexpr std::string_view kBatchText = "First second third and every word after them";

// The rig's preview pipeline wired to the real live session and the real API client.
struct Road {
  test::ApiHarness api;
  test::RealtimeStt realtime;
  stt::SttTokenSlot token_slot;
  live::LiveSttSlot live_slot;
  live::LiveSttApp live_app;
  test::Rig rig;
  std::uint64_t epoch = 0;

  explicit Road(RealtimeScript script) : realtime(std::move(script)) {
    api.sign_in();
    api.maker.set_transcript(std::string(kBatchText));
    live_app.tokens.api = api.api;
    live_app.tokens.api.sleep = nullptr;
    live_app.tokens.slot = [this] { return &token_slot; };
    live_app.slot = [this] { return &live_slot; };
    live_app.config_state = [this] { return api.h.config.get(); };
    live_app.realtime.endpoint = *soniox::parse_endpoint(realtime.url());
    live_app.realtime.timings.settle_cap = 200ms;  // a stalled server is given up on sooner
    live_app.timings.listen_wait = 20ms;

    auto& p = rig.app.preview;
    p.config = api.h.config.get();
    p.speech.take_live_stt_result = [this](const preview::JobScope& job) { return live::take_live_stt_result(live_app, job); };
    p.speech.dictate_via_proxy = [this](const preview::WavBytes& wav, const Profile& profile, bool fallback) {
      return api::dictate_via_proxy(api.api, wav, profile, fallback);
    };
    p.speech.transcribe_clip = [this](const preview::WavBytes& wav, const Profile& profile, const preview::JobScope& job) {
      route::BatchSttApp batch{live_app.tokens};
      return route::transcribe_clip(batch, wav, profile, job);
    };
    p.speech.complete_live_dictation = [this](const Profile& profile, const std::string& t, std::uint32_t n,
                                              double secs, const std::string& model, std::uint64_t ms, bool skip) {
      return api::complete_live_dictation(api.api, profile, t, n, secs, model, ms, skip);
    };
  }

  // One dictation of the clip: the live stream is fed as the capture would feed it,
  // the recording stops, and every step of the pipeline runs to its end.
  void dictate(const test::SpeechClip& clip) {
    ++epoch;  // a recording begins: its token, then its live attach
    token_slot.finish_prefetch(token_slot.begin_prefetch(epoch), stt::SttTokenState::soniox_rt("rt-token", "stt-rt-v5"));
    auto [tx, rx] = channel::make_channel<Chunk>();
    live::spawn_live_stt_attach(live_app, std::move(rx), epoch);
    for (const auto& chunk : test::chunks_of(clip.samples)) tx.send(chunk);
    tx.reset();  // the recording stopped
    audio::CapturedAudio captured{clip.samples, 16'000};
    preview::begin_preview(rig.app.preview, std::move(captured), false, std::chrono::steady_clock::now(), "req-1",
                           epoch);
    rig.settle();
  }

  // The WAV the batch road sends for the clip.
  static std::string batch_wav(const test::SpeechClip& clip) {
    auto wav = audio::clip_to_wav_bytes(audio::prepare_clip(audio::CapturedAudio{clip.samples, 16'000}, false));
    return wav ? std::string(wav->begin(), wav->end()) : std::string();
  }
};

const test::SpeechClip& five_seconds_of_speech() {
  static const test::SpeechClip clip = test::make_speech_clip(
      "First second third, and then the user keeps on talking for a good while longer, "
      "so that nothing of what follows may be lost when the connection drops.");
  return clip;
}

TEST(LiveFallback, AConnectionLostAtAnyMomentSendsTheWholeClipToTheBatchRoad) {
  const auto& clip = five_seconds_of_speech();
  ASSERT_GT(clip.samples.size(), 4u * 16'000) << "espeak-ng or sox made no speech";
  const std::string wav = Road::batch_wav(clip);
  ASSERT_FALSE(wav.empty());

  struct When {
    const char* name;
    std::uint64_t after_bytes;
    bool on_finalize;
  };
  // The session's first frame is the 16,000-byte pre-roll; the clip streams about
  // 150,000 bytes in all.
  const When whens[] = {{"at the start", 1, false}, {"in the middle", 70'000, false}, {"just before finalize", 0, true}};
  struct How {
    const char* name;
    Fault fault;
  };
  const How hows[] = {{"reset", Fault::ResetAfterBytes},
                      {"clean close", Fault::CloseFrameAfterBytes},
                      {"end of stream", Fault::CloseAfterBytes},
                      {"stall", Fault::StallAfterBytes}};
  for (const When& when : whens) {
    for (const How& how : hows) {
      SCOPED_TRACE(std::string(how.name) + " " + when.name);
      RealtimeScript script;
      // The words the live road has shown by the time it fails.
      script.words = {"First", " second", " third"};
      script.bytes_per_word = 16'000;
      script.fault = how.fault;
      script.fault_after_bytes = when.after_bytes;
      script.fault_on_finalize = when.on_finalize;
      Road road(script);
      road.dictate(clip);

      EXPECT_EQ(road.rig.inserted(), std::vector<std::string>{std::string(kBatchText)});
      const auto dictate = road.api.maker.requests_to("POST", "/v1/dictate");
      ASSERT_EQ(dictate.size(), 1u);
      ASSERT_NE(dictate[0].part("prefer_fallback"), nullptr);
      EXPECT_EQ(dictate[0].part("prefer_fallback")->content, "true");
      ASSERT_NE(dictate[0].part("audio"), nullptr);
      EXPECT_TRUE(dictate[0].part("audio")->content == wav) << "the whole clip, as the batch road makes it";
      EXPECT_EQ(road.api.maker.count("POST", "/v1/dictate/complete"), 0u);
      const auto entries = road.rig.entries();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].status, "success");
      EXPECT_EQ(entries[0].transcript_native, kBatchText);
      ASSERT_GE(road.realtime.connection_count(), 1u);
      EXPECT_TRUE(road.rig.idle());
      EXPECT_EQ(road.rig.phase(), preview::PreviewPhase::Idle);
    }
  }
}

// The insertion stand-in that fails the first time (the clipboard could not be set)
// and inserts from then on.
void fail_first_insertion(test::Rig& rig) {
  auto failed = std::make_shared<bool>(false);
  rig.app.preview.insertion.apply_result = [&rig, failed](const std::string& text, std::optional<preview::PasteWarmup>,
                                                          std::optional<std::string>) {
    if (!preview::finish_job(rig.app.preview)) return;
    if (!*failed) {
      *failed = true;
      preview::enter_finished_error(rig.app.preview, std::string(preview::kServerFailureSentence));
      return;
    }
    rig.journal.add("insert:" + text);
    preview::close_preview(rig.app.preview);
  };
}

TEST(LiveFallback, ARetryLandsTheTextOnceWithOneHistoryEntry) {
  const auto& clip = five_seconds_of_speech();
  ASSERT_GT(clip.samples.size(), 4u * 16'000) << "espeak-ng or sox made no speech";
  const std::string err = R"({"error":{"code":"INTERNAL","message":"model down","request_id":"r1"}})";
  struct Case {
    const char* name;
    bool live;                    // the realtime session answers (else no realtime token: batch)
    std::string failing_path;     // its two replies fail (the client repeats a 500 once)
    bool insertion_fails_first;   // the text could not be inserted the first time
    std::size_t batch_requests;   // "/v1/dictate" requests in all
  };
  const Case cases[] = {
      {"failed live completion", true, "/v1/dictate/complete", false, 1},
      {"failed batch dictation", false, "/v1/dictate", false, 3},
      {"live text that could not be inserted", true, "", true, 1},
      {"batch text that could not be inserted", false, "", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(RealtimeScript{.words = {"Live", " words"}, .bytes_per_word = 16'000});
    if (!c.failing_path.empty()) {
      road.api.maker.push_reply("POST", c.failing_path, {500, err});
      road.api.maker.push_reply("POST", c.failing_path, {500, err});
    }
    if (c.insertion_fails_first) fail_first_insertion(road.rig);
    if (c.live) {
      road.dictate(clip);
    } else {
      // No realtime token for this recording: the clip goes to batch directly.
      road.token_slot.with_state([](stt::SttTokenState& s) { s = stt::SttTokenState::unavailable(); });
      audio::CapturedAudio captured{clip.samples, 16'000};
      preview::begin_preview(road.rig.app.preview, std::move(captured), false, std::chrono::steady_clock::now(),
                             "req-1", road.epoch);
      road.rig.settle();
    }
    ASSERT_EQ(road.rig.phase(), preview::PreviewPhase::Error);
    EXPECT_EQ(preview::preview_get_state(road.rig.app.preview)["error_actions"], "retry_cancel")
        << preview::preview_get_state(road.rig.app.preview).dump() << "\n"
        << ::testing::PrintToString(road.rig.journal.all());
    EXPECT_TRUE(road.rig.inserted().empty());

    ASSERT_TRUE(preview::preview_retry(road.rig.app.preview));
    road.rig.settle();
    ASSERT_EQ(road.rig.inserted().size(), 1u);
    EXPECT_EQ(road.rig.phase(), preview::PreviewPhase::Idle);
    const auto entries = road.rig.entries();
    ASSERT_EQ(entries.size(), 1u) << "one dictation, one entry";
    EXPECT_EQ(entries[0].status, "success");
    EXPECT_EQ(road.api.maker.count("POST", "/v1/dictate"), c.batch_requests);
    // The retry sends the whole clip.
    const auto dictate = road.api.maker.requests_to("POST", "/v1/dictate");
    ASSERT_FALSE(dictate.empty());
    ASSERT_NE(dictate.back().part("audio"), nullptr);
    EXPECT_TRUE(dictate.back().part("audio")->content == Road::batch_wav(clip));
  }
}

}  // namespace
}  // namespace voxkite
