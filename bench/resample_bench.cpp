// Our windowed-sinc converter against libsoxr (its quick "LQ" level and "HQ") on the
// same 60 s of audio at 48 and 44.1 kHz, in the same run. Items are input frames;
// compare the times. BM_Response prints each converter's measured gain (dB) at a few
// frequencies, so that the speed comparison is read beside what each filter does.
#include "src/audio/resampler.hpp"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <vector>

namespace {

const std::vector<float>& minute_of_audio(int rate) {
  static std::map<int, std::vector<float>> cache;
  auto& audio = cache[rate];
  if (audio.empty()) {
    audio.resize(static_cast<std::size_t>(rate) * 60 / 1024 * 1024);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < audio.size(); ++i)
      audio[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * float(i) / float(rate)) + noise(rng);
  }
  return audio;
}

std::vector<float> run_ours(const std::vector<float>& in, int rate) {
  auto r = *voxkite::audio::SincResampler::create({.ratio = 16'000.0 / rate});
  std::vector<float> out;
  out.reserve(in.size() * 16'000 / rate + 2048);
  for (std::size_t at = 0; at + 1024 <= in.size(); at += 1024) (void)r.process(std::span(in.data() + at, 1024), out);
  return out;
}

std::vector<float> run_soxr(const std::vector<float>& in, int rate, unsigned long quality) {
  std::vector<float> out(in.size() * 16'000 / rate + 4096);
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
  soxr_t soxr = soxr_create(rate, 16'000, 1, &error, &io, &q, nullptr);
  std::size_t total = 0;
  // Same chunking as our converter: 1,024 frames per call.
  for (std::size_t at = 0; at + 1024 <= in.size(); at += 1024) {
    std::size_t used = 0, produced = 0;
    soxr_process(soxr, in.data() + at, 1024, &used, out.data() + total, out.size() - total, &produced);
    total += produced;
  }
  soxr_delete(soxr);
  out.resize(total);
  return out;
}

void BM_Ours(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto& in = minute_of_audio(rate);
  for (auto _ : state) benchmark::DoNotOptimize(run_ours(in, rate).data());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_SoxrLQ(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto& in = minute_of_audio(rate);
  for (auto _ : state) benchmark::DoNotOptimize(run_soxr(in, rate, SOXR_LQ).data());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_SoxrHQ(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto& in = minute_of_audio(rate);
  for (auto _ : state) benchmark::DoNotOptimize(run_soxr(in, rate, SOXR_HQ).data());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_Ours)->Arg(48'000)->Arg(44'100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxrLQ)->Arg(48'000)->Arg(44'100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxrHQ)->Arg(48'000)->Arg(44'100)->Unit(benchmark::kMillisecond);

// Gain in dB of a sine at `freq` Hz through each converter from 48 kHz, measured on
// the steady part of the output.
double gain_db(const std::vector<float>& out, double freq) {
  const std::size_t from = out.size() / 4, to = out.size() * 3 / 4;
  double s = 0, c = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / 16'000.0;
    s += out[i] * std::sin(w);
    c += out[i] * std::cos(w);
  }
  const double amplitude = 2.0 * std::hypot(s, c) / static_cast<double>(to - from);
  return 20.0 * std::log10(std::max(amplitude / 0.5, 1e-12));
}

void BM_Response(benchmark::State& state) {
  const double freqs[] = {1'000, 4'000, 7'000, 7'500, 7'900, 9'000, 12'000};
  for (auto _ : state) {
    for (double f : freqs) {
      std::vector<float> in(48'000 * 2 / 1024 * 1024);
      for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / 48'000.0));
      const auto key = std::to_string(static_cast<int>(f));
      state.counters["ours_" + key] = gain_db(run_ours(in, 48'000), f);
      state.counters["lq_" + key] = gain_db(run_soxr(in, 48'000, SOXR_LQ), f);
      state.counters["hq_" + key] = gain_db(run_soxr(in, 48'000, SOXR_HQ), f);
    }
  }
}
BENCHMARK(BM_Response)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
