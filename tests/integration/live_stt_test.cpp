// The live session against the realtime stand-in and the maker's API stand-in: the
// attach thread waits for the realtime token and for speech, opens the session with
// the pre-roll, and hands the pipeline the live text; when the live road fails, the
// same clip goes to the batch road.
#include "src/speech/live_stt.hpp"

#include "base/text.hpp"
#include "tests/fakes/realtime_stt.hpp"
#include "tests/fakes/speech_clip.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/background_threads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace voxkite {
namespace {

using namespace std::chrono_literals;
using live::LiveSttResult;
using stt::SttTokenState;
using test::RealtimeScript;
using Fault = RealtimeScript::Fault;
using Chunk = std::vector<std::int16_t>;

bool any_line(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct LiveHarness {
  test::ApiHarness api;
  stt::SttTokenSlot token_slot;
  live::LiveSttSlot live_slot;
  test::RealtimeStt realtime;
  live::LiveSttApp app;

  explicit LiveHarness(RealtimeScript script = {}) : realtime(std::move(script)) {
    api.sign_in();
    app.tokens.api = api.api;
    app.tokens.api.sleep = nullptr;  // the token waits really wait (40 ms polls)
    app.tokens.slot = [this] { return &token_slot; };
    app.slot = [this] { return &live_slot; };
    app.config_state = [this] { return api.h.config.get(); };
    app.realtime.endpoint = *soniox::parse_endpoint(realtime.url());
    app.realtime.timings.handshake = 300ms;
    app.realtime.timings.settle_cap = 200ms;
    app.timings.listen_wait = 20ms;
    app.timings.attach_deadline = 2s;
    app.timings.settle_wait = 300ms;
    app.timings.outcome_wait = 500ms;
    realtime_token();
  }

  // The attach, the token fetch and the session run on detached threads that call
  // back into this harness's slots and config: they end before it does.
  ~LiveHarness() {
    EXPECT_TRUE(test::await_threads_ended({"voxkite-live-", "voxkite-stt-tok", "voxkite-soniox-"})) << "still running";
  }

  // The token prefetched for recording 1.
  void realtime_token(std::string model = "stt-rt-v5") {
    token_slot.finish_prefetch(token_slot.begin_prefetch(1), SttTokenState::soniox_rt("rt-token", std::move(model)));
  }
  SttTokenState::Kind token_kind() { return token_slot.snapshot().kind; }

  std::string slot_name() {
    return live_slot.with_state([](live::LiveSttState& s) -> std::string {
      if (std::holds_alternative<live::Idle>(s)) return "idle";
      if (auto* a = std::get_if<live::Attaching>(&s)) return "attaching " + std::to_string(a->epoch);
      return "session";
    });
  }

  // A recording's live stream, already attached.
  channel::Sender<Chunk> attach(std::uint64_t epoch = 1) {
    auto [tx, rx] = channel::make_channel<Chunk>();
    live::spawn_live_stt_attach(app, std::move(rx), epoch);
    return std::move(tx);
  }

  // What the pipeline does with the live outcome: a usable text is the result;
  // a failure or no speech sends the same clip to "/v1/dictate" with prefer_fallback.
  std::string transcribe(const live::LiveTake& take, const std::vector<unsigned char>& wav) {
    if (take && *take && !text::is_blank((*take)->transcript)) return (*take)->transcript;
    auto batch = api::dictate_via_proxy(api.api, wav, Profile{}, /*prefer_fallback=*/take.has_value());
    return batch ? batch->transcript_native : "batch failed: " + batch.error().message;
  }
};

Chunk concat(const std::vector<Chunk>& chunks, std::size_t from, std::size_t to) {
  Chunk out;
  for (std::size_t i = from; i < to; ++i) out.insert(out.end(), chunks[i].begin(), chunks[i].end());
  return out;
}

TEST(LiveSession, SpeechAfterSilenceOpensTheSessionWithTheLastHalfSecond) {
  const auto clip = test::make_speech_clip("The quick brown fox jumps over the lazy dog", 3.0);
  ASSERT_GT(clip.samples.size(), 3u * 16'000) << "espeak-ng or sox made no speech";
  const auto chunks = test::chunks_of(clip.samples);
  // Where the attach thread will hear speech.
  std::size_t detected = 0;
  for (std::uint32_t run = 0; detected < chunks.size(); ++detected)
    if (live::detect_speech(chunks[detected], run)) break;
  ASSERT_LT(detected, chunks.size());
  ASSERT_GE(detected, 25u);  // after the 3 s of silence

  LiveHarness h;
  auto audio = h.attach();
  for (const auto& c : chunks) audio.send(c);
  audio.reset();  // the recording stopped

  const auto take = live::take_live_stt_result(h.app, {1, {}});
  ASSERT_TRUE(take.has_value());
  ASSERT_TRUE(take->has_value()) << take->error().message;
  EXPECT_EQ(**take, (LiveSttResult{"Hello world", "stt-rt-v5"}));
  EXPECT_EQ(h.slot_name(), "idle");
  EXPECT_EQ(h.token_kind(), SttTokenState::Kind::Empty);  // the realtime token was taken

  ASSERT_TRUE(h.realtime.wait_ended(1));
  const auto conn = h.realtime.connections().at(0);
  EXPECT_TRUE(conn.config_ok);
  // First frame: the last 8,000 samples up to and including the detecting chunk.
  const Chunk upto = concat(chunks, 0, detected + 1);
  const Chunk pre_roll(upto.end() - 8'000, upto.end());
  ASSERT_EQ(conn.first_frame.size(), 16'000u);
  for (std::size_t i = 0; i < pre_roll.size(); i += 997)
    EXPECT_EQ(static_cast<std::int16_t>(conn.first_frame[2 * i] | (conn.first_frame[2 * i + 1] << 8)), pre_roll[i]) << i;
  // Then every later chunk unchanged, then the closing silence.
  ASSERT_EQ(conn.frame_sizes.size(), 1 + (chunks.size() - detected - 1) + 1);
  for (std::size_t i = detected + 1; i < chunks.size(); ++i)
    EXPECT_EQ(conn.frame_sizes[i - detected], chunks[i].size() * 2);
  EXPECT_EQ(conn.audio_bytes, 16'000 + concat(chunks, detected + 1, chunks.size()).size() * 2 + 6'400);
  EXPECT_TRUE(any_line(h.api.logs.out(), "[voxkite] speech detected; opening Soniox live WS (stt-rt-v5)"));
}

TEST(LiveSession, NoConnectionWithoutSpeechOrWithoutARealtimeToken) {
  struct Case {
    const char* name;
    std::optional<SttTokenState> token;  // none: the realtime token
    Chunk chunk;
    SttTokenState::Kind token_after;
  };
  const Case cases[] = {
      {"silent recording", std::nullopt, Chunk(1'920, 199), SttTokenState::Kind::SonioxRt},
      {"direct token", SttTokenState::direct("d-token", "scribe_v2"), Chunk(1'920, 5'000),
       SttTokenState::Kind::Direct},
      {"no token", SttTokenState::unavailable(), Chunk(1'920, 5'000), SttTokenState::Kind::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveHarness h;
    if (c.token) h.token_slot.with_state([&](SttTokenState& s) { s = *c.token; });
    auto audio = h.attach();
    for (int i = 0; i < 20; ++i) audio.send(c.chunk);
    if (c.token) {
      // The attach thread ends by itself, before the recording stops.
      EXPECT_TRUE(eventually([&] { return h.slot_name() == "idle"; }));
    }
    audio.reset();
    EXPECT_TRUE(eventually([&] { return h.slot_name() == "idle"; }));
    EXPECT_FALSE(live::take_live_stt_result(h.app, {1, {}}).has_value());
    EXPECT_EQ(h.realtime.connection_count(), 0u);
    EXPECT_EQ(h.token_kind(), c.token_after);
    // Nothing of the live session's own (the account module logs its own lines).
    for (const auto& line : h.api.logs.lines()) {
      EXPECT_EQ(line.second.find("Live speech-to-text"), std::string::npos) << line.second;
      EXPECT_EQ(line.second.find("Soniox"), std::string::npos) << line.second;
    }
  }
}

TEST(LiveSession, ASilentUserGetsFreshTokensAndTheSessionUsesTheLatest) {
  RealtimeScript script;
  script.expected_token = "fresh-rt";
  LiveHarness h(script);
  h.app.timings.token_refresh = 100ms;
  h.api.maker.set_stt_token_reply({{"mode", "soniox_rt"}, {"token", "fresh-rt"}, {"stt_model", " stt-rt-v5 "}});
  auto audio = h.attach();
  // Silence until two fresh tokens have been asked for.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (h.api.maker.count("POST", "/v1/stt-token") < 2 && std::chrono::steady_clock::now() < deadline) {
    audio.send(Chunk(1'920, 0));
    std::this_thread::sleep_for(20ms);
  }
  const auto asked = h.api.maker.count("POST", "/v1/stt-token");
  ASSERT_GE(asked, 2u);
  EXPECT_EQ(h.realtime.connection_count(), 0u);
  for (int i = 0; i < 4; ++i) audio.send(Chunk(1'920, 4'000));
  audio.reset();
  const auto take = live::take_live_stt_result(h.app, {1, {}});
  ASSERT_TRUE(take.has_value() && take->has_value()) << (take ? take->error().message : "nothing");
  EXPECT_EQ((*take)->transcript, "Hello world");
  EXPECT_EQ((*take)->stt_model, "stt-rt-v5");
  EXPECT_TRUE(h.realtime.connections().at(0).config_ok);  // the fresh token
  EXPECT_LE(h.api.maker.count("POST", "/v1/stt-token"), asked + 1);
}

TEST(LiveSession, ATokenStillPendingIsReportedAndTheClipGoesToBatch) {
  LiveHarness h;
  ManualClock clock;
  h.app.tokens.clock = &clock;
  h.app.tokens.api.sleep = [&](std::chrono::milliseconds d) { clock.advance(d); };
  h.token_slot.with_state([](SttTokenState& s) { s = SttTokenState::pending(); });
  auto audio = h.attach();
  EXPECT_TRUE(eventually([&] { return h.slot_name() == "idle"; }));
  EXPECT_TRUE(any_line(h.api.logs.err(),
                       "[voxkite] Live speech-to-text token still pending after 4s; this clip will transcribe after "
                       "you stop."));
  EXPECT_FALSE(live::take_live_stt_result(h.app, {1, {}}).has_value());
}

// Each way the live road can fail ends in a failure (or no speech) and the same
// clip goes to "/v1/dictate" with prefer_fallback.
TEST(LiveSession, FailuresFallBackToTheBatchRoad) {
  struct Case {
    const char* name;
    Fault fault;
    std::uint64_t fault_after_bytes;
    std::string live_failure;  // empty: the live road gave an empty transcript
    bool server_sees_close;
  };
  const Case cases[] = {
      {"handshake time-out", Fault::StallHandshake, 0, std::string(api::kConnectionFailure), false},
      {"malformed frame", Fault::BadFrameAfterBytes, 1, std::string(api::kServerFailure), false},
      {"server error", Fault::ErrorAfterBytes, 1, std::string(api::kServerFailure), false},
      // "finished" is a failure before the end of audio and an empty answer after it;
      // which one depends on how soon the whole clip reached the session.
      {"finished from the server", Fault::FinishedAfterBytes, 1, "", false},
      // A server that never settles nor answers: the pipeline stops waiting and cancels.
      {"no outcome in time", Fault::StallAfterConfig, 0, std::string(api::kServerFailure), true},
  };
  const auto clip = test::make_speech_clip("Testing the fallback");
  ASSERT_FALSE(clip.samples.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeScript script;
    script.fault = c.fault;
    script.fault_after_bytes = c.fault_after_bytes;
    script.words = {};
    LiveHarness h(script);
    h.api.maker.set_transcript("from the batch road");
    // The stalled server holds the session open past every wait of the pipeline.
    h.app.realtime.timings.settle_cap = 10s;
    auto audio = h.attach();
    for (const auto& chunk : test::chunks_of(clip.samples)) audio.send(chunk);
    audio.reset();
    const auto take = live::take_live_stt_result(h.app, {1, {}});
    ASSERT_TRUE(take.has_value());
    if (c.live_failure.empty()) {
      if (take->has_value()) {
        EXPECT_EQ((*take)->transcript, "");
      } else {
        EXPECT_EQ(take->error().message, api::kServerFailure);
      }
    } else {
      ASSERT_FALSE(take->has_value());
      EXPECT_EQ(take->error().message, c.live_failure);
    }
    EXPECT_EQ(h.transcribe(take, clip.wav), "from the batch road");
    const auto dictate = h.api.maker.requests_to("POST", "/v1/dictate");
    ASSERT_EQ(dictate.size(), 1u);
    ASSERT_NE(dictate[0].part("prefer_fallback"), nullptr);
    EXPECT_EQ(dictate[0].part("prefer_fallback")->content, "true");
    ASSERT_NE(dictate[0].part("audio"), nullptr);
    EXPECT_EQ(dictate[0].part("audio")->content, std::string(clip.wav.begin(), clip.wav.end()));
    EXPECT_EQ(h.api.maker.count("POST", "/v1/dictate/complete"), 0u);
    if (c.server_sees_close) {
      EXPECT_TRUE(eventually([&] { return !h.realtime.connections().empty() && h.realtime.connections()[0].close_frame_received; }, 3s));
    }
  }
}

// The text a session showed before it failed is only the start of the clip: the
// failure is the result, so that the pipeline transcribes the whole clip in batch.
TEST(LiveSession, TextShownBeforeAFailureIsNeverTheResult) {
  struct Case {
    const char* name;
    Fault fault;
  };
  for (const Case& c : {Case{"server error", Fault::ErrorAfterBytes}, Case{"connection closed", Fault::CloseAfterBytes},
                        Case{"connection reset", Fault::ResetAfterBytes}}) {
    SCOPED_TRACE(c.name);
    RealtimeScript script;
    script.words = {"Partly", " heard"};
    script.bytes_per_word = 3'840;
    script.fault = c.fault;
    script.fault_after_bytes = 3'840 * 2;  // " heard" provisional, then the fault
    LiveHarness h(script);
    auto audio = h.attach();
    for (int i = 0; i < 30; ++i) audio.send(Chunk(1'920, 3'000));
    ASSERT_TRUE(h.realtime.wait_ended(1));
    audio.reset();
    const auto take = live::take_live_stt_result(h.app, {1, {}});
    ASSERT_TRUE(take.has_value());
    ASSERT_FALSE(take->has_value()) << (*take)->transcript;
    // A write that meets the dropped connection first reports no connection instead.
    EXPECT_THAT(take->error().message, ::testing::AnyOf(std::string(api::kServerFailure),
                                                        std::string(api::kConnectionFailure)));
  }
}

TEST(LiveSession, ALateAttachNeverBindsToTheNextRecording) {
  LiveHarness h;
  // Recording 1 hears speech while its token is still being refetched.
  auto first = h.attach(1);
  ASSERT_TRUE(eventually([&] { return h.slot_name() == "attaching 1"; }));
  std::this_thread::sleep_for(50ms);  // the attach thread is listening now
  h.token_slot.with_state([](SttTokenState& s) { s = SttTokenState::pending(); });
  for (int i = 0; i < 4; ++i) first.send(Chunk(1'920, 4'000));
  std::this_thread::sleep_for(100ms);  // ... and waits in take_live_stt_token
  EXPECT_EQ(h.realtime.connection_count(), 0u);

  // Recording 2 begins before recording 1's attach has finished; its own attach
  // finds a token at once and listens.
  stt::SttTokenSlot second_tokens;
  second_tokens.finish_prefetch(second_tokens.begin_prefetch(2), SttTokenState::soniox_rt("rt-token-2", "stt-rt-v5"));
  live::LiveSttApp second_app = h.app;
  second_app.tokens.slot = [&] { return &second_tokens; };
  auto [second, second_rx] = channel::make_channel<Chunk>();
  live::spawn_live_stt_attach(second_app, std::move(second_rx), 2);
  EXPECT_EQ(h.slot_name(), "attaching 2");
  h.realtime_token();  // recording 1's attach takes this one and opens its session

  ASSERT_TRUE(h.realtime.wait_ended(1));
  EXPECT_TRUE(h.realtime.connections()[0].close_frame_received);  // cancelled, not stored
  EXPECT_EQ(h.slot_name(), "attaching 2");
  second.reset();
  EXPECT_TRUE(eventually([&] { return h.slot_name() == "idle"; }));
}

TEST(LiveSession, ThePipelineWaitsForAnAttachOnlyUntilItsDeadline) {
  struct Case {
    std::chrono::milliseconds store_after;  // when the token arrives for the waiting attach
    bool awaited;
  };
  for (const Case& c : {Case{200ms, true}, Case{1'200ms, false}}) {
    SCOPED_TRACE(c.store_after.count());
    LiveHarness h;
    h.app.timings.attach_deadline = 600ms;
    auto audio = h.attach();
    std::this_thread::sleep_for(50ms);
    h.token_slot.with_state([](SttTokenState& s) { s = SttTokenState::pending(); });
    for (int i = 0; i < 4; ++i) audio.send(Chunk(1'920, 4'000));
    audio.reset();
    std::thread release([&] {
      std::this_thread::sleep_for(c.store_after);
      h.realtime_token();
    });
    const auto take = live::take_live_stt_result(h.app, {1, {}});
    release.join();
    EXPECT_EQ(take.has_value(), c.awaited);
    if (c.awaited) {
      ASSERT_TRUE(take->has_value()) << take->error().message;
      EXPECT_EQ((*take)->transcript, "Hello world");
    } else {
      // The late session is cancelled when the attach thread finds the slot taken.
      ASSERT_TRUE(h.realtime.wait_ended(1));
      EXPECT_TRUE(h.realtime.connections()[0].close_frame_received);
    }
    EXPECT_EQ(h.slot_name(), "idle");
  }
}

TEST(LiveSession, CancelStopsARunningSessionAndIsHarmlessTwice) {
  RealtimeScript script;
  script.fault = Fault::StallAfterConfig;
  LiveHarness h(script);
  live::LiveSttApp unregistered = h.app;
  unregistered.slot = nullptr;
  live::cancel_live_stt(unregistered);
  live::cancel_live_stt(h.app);

  auto audio = h.attach();
  for (int i = 0; i < 4; ++i) audio.send(Chunk(1'920, 4'000));
  ASSERT_TRUE(eventually([&] { return h.slot_name() == "session"; }));
  const auto cancelled_at = std::chrono::steady_clock::now();
  live::cancel_live_stt(h.app);
  EXPECT_EQ(h.slot_name(), "idle");
  ASSERT_TRUE(eventually([&] { return !h.realtime.connections().empty() && h.realtime.connections()[0].close_frame_received; }, 3s));
  // The session loop sees the flag within one turn (15 ms read + 15 ms wait).
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 500ms);
  live::cancel_live_stt(h.app);
  EXPECT_FALSE(live::take_live_stt_result(h.app, {1, {}}).has_value());
}

}  // namespace
}  // namespace voxkite
