// 48 kHz to 16 kHz: our windowed-sinc converter against libsoxr on the same 60 s of
// audio, in the same run. Items are input frames; compare the items_per_second.
#include "src/resampler.hpp"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

const std::vector<float>& minute_of_audio() {
  static const std::vector<float> audio = [] {
    std::vector<float> v(48'000 * 60);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * float(i) / 48'000.0f) + noise(rng);
    return v;
  }();
  return audio;
}

void BM_SincResampler_48k_to_16k(benchmark::State& state) {
  const auto& in = minute_of_audio();
  std::vector<float> out;
  out.reserve(in.size() / 3 + 2048);
  for (auto _ : state) {
    auto r = *voxkite::audio::SincResampler::create({.ratio = 1.0 / 3.0});
    out.clear();
    for (std::size_t at = 0; at + 1024 <= in.size(); at += 1024)
      (void)r.process(std::span(in.data() + at, 1024), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_SincResampler_48k_to_16k)->Unit(benchmark::kMillisecond);

void soxr_run(benchmark::State& state, unsigned long quality) {
  const auto& in = minute_of_audio();
  std::vector<float> out(in.size() / 3 + 4096);
  for (auto _ : state) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
    soxr_t soxr = soxr_create(48'000, 16'000, 1, &error, &io, &q, nullptr);
    std::size_t produced_total = 0;
    // Same chunking as our converter: 1,024 frames per call.
    for (std::size_t at = 0; at + 1024 <= in.size(); at += 1024) {
      std::size_t used = 0, produced = 0;
      soxr_process(soxr, in.data() + at, 1024, &used, out.data() + produced_total, out.size() - produced_total,
                   &produced);
      produced_total += produced;
    }
    soxr_delete(soxr);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(produced_total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Soxr_HQ_48k_to_16k(benchmark::State& state) { soxr_run(state, SOXR_HQ); }
void BM_Soxr_VHQ_48k_to_16k(benchmark::State& state) { soxr_run(state, SOXR_VHQ); }
BENCHMARK(BM_Soxr_HQ_48k_to_16k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr_VHQ_48k_to_16k)->Unit(benchmark::kMillisecond);

}  // namespace
