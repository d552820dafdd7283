// The program's own share of the wait after the key is released: from the stop of a
// recording to the moment the text is handed to insertion, with a microphone that
// hands back its clip at once and speech services that answer at once. Covers the
// stop's clip checks, the job claim, the begin-preview and transcription threads,
// clip preparation and the WAV image (batch road), the history write and the
// session's bookkeeping. Prints the timing summary of the last dictation.
#include "base/log.hpp"
#include "src/dictation/preview.hpp"
#include "src/dictation/recording.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <numbers>
#include <random>

namespace {

using namespace voxkite;

// Keeps the summary lines of the latest dictation, drops every other line.
struct SummarySink : log::Sink {
  std::mutex mutex;
  std::vector<std::string> summary;
  bool in_summary = false;
  void write(bool, std::string_view line) override {
    std::lock_guard lock(mutex);
    if (line == "[voxkite] --- this dictation ---") {
      summary.clear();
      in_summary = true;
    }
    if (in_summary) summary.emplace_back(line);
    if (line == "[voxkite] ---") in_summary = false;
  }
};

// Three seconds of a voiced tone between short silences, with a little noise.
audio::CapturedAudio spoken_clip() {
  audio::CapturedAudio c;
  c.samples.resize(16'000 * 4);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 40.0);
  for (std::size_t i = 0; i < c.samples.size(); ++i) {
    bool speaking = i > 8'000 && i < c.samples.size() - 8'000;
    double voice = speaking ? 4'000.0 * std::sin(2.0 * std::numbers::pi * 190.0 * double(i) / 16'000.0) : 0.0;
    c.samples[i] = static_cast<std::int16_t>(std::clamp(voice + noise(rng), -32768.0, 32767.0));
  }
  return c;
}

class InstantMicrophone final : public recording::Microphone {
 public:
  std::expected<audio::CaptureHandle, audio::CaptureError> start_capture(std::optional<std::string>,
                                                                         audio::LiveSender) override {
    return audio::CaptureHandle(channel::make_channel<audio::CaptureCommand>().first);
  }
  audio::CapturedAudio stop_capture(audio::CaptureHandle) override { return clip; }
  void cancel_capture(audio::CaptureHandle) override {}
  audio::CapturedAudio clip = spoken_clip();
};

struct Bench {
  ConfigState config{ZerinConfig{}, std::nullopt};
  history::HistoryState history;
  std::filesystem::path dir;
  recording::RecordingApp app;
  std::atomic<std::uint64_t> epoch{0};
  std::mutex mutex;
  std::condition_variable handed;
  bool inserted = false;

  explicit Bench(bool live) {
    char templ[] = "/tmp/voxkite-bench-XXXXXX";
    dir = ::mkdtemp(templ);
    app.preview.session = std::make_shared<preview::PreviewSessionState>();
    app.preview.config = &config;
    app.preview.history = &history;
    app.preview.history_path = history::fixed_history_path(dir / "history.json");
    app.state = std::make_shared<recording::RecordingState>();
    app.capture = std::make_shared<recording::CaptureSlot>();
    app.epoch = &epoch;
    app.microphone = std::make_shared<InstantMicrophone>();
    auto answer = [](std::string route) {
      api::DictateOutcome o;
      o.transcript_native = "hello world";
      o.polished_english = "Hello world.";
      o.route = std::move(route);
      o.request_id = "req_bench";
      o.stt_ms = 0;
      o.polish_ms = 0;
      return o;
    };
    if (live)
      app.preview.speech.take_live_stt_result = [](const stt::JobScope&) {
        return preview::LiveOutcome(preview::LiveSttResult{"hello world", "stt-rt-v5"});
      };
    app.preview.speech.transcribe_clip = [answer](const preview::WavBytes&, const Profile&, const stt::JobScope&) {
      return preview::DictateResult(answer("proxy"));
    };
    app.preview.speech.complete_live_dictation = [answer](const Profile&, const std::string&, std::uint32_t, double,
                                                          const std::string&, std::uint64_t, bool) {
      return preview::DictateResult(answer("soniox_rt"));
    };
    app.preview.insertion.start_paste_warmup = [] {
      auto [tx, rx] = channel::make_channel<insertion::Warmed>();
      tx.send(insertion::Warmed{});
      return std::move(rx);
    };
    app.preview.insertion.apply_result = [this](const std::string&, std::optional<preview::PasteWarmup>,
                                                std::optional<std::string>) {
      {
        std::lock_guard lock(mutex);
        inserted = true;
      }
      handed.notify_all();
      if (preview::finish_job(app.preview)) {
        preview::log_dictation_summary(app.preview);
        preview::close_preview(app.preview);
      }
    };
  }
  ~Bench() { std::filesystem::remove_all(dir); }

  // One stop of a running recording, until the text reached insertion.
  void dictate() {
    {
      std::lock_guard lock(app.state->mutex);
      app.state->recording = true;
      app.state->request_id = "cli_bench";
    }
    {
      std::lock_guard lock(app.capture->mutex);
      app.capture->handle = audio::CaptureHandle(channel::make_channel<audio::CaptureCommand>().first);
    }
    recording::stop_recording(app);
    std::unique_lock lock(mutex);
    handed.wait(lock, [&] { return inserted; });
    inserted = false;
  }
};

SummarySink& sink() {
  static SummarySink s;
  return s;
}

void BM_ReleaseToInsertion(benchmark::State& state, bool live) {
  log::set_sink(&sink());
  Bench bench(live);
  for (auto _ : state) bench.dictate();
  // Let the last job finish its summary before the rig goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  state.SetLabel(live ? "live road" : "batch road");
  std::lock_guard lock(sink().mutex);
  std::cerr << "summary of the last " << (live ? "live" : "batch") << " dictation:\n";
  for (const auto& l : sink().summary) std::cerr << "  " << l << "\n";
}

BENCHMARK_CAPTURE(BM_ReleaseToInsertion, batch, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReleaseToInsertion, live, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
