// The realtime client against the loopback websocket stand-in: a spoken clip
// streamed chunk by chunk, the end-of-audio sequence, the transcript built from
// final and provisional tokens, and every way a session can end.
#include "src/speech/soniox_rt.hpp"

#include "tests/fakes/realtime_stt.hpp"
#include "tests/fakes/speech_clip.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace voxkite {
namespace {

using namespace api;
using namespace std::chrono_literals;
using soniox::Chunk;
using test::RealtimeScript;
using test::RealtimeStt;
using Fault = RealtimeScript::Fault;
using ::testing::HasSubstr;

soniox::Options options_for(const RealtimeStt& server, soniox::Timings timings = {}) {
  soniox::Options o;
  o.endpoint = *soniox::parse_endpoint(server.url());
  o.timings = timings;
  return o;
}

bool any_line(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A session fed by the test: chunks go in through `audio`, which the test closes
// (end of recording) by resetting it.
struct Running {
  channel::Sender<Chunk> audio;
  soniox::LiveSession session;

  soniox::Outcome outcome(std::chrono::milliseconds limit = 10s) {
    auto got = session.results.recv_for(limit);
    if (!got) return std::unexpected(ApiFailure{"no outcome in time", std::nullopt, ErrorActions::Ok});
    return *got;
  }
};

Running start(const soniox::Options& options, std::string token = "rt-token", std::string model = "stt-rt-v5",
              std::string language = "en") {
  auto [tx, rx] = channel::make_channel<Chunk>();
  Running r{std::move(tx), {}};
  r.session = soniox::spawn_soniox_session(std::move(token), std::move(model), std::move(language), std::move(rx),
                                           options);
  return r;
}

TEST(RealtimeSession, StreamsASpokenClipAndAssemblesTheTranscript) {
  const auto clip = test::make_speech_clip("The quick brown fox jumps over the lazy dog");
  ASSERT_GT(clip.samples.size(), 16'000u) << "espeak-ng or sox made no speech";
  const auto chunks = test::chunks_of(clip.samples);

  RealtimeScript script;
  script.words = {"The", " quick", " brown", " fox"};
  script.bytes_per_word = 3'840 * 3;
  RealtimeStt server(script);
  test::LogCapture logs;
  Running r = start(options_for(server), "rt-token", "  ", "auto");

  // Half the clip: the live text is the finalised words plus the provisional one.
  for (std::size_t i = 0; i < 7; ++i) ASSERT_TRUE(r.audio.send(chunks[i]));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (r.session.live_text->get() != "The quick" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r.session.live_text->get(), "The quick");  // "The" final, " quick" provisional
  EXPECT_FALSE(r.session.done->load());

  for (std::size_t i = 7; i < chunks.size(); ++i) ASSERT_TRUE(r.audio.send(chunks[i]));
  r.audio.reset();
  auto outcome = r.outcome();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, "The quick brown fox");
  EXPECT_TRUE(r.session.done->load());
  EXPECT_EQ(r.session.live_text->get(), "The quick brown fox");

  ASSERT_TRUE(server.wait_ended(1));
  const auto conn = server.connections().at(0);
  EXPECT_EQ(conn.target, "/transcribe-websocket");
  EXPECT_TRUE(conn.config_ok);
  EXPECT_THAT(*conn.config, HasSubstr(R"("model":"stt-rt-v5")"));
  EXPECT_THAT(*conn.config, HasSubstr(R"("context":{"general":[{"key":"language")"));
  // One frame per chunk, never merged or split, then 200 ms of silence.
  ASSERT_EQ(conn.frame_sizes.size(), chunks.size() + 1);
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(conn.frame_sizes[i], chunks[i].size() * 2) << i;
  EXPECT_EQ(conn.frame_sizes.back(), 6'400u);
  EXPECT_EQ(conn.audio_bytes, clip.samples.size() * 2 + 6'400);
  EXPECT_EQ(conn.bytes_before_finalize, conn.audio_bytes);
  EXPECT_TRUE(conn.finalize_received);
  EXPECT_TRUE(conn.empty_text_after_finalize);
  EXPECT_FALSE(conn.close_frame_received);  // a settled session just drops the connection
  // The first frame is the clip's first samples, little-endian.
  ASSERT_GE(conn.first_frame.size(), 2u);
  EXPECT_EQ(static_cast<std::int16_t>(conn.first_frame[0] | (conn.first_frame[1] << 8)), clip.samples[0]);

  const auto out = logs.out();
  EXPECT_TRUE(any_line(out, "[voxkite] Soniox live WS connecting model=stt-rt-v5"));
  EXPECT_TRUE(any_line(out, "[voxkite] Soniox live WS connected in "));
  const std::uint64_t audio_ms = clip.samples.size() * 1000 / 16000;
  EXPECT_TRUE(any_line(out, fmt::format("[voxkite] Soniox live sent {} bytes ({}ms), finalizing",
                                        clip.samples.size() * 2 + 6'400, audio_ms)));
  EXPECT_TRUE(any_line(out, "[voxkite] Soniox live settled (19 chars, final "));
  EXPECT_FALSE(any_line(out, "CAPPED"));
  EXPECT_TRUE(logs.err().empty());
}

TEST(RealtimeSession, AudioThatEndsBeforeAnyChunkStillSendsTheEndOfAudio) {
  RealtimeScript script;
  script.words = {};
  script.report_final_ms = false;
  script.send_fin = false;
  RealtimeStt server(script);
  test::LogCapture logs;
  Running r = start(options_for(server));
  r.audio.reset();
  auto outcome = r.outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "");
  ASSERT_TRUE(server.wait_ended(1));
  EXPECT_EQ(server.connections()[0].audio_bytes, 6'400u);
  EXPECT_TRUE(server.connections()[0].finalize_received);
  EXPECT_TRUE(any_line(logs.out(), "[voxkite] Soniox live sent 6400 bytes (0ms), finalizing"));
  EXPECT_TRUE(any_line(logs.out(), "[voxkite] Soniox live settled (0 chars, final 0/0ms, heard 0ms, fin=false)"));
}

// How each session ends: connection problems, the server closing or failing, the
// settling cap, the time limit and cancel.
TEST(RealtimeSession, EndsAsEachFailureModeSays) {
  struct Case {
    const char* name;
    Fault fault;
    std::uint64_t fault_after_bytes;
    bool close_audio;                 // end the recording after the audio
    bool cancel;                      // set the cancel flag after the audio
    std::optional<std::string> text;  // expected transcript, or
    std::string failure;              // the expected failure sentence
    ErrorActions actions;
    std::string log_line;             // expected on stderr (or stdout for the settle line)
    std::optional<bool> close_frame;  // the server received a Close frame (none: not checked)
    int chunks = 4;
    bool on_finalize = false;         // the fault fires on the finalize instead
  };
  const std::string no_connection(kConnectionFailure), server(kServerFailure), too_long(kAudioTooLong);
  const Case cases[] = {
      {"stalled handshake", Fault::StallHandshake, 0, true, false, {}, no_connection, ErrorActions::Ok,
       "[zerin] Soniox live handshake timed out", false, 0},
      // A session that ends before its final answer fails, whatever text it has shown.
      {"closed right after the configuration", Fault::CloseAfterConfig, 0, false, false, {}, server,
       ErrorActions::RetryCancel, "[zerin] Soniox live session closed before the end of audio was sent", false, 0},
      {"closed mid-stream", Fault::CloseAfterBytes, 3'840 * 4, false, false, {}, server, ErrorActions::RetryCancel,
       "[zerin] Soniox live session closed before the end of audio was sent", false},
      {"reset mid-stream", Fault::ResetAfterBytes, 3'840 * 4, false, false, {}, server, ErrorActions::RetryCancel,
       "[zerin] Soniox live session closed before the end of audio was sent", false},
      {"close frame from the server", Fault::CloseFrameAfterBytes, 3'840 * 4, false, false, {}, server,
       ErrorActions::RetryCancel, "[zerin] Soniox live session closed before the end of audio was sent", false},
      {"finished before the end of audio", Fault::FinishedAfterBytes, 3'840 * 4, false, false, {}, server,
       ErrorActions::RetryCancel, "[zerin] Soniox live session finished before the end of audio was sent", false},
      {"closed on the finalize", Fault::CloseAfterBytes, 0, true, false, {}, server, ErrorActions::RetryCancel,
       "[zerin] Soniox live session closed before the final answer", false, 4, true},
      // The reset may meet the client's last frames first: a read failure then.
      {"reset on the finalize", Fault::ResetAfterBytes, 0, true, false, {}, server, ErrorActions::RetryCancel, "",
       false, 4, true},
      // "finished" after the end of audio is the server's final answer.
      {"finished after the end of audio", Fault::FinishedAfterBytes, 0, true, false, "Hello world", "",
       ErrorActions::Ok, "", false, 4, true},
      // The client fails the connection with a protocol-error Close of its own.
      {"malformed frame", Fault::BadFrameAfterBytes, 3'840, false, false, {}, server, ErrorActions::RetryCancel,
       "[zerin] Soniox live read failed: ", std::nullopt},
      {"unparseable message is ignored", Fault::GarbageAfterBytes, 3'840, true, false, "Hello world", "",
       ErrorActions::Ok, "", false},
      {"server error", Fault::ErrorAfterBytes, 3'840, false, false, {}, server, ErrorActions::RetryCancel,
       "[zerin] Soniox realtime error: overloaded", false},
      {"no answer to the end of audio", Fault::SilentAfterFinalize, 0, true, false, {}, server,
       ErrorActions::RetryCancel, ", CAPPED)", false},
      {"stalled mid-stream", Fault::StallAfterBytes, 3'840 * 2, true, false, {}, server, ErrorActions::RetryCancel,
       "[zerin] Soniox live session gave no final answer to the end of audio", false},
      {"cancel", Fault::None, 0, false, true, {}, server, ErrorActions::RetryCancel, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeScript script;
    script.fault = c.fault;
    script.fault_after_bytes = c.fault_after_bytes;
    script.fault_on_finalize = c.on_finalize;
    script.bytes_per_word = 3'840 * 2;
    RealtimeStt fake(script);
    // Only the rows about a bound get a short one: a loaded machine outruns 200 ms of
    // handshake or 150 ms of settling, and the row would fail for the wrong reason.
    soniox::Timings timings;
    timings.handshake = c.fault == Fault::StallHandshake ? 200ms : 30'000ms;
    const bool waits_out_the_cap = c.fault == Fault::SilentAfterFinalize || c.fault == Fault::StallAfterBytes;
    timings.settle_cap = waits_out_the_cap ? 150ms : 10'000ms;
    test::LogCapture logs;
    Running r = start(options_for(fake, timings));
    // Four chunks: "Hello" final and " world" provisional once all have arrived.
    for (int i = 0; i < c.chunks; ++i) r.audio.send(Chunk(1'920, 1'000));
    if (c.chunks > 0) {
      ASSERT_TRUE(fake.wait_audio(3'840 * 4));
    }
    if (c.close_audio) r.audio.reset();
    const auto cancelled_at = std::chrono::steady_clock::now();
    if (c.cancel) r.session.cancel->store(true);
    auto outcome = r.outcome();
    if (c.cancel) {
      EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
    }
    if (c.text) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(*outcome, *c.text);
    } else {
      ASSERT_FALSE(outcome.has_value()) << *outcome;
      EXPECT_EQ(outcome.error().message, c.failure);
      EXPECT_EQ(outcome.error().actions, c.actions);
      EXPECT_FALSE(outcome.error().code.has_value());
    }
    if (!c.log_line.empty()) {
      auto lines = logs.err();
      auto out = logs.out();
      lines.insert(lines.end(), out.begin(), out.end());
      EXPECT_TRUE(any_line(lines, c.log_line)) << c.log_line;
    }
    // A failure names what ended the connection, not the operations cancelled after it.
    EXPECT_FALSE(any_line(logs.err(), "Operation canceled"));
    r.audio.reset();
    ASSERT_TRUE(fake.wait_ended(1));
    if (c.close_frame) {
      EXPECT_EQ(fake.connections()[0].close_frame_received, *c.close_frame);
    }
    if (c.close_frame.value_or(false)) {
      EXPECT_EQ(fake.connections()[0].close_code, 0);  // no status code
    }
  }
}

TEST(RealtimeSession, ServerErrorCodesPickTheSentence) {
  struct Case {
    std::string message;
    std::string sentence;
    ErrorActions actions;
    std::string logged;
  };
  const Case cases[] = {
      {R"({"error_code":413,"error_message":"too long"})", std::string(kAudioTooLong), ErrorActions::Ok, "too long"},
      {R"({"error_code":429,"error_message":"slow down"})", std::string(kRateLimited), ErrorActions::Ok, "slow down"},
      // A code that is not an unsigned number counts as 502; no message logs "unknown".
      {R"({"error_code":"429"})", std::string(kServerFailure), ErrorActions::RetryCancel, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RealtimeScript script;
    script.fault = Fault::ErrorAfterBytes;
    script.error_message = c.message;
    RealtimeStt fake(script);
    test::LogCapture logs;
    Running r = start(options_for(fake));
    r.audio.send(Chunk(1'920, 0));
    auto outcome = r.outcome();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, c.sentence);
    EXPECT_EQ(outcome.error().actions, c.actions);
    EXPECT_TRUE(any_line(logs.err(), "[zerin] Soniox realtime error: " + c.logged));
  }
}

TEST(RealtimeSession, AWrongTokenIsRefusedByTheService) {
  RealtimeStt fake;
  Running r = start(options_for(fake), "stale-token");
  auto outcome = r.outcome();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, kServerFailure);
  EXPECT_FALSE(fake.connections().at(0).config_ok);
}

TEST(RealtimeSession, TheTimeLimitClosesTheSession) {
  RealtimeStt fake;
  soniox::Timings timings;
  timings.session_limit = 200ms;
  Running r = start(options_for(fake, timings));
  r.audio.send(Chunk(1'920, 0));
  auto outcome = r.outcome();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, kAudioTooLong);
  EXPECT_EQ(outcome.error().actions, ErrorActions::Ok);
  ASSERT_TRUE(fake.wait_ended(1));
  EXPECT_TRUE(fake.connections()[0].close_frame_received);
  EXPECT_FALSE(fake.connections()[0].finalize_received);
}

TEST(RealtimeSession, APeerThatStopsReadingTimesTheWriteOut) {
  RealtimeScript script;
  script.fault = Fault::StopReadingAfterConfig;
  RealtimeStt fake(script);
  soniox::Timings timings;
  timings.write = 200ms;
  test::LogCapture logs;
  Running r = start(options_for(fake, timings));
  // Far more than the socket buffers of both ends hold.
  for (int i = 0; i < 400; ++i) r.audio.send(Chunk(32'000, 1));
  auto outcome = r.outcome();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), connection_failure());
  // The user sees "No connection"; the log has the cause, once.
  const auto err = logs.err();
  EXPECT_EQ(std::ranges::count_if(err, [](const std::string& l) { return l.find("Soniox live send failed: write timed out") != std::string::npos; }), 1);
}

TEST(RealtimeSession, ConnectionFailuresAreNoConnection) {
  struct Case {
    const char* name;
    std::string url;
    std::string logged;
  };
  // A port that was listening a moment ago and is closed now refuses connections.
  std::string closed_url;
  {
    RealtimeStt gone;
    closed_url = gone.url();
  }
  RealtimeStt plain;
  std::string tls_to_plain = plain.url();
  tls_to_plain.replace(0, 5, "wss://");
  const Case cases[] = {
      {"refused", closed_url, "[zerin] Soniox live TCP connect failed: "},
      {"unknown host", "wss://no-such-host.invalid/transcribe-websocket", "[zerin] Soniox live DNS failed: "},
      {"TLS to a plain server", tls_to_plain, "[zerin] Soniox live TLS/WS handshake failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = soniox::parse_endpoint(c.url);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
    soniox::Options o;
    o.endpoint = *endpoint;
    o.timings.handshake = 2s;
    test::LogCapture logs;
    Running r = start(o);
    auto outcome = r.outcome();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), connection_failure());
    EXPECT_TRUE(any_line(logs.err(), c.logged)) << c.logged;
    EXPECT_TRUE(r.session.done->load());
  }
}

}  // namespace
}  // namespace voxkite
