// The whole clip chain on a 10-minute 16 kHz clip: noise removal, silence trim and
// the WAV image through the temporary file. Reports the time per run and the
// process's peak resident memory. For reference, the same clip through sox
// (up to 48 kHz, back to 16 kHz, silence trimmed at both ends), in the same run.
#include "src/audio/audio.hpp"
#include "base/log.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>

namespace {

struct Quiet : voxkite::log::Sink {
  void write(bool, std::string_view) override {}
};

const voxkite::audio::CapturedAudio& ten_minutes() {
  static const voxkite::audio::CapturedAudio clip = [] {
    voxkite::audio::CapturedAudio c;
    c.samples.resize(16'000 * 600);
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(0.0, 300.0);
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      const bool speaking = (i / 16'000) % 3 != 0 && i > 16'000 && i < c.samples.size() - 16'000;
      const double voice = speaking ? 5'000.0 * std::sin(2.0 * std::numbers::pi * 180.0 * double(i) / 16'000.0) : 0.0;
      c.samples[i] = static_cast<std::int16_t>(std::clamp(voice + noise(rng), -32768.0, 32767.0));
    }
    return c;
  }();
  return clip;
}

// FNV-1a of the WAV image, printed so that two builds can be compared for identical output.
double fnv1a(const std::optional<std::vector<unsigned char>>& bytes) {
  std::uint32_t h = 2166136261u;
  if (bytes)
    for (unsigned char b : *bytes) h = (h ^ b) * 16777619u;
  return static_cast<double>(h);
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Peak memory growth over the process's peak before the run, against the clip's PCM.
void report(benchmark::State& state, double rss_before, double hash) {
  const double pcm_mib = static_cast<double>(ten_minutes().samples.size() * 2) / (1024.0 * 1024.0);
  state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
  state.counters["growth_per_pcm"] = (peak_rss_mib() - rss_before) / pcm_mib;
  state.counters["wav_fnv"] = hash;
}

void BM_ClipChain_10min(benchmark::State& state) {
  Quiet quiet;
  auto* previous = voxkite::log::set_sink(&quiet);
  const auto& clip = ten_minutes();
  const double rss_before = peak_rss_mib();
  double hash = 0;
  for (auto _ : state) {
    auto prepared = voxkite::audio::prepare_clip(clip, true);
    auto wav = voxkite::audio::clip_to_wav_bytes(prepared);
    hash = fnv1a(wav);
    benchmark::DoNotOptimize(wav);
  }
  voxkite::log::set_sink(previous);
  report(state, rss_before, hash);
}
BENCHMARK(BM_ClipChain_10min)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ClipChain_10min_NoDenoise(benchmark::State& state) {
  Quiet quiet;
  auto* previous = voxkite::log::set_sink(&quiet);
  const auto& clip = ten_minutes();
  const double rss_before = peak_rss_mib();
  double hash = 0;
  for (auto _ : state) {
    auto prepared = voxkite::audio::prepare_clip(clip, false);
    auto wav = voxkite::audio::clip_to_wav_bytes(prepared);
    hash = fnv1a(wav);
    benchmark::DoNotOptimize(wav);
  }
  voxkite::log::set_sink(previous);
  report(state, rss_before, hash);
}
BENCHMARK(BM_ClipChain_10min_NoDenoise)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sox_10min_Reference(benchmark::State& state) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) {
    state.SkipWithError("sox is not installed");
    return;
  }
  Quiet quiet;
  auto* previous = voxkite::log::set_sink(&quiet);
  auto wav = voxkite::audio::clip_to_wav_bytes(ten_minutes());
  voxkite::log::set_sink(previous);
  const auto dir = std::filesystem::temp_directory_path();
  const auto in = dir / "voxkite-bench-in.wav";
  const auto out = dir / "voxkite-bench-out.wav";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(wav->data()), std::streamsize(wav->size()));
  const std::string command = "sox -q '" + in.string() + "' '" + out.string() +
                              "' rate 48000 rate 16000 silence 1 0.001 0.6% reverse silence 1 0.001 0.6% reverse";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sox failed");
  }
  std::filesystem::remove(in);
  std::filesystem::remove(out);
}
BENCHMARK(BM_Sox_10min_Reference)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
