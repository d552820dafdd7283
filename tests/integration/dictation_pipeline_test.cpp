// The whole dictation road on real audio: the test session's virtual microphone plays
// espeak-ng speech (paplay into the null sink "micfeed"), the capture worker records
// it through the sound server, the live session streams it to the realtime stand-in,
// and the maker's API stand-in completes or transcribes it; the text reaches the
// insertion interface and history.json. Then the live road failing (the batch road
// takes the clip), a silent clip, and a failing completion followed by a retry.
#include "platform/audio_device.hpp"
#include "src/speech/live_stt.hpp"
#include "src/dictation/recording.hpp"
#include "src/speech/stt_route.hpp"
#include "tests/fakes/realtime_stt.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/background_threads.hpp"
#include "tests/unit/dictation_rig.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>

namespace voxkite {
namespace {

using namespace std::chrono_literals;
using test::RealtimeScript;

bool in_session() { return std::getenv("PULSE_SERVER") != nullptr; }

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool has_line(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The rig with the real microphone, the real live session and the real API client.
struct Road {
  test::ApiHarness api;
  test::RealtimeStt realtime;
  stt::SttTokenSlot token_slot;
  live::LiveSttSlot live_slot;
  live::LiveSttApp live_app;
  test::Rig rig;
  test::TempDir dir;
  std::filesystem::path speech = dir / "speech.wav";

  explicit Road(RealtimeScript script = {}) : realtime(std::move(script)) {
    api.sign_in();
    api.maker.set_stt_token_reply({{"mode", "soniox_rt"}, {"token", "rt-token"}, {"stt_model", "stt-rt-v5"}});
    api.maker.set_transcript("hello from the batch road");
    live_app.tokens.api = api.api;
    live_app.tokens.api.sleep = nullptr;
    live_app.tokens.slot = [this] { return &token_slot; };
    live_app.slot = [this] { return &live_slot; };
    live_app.config_state = [this] { return api.h.config.get(); };
    live_app.realtime.endpoint = *soniox::parse_endpoint(realtime.url());

    auto& app = rig.app;
    app.microphone = recording::system_microphone(platform::system_audio_host());
    app.preview.clock = nullptr;  // real time: the sound server does not wait
    app.preview.sleep = nullptr;
    app.preview.config = api.h.config.get();
    app.hooks.prefetch_stt_token = [this](std::uint64_t epoch) { stt::prefetch_stt_token(live_app.tokens, epoch); };
    app.hooks.spawn_live_stt_attach = [this](audio::LiveReceiver rx, std::uint64_t epoch) {
      live::spawn_live_stt_attach(live_app, std::move(rx), epoch);
    };
    app.hooks.cancel_live_stt = [this] { live::cancel_live_stt(live_app); };
    auto& speech_services = app.preview.speech;
    speech_services.take_live_stt_result = [this](const preview::JobScope& job) {
      return live::take_live_stt_result(live_app, job);
    };
    speech_services.dictate_via_proxy = [this](const preview::WavBytes& wav, const Profile& p, bool fallback) {
      return api::dictate_via_proxy(api.api, wav, p, fallback);
    };
    // The batch router with the recording's token slot (it never holds a direct
    // token here, so the clip takes the dictation endpoint).
    speech_services.transcribe_clip = [this](const preview::WavBytes& wav, const Profile& p, const preview::JobScope& job) {
      route::BatchSttApp batch{live_app.tokens};
      return route::transcribe_clip(batch, wav, p, job);
    };
    speech_services.complete_live_dictation = [this](const Profile& p, const std::string& t, std::uint32_t n,
                                                     double secs, const std::string& model, std::uint64_t ms,
                                                     bool skip) {
      return api::complete_live_dictation(api.api, p, t, n, secs, model, ms, skip);
    };
  }

  // The live attach, the token fetch, the live session and the capture run on
  // detached threads that call back into this road's slots and config: a road
  // destroyed before they end would be used after its end (a loaded machine lets them
  // run on after the dictation's result).
  ~Road() {
    EXPECT_TRUE(test::await_threads_ended(
        {"voxkite-live-", "voxkite-stt-tok", "voxkite-soniox-", "zerin-begin-rec", "zerin-capture"}))
        << "still running";
  }

  bool make_speech(const std::string& sentence) {
    return run("espeak-ng -w '" + speech.string() + "' '" + sentence + "' 2>/dev/null") == 0;
  }

  // Press, speak (or stay silent for as long), release; every background step ends.
  void dictate(bool speak) {
    recording::on_ptt_press(rig.app);
    ASSERT_TRUE(test::await([&] { return rig.recording_running(); }));
    if (speak)
      ASSERT_EQ(run("timeout 20 paplay -d micfeed '" + speech.string() + "'"), 0);
    else
      std::this_thread::sleep_for(1500ms);
    // The null sink's monitor lags a little behind paplay's end.
    std::this_thread::sleep_for(300ms);
    recording::on_ptt_release(rig.app);
    rig.settle();
  }

  std::vector<history::HistoryEntry> history_file() {
    std::lock_guard lock(rig.history.mutex);
    return history::load_history(rig.app.preview.history_path).entries;
  }
};

#define REQUIRE_SESSION()                                                           \
  if (!in_session()) GTEST_SKIP() << "needs the test session's sound server"; \
  static_cast<void>(0)

TEST(DictationRoad, LiveTranscriptReachesInsertionAndHistory) {
  REQUIRE_SESSION();
  Road road(RealtimeScript{.words = {"Hello", " world", " from", " the", " live", " road"}, .bytes_per_word = 3'840});
  ASSERT_TRUE(road.make_speech("Hello world, this is a dictation test on the live road."));
  road.dictate(true);
  EXPECT_EQ(road.rig.inserted(), std::vector<std::string>{"Hello world from the live road (warmed)"});
  auto entries = road.history_file();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, "success");
  EXPECT_EQ(entries[0].transcript_native, "Hello world from the live road");
  EXPECT_EQ(road.api.maker.count("POST", "/v1/stt-token"), 1u);
  EXPECT_EQ(road.api.maker.count("POST", "/v1/dictate/complete"), 1u);
  EXPECT_EQ(road.api.maker.count("POST", "/v1/dictate"), 0u);
  ASSERT_GE(road.realtime.connection_count(), 1u);
  EXPECT_GT(road.realtime.connections().back().audio_bytes, 16'000u);
  auto out = road.api.logs.out();
  EXPECT_TRUE(has_line(out, "[voxkite] Waiting for Soniox to finalize took"));
  EXPECT_TRUE(has_line(out, "[voxkite] Speech-to-text: soniox/stt-rt-v5. Polish: openai/gpt-4.1. Audio streamed to Soniox while you spoke."));
  EXPECT_FALSE(has_line(out, "[voxkite] Encoding the recording to WAV took"));
  EXPECT_TRUE(road.rig.idle());
  EXPECT_EQ(road.rig.phase(), preview::PreviewPhase::Idle);
  // The summary as the program wrote it, for the record of this run.
  auto first = std::find(out.begin(), out.end(), "[voxkite] --- this dictation ---");
  for (auto it = first; it != out.end(); ++it) {
    std::cout << *it << "\n";
    if (*it == "[voxkite] ---") break;
  }
}

TEST(DictationRoad, AFailingLiveRoadSendsTheClipToTheBatchRoad) {
  REQUIRE_SESSION();
  RealtimeScript script;
  script.fault = RealtimeScript::Fault::CloseAfterConfig;  // before any word is heard
  Road road(script);
  ASSERT_TRUE(road.make_speech("Hello world, the live road fails this time."));
  road.dictate(true);
  EXPECT_EQ(road.rig.inserted(), std::vector<std::string>{"hello from the batch road"});
  auto dictate = road.api.maker.requests_to("POST", "/v1/dictate");
  ASSERT_EQ(dictate.size(), 1u);
  EXPECT_EQ(dictate[0].part_names(), (std::vector<std::string>{"audio", "profile", "prefer_fallback"}));
  const auto* audio_part = dictate[0].part("audio");
  ASSERT_NE(audio_part, nullptr);
  EXPECT_GT(audio_part->content.size(), 44u + 32'000u) << "at least a second of the spoken clip";
  // A connection dropped before any word ends the session without text.
  EXPECT_TRUE(has_line(road.api.logs.err(), "[voxkite] live STT failed; falling back to batch: ") ||
              has_line(road.api.logs.err(),
                       "[voxkite] live STT returned no speech; using fallback STT if the clip has speech"));
  auto entries = road.history_file();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].transcript_native, "hello from the batch road");
  EXPECT_TRUE(has_line(road.api.logs.out(), "[voxkite] Encoding the recording to WAV took"));
}

TEST(DictationRoad, ASilentClipIsDiscardedWithItsNotice) {
  REQUIRE_SESSION();
  Road road;
  road.dictate(false);
  EXPECT_EQ(road.rig.toasts(), std::vector<std::string>{std::string(preview::kNoVoiceNotice)});
  EXPECT_TRUE(road.rig.inserted().empty());
  auto entries = road.history_file();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, "no_voice");
  EXPECT_EQ(road.api.maker.count("POST", "/v1/dictate"), 0u);
  EXPECT_EQ(road.api.maker.count("POST", "/v1/dictate/complete"), 0u);
}

TEST(DictationRoad, AFailingCompletionThenRetryTakesTheBatchRoad) {
  REQUIRE_SESSION();
  Road road(RealtimeScript{.words = {"Hello", " again"}, .bytes_per_word = 3'840});
  const std::string err = R"({"error":{"code":"INTERNAL","message":"model down","request_id":"r1"}})";
  // Twice: the completion repeats a 500 once.
  road.api.maker.push_reply("POST", "/v1/dictate/complete", {500, err});
  road.api.maker.push_reply("POST", "/v1/dictate/complete", {500, err});
  ASSERT_TRUE(road.make_speech("Hello again, the polish fails and then the retry works."));
  road.dictate(true);
  ASSERT_EQ(road.rig.phase(), preview::PreviewPhase::Error);
  auto state = preview::preview_get_state(road.rig.app.preview);
  EXPECT_EQ(state["error"], std::string(preview::kServerFailureSentence));
  EXPECT_EQ(state["error_actions"], "retry_cancel");
  EXPECT_TRUE(road.rig.inserted().empty());
  EXPECT_TRUE(road.history_file().empty());

  ASSERT_TRUE(preview::preview_retry(road.rig.app.preview));
  road.rig.settle();
  EXPECT_EQ(road.rig.inserted(), std::vector<std::string>{"hello from the batch road"});
  auto dictate = road.api.maker.requests_to("POST", "/v1/dictate");
  ASSERT_EQ(dictate.size(), 1u);
  EXPECT_EQ(dictate[0].part_names(), (std::vector<std::string>{"audio", "profile"}));
  auto entries = road.history_file();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, "success");
  EXPECT_EQ(road.rig.phase(), preview::PreviewPhase::Idle);
}

}  // namespace
}  // namespace voxkite
