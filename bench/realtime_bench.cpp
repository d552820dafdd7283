// The realtime client's own cost, against the loopback websocket stand-in (plain ws,
// so TLS is not part of the figure):
//   BM_RealtimeStreamCost        bytes of audio streamed per CPU-second of the
//                                session loop (encoding, framing, sending, reading
//                                the server's token messages), run on this thread;
//   BM_EndOfAudioToTranscript    wall time from the end of the recording's audio
//                                stream to the session's transcript, with a server
//                                that answers the finalize at once.
#include "base/log.hpp"
#include "src/speech/soniox_rt.hpp"

#include "tests/fakes/realtime_stt.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace voxkite;

// The session's progress lines would drown the figures.
struct Quiet : log::Sink {
  void write(bool, std::string_view) override {}
} quiet;
const auto* previous_sink = log::set_sink(&quiet);
using Chunk = soniox::Chunk;

soniox::Options options_for(const test::RealtimeStt& server) {
  soniox::Options o;
  o.endpoint = *soniox::parse_endpoint(server.url());
  return o;
}

Chunk speech_like_chunk(std::size_t n, int seed) {
  Chunk c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::int16_t>(((i * 37 + seed * 11) % 2000) - 1000);
  return c;
}

// One session per iteration: `seconds` of audio in 120 ms chunks, queued before the
// session starts, then the end of audio.
void BM_RealtimeStreamCost(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  test::RealtimeScript script;
  script.words = {"one", " two", " three", " four", " five", " six", " seven", " eight"};
  script.bytes_per_word = 32'000;  // a token message per second of audio
  test::RealtimeStt server(script);
  const auto options = options_for(server);
  const std::size_t chunks = seconds * 16'000 / 1'920;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = channel::make_channel<Chunk>();
    for (std::size_t i = 0; i < chunks; ++i) tx.send(speech_like_chunk(1'920, static_cast<int>(i)));
    tx.reset();
    std::atomic<bool> cancel{false};
    soniox::LiveText text;
    state.ResumeTiming();
    auto outcome = soniox::run_soniox_session("rt-token", "stt-rt-v5", "en", rx, cancel, text, options);
    if (!outcome) {
      state.SkipWithError(outcome.error().message.c_str());
      break;
    }
    bytes += chunks * 1'920 * 2;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RealtimeStreamCost)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_EndOfAudioToTranscript(benchmark::State& state) {
  test::RealtimeStt server;
  const auto options = options_for(server);
  for (auto _ : state) {
    auto [tx, rx] = channel::make_channel<Chunk>();
    const auto before = server.connection_count();
    auto session = soniox::spawn_soniox_session("rt-token", "stt-rt-v5", "en", std::move(rx), options);
    for (int i = 0; i < 25; ++i) tx.send(speech_like_chunk(1'920, i));  // 3 s of audio
    while (server.connection_count() <= before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server.wait_audio(25 * 3'840)) {
      state.SkipWithError("audio did not arrive");
      break;
    }
    // Let the session settle into its idle turns (reading, waiting for audio).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    tx.reset();
    auto outcome = session.results.recv_for(std::chrono::seconds(10));
    const auto end = std::chrono::steady_clock::now();
    if (!outcome || !*outcome) {
      state.SkipWithError("no transcript");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_EndOfAudioToTranscript)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
