// The windowed-sinc converter: output counts per fixed input chunk, delay, and
// quality (frequency and amplitude kept in the pass band, attenuation above it).
#include "src/audio/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using voxkite::audio::SincResampler;

namespace {

SincResampler make(double ratio) {
  auto r = SincResampler::create({.ratio = ratio});
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return std::move(*r);
}

std::vector<float> run(SincResampler& r, const std::vector<float>& input) {
  std::vector<float> out;
  for (std::size_t at = 0; at + 1024 <= input.size(); at += 1024) {
    auto done = r.process(std::span(input.data() + at, 1024), out);
    EXPECT_TRUE(done);
  }
  return out;
}

std::vector<float> sine(double freq, double rate, std::size_t n, double amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return v;
}

// Amplitude of the component at `freq` (least-squares fit of sine and cosine).
double amplitude_at(const std::vector<float>& x, std::size_t from, std::size_t to, double freq, double rate) {
  double s = 0, c = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    s += x[i] * std::sin(w);
    c += x[i] * std::cos(w);
  }
  const double n = static_cast<double>(to - from);
  return 2.0 * std::hypot(s, c) / n;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(to - from));
}

}  // namespace

TEST(SincResampler, EachChunkYieldsTheOutputsWhoseTimeFallsInIt) {
  struct Case {
    double rate;
    std::vector<std::size_t> per_chunk;  // output frames of the first calls
  };
  // 48 kHz: outputs at input times 0, 3, 6, ...: 342 in the first chunk, then 341, 341.
  // 44.1 kHz: one output every 2.75625 input frames.
  for (const auto& c : std::vector<Case>{{48'000, {342, 341, 341, 342}}, {44'100, {372, 372, 371, 372}},
                                         {16'000, {1024, 1024}}, {8'000, {2048, 2048}}}) {
    auto r = make(16'000.0 / c.rate);
    std::vector<float> input(1024, 0.0f);
    for (std::size_t i = 0; i < c.per_chunk.size(); ++i) {
      std::vector<float> out;
      ASSERT_TRUE(r.process(input, out));
      EXPECT_EQ(out.size(), c.per_chunk[i]) << c.rate << " call " << i;
      EXPECT_LE(out.size(), r.max_output_frames());
    }
  }
}

TEST(SincResampler, OutputLagsHalfTheFilterAndKeepsUnitGain) {
  // An impulse at input frame 300 comes out centred at input time 300 + 32, that is
  // output 332 / 3; a constant comes out at the same level.
  auto r = make(1.0 / 3.0);
  std::vector<float> impulse(2048, 0.0f);
  impulse[300] = 1.0f;
  auto out = run(r, impulse);
  const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
  EXPECT_NEAR(static_cast<double>(peak), 332.0 / 3.0, 1.0);

  auto flat = make(16'000.0 / 44'100.0);
  auto level = run(flat, std::vector<float>(4096, 0.25f));
  for (std::size_t i = 40; i < level.size(); ++i) EXPECT_NEAR(level[i], 0.25f, 1e-4f) << i;
}

TEST(SincResampler, PassBandSineKeepsItsFrequencyAndAmplitude) {
  // Flat within 0.5 % up to 4 kHz; 6 kHz, in the filter's transition, within 1 dB.
  struct Case {
    double freq;
    double tolerance;  // relative
  };
  for (double rate : {48'000.0, 44'100.0}) {
    for (const auto& c : std::vector<Case>{{440, 0.005}, {1'000, 0.005}, {3'000, 0.005}, {4'000, 0.005}, {6'000, 0.11}}) {
      auto r = make(16'000.0 / rate);
      const auto in = sine(c.freq, rate, static_cast<std::size_t>(rate) * 2, 0.5);
      const auto out = run(r, in);
      const std::size_t from = 1'000, to = out.size() - 1'000;
      // The energy sits at the input frequency (nothing beside it), at the input amplitude.
      const double a = amplitude_at(out, from, to, c.freq, 16'000.0);
      EXPECT_NEAR(a, 0.5, 0.5 * c.tolerance) << rate << " " << c.freq;
      EXPECT_NEAR(rms(out, from, to), a / std::sqrt(2.0), 0.5 * 0.002) << rate << " " << c.freq;
      EXPECT_LT(amplitude_at(out, from, to, c.freq + 20.0, 16'000.0), 0.005) << rate << " " << c.freq;
    }
  }
}

TEST(SincResampler, EnergyAboveTheOutputNyquistIsAttenuated) {
  // 48 kHz to 16 kHz: tones above 8 kHz would fold back into the band. The filter
  // is at half amplitude (-6 dB) at the cutoff, 7.6 kHz; 9.5 kHz comes out at least
  // 25 dB down, 11 kHz 55 dB, and everything from 12 kHz up at least 90 dB.
  struct Case {
    double freq;
    double min_db;
  };
  for (const auto& c : std::vector<Case>{{7'600, 5.5}, {9'500, 25}, {11'000, 55}, {12'000, 90}, {14'000, 90},
                                         {20'000, 90}, {23'000, 90}}) {
    auto r = make(1.0 / 3.0);
    const auto in = sine(c.freq, 48'000, 96'000, 0.5);
    const auto out = run(r, in);
    const double in_rms = 0.5 / std::sqrt(2.0);
    const double db = 20.0 * std::log10(in_rms / std::max(rms(out, 1'000, out.size() - 1'000), 1e-12));
    EXPECT_GE(db, c.min_db) << c.freq << " Hz: " << db << " dB";
  }
}

TEST(SincResampler, RejectsWhatItCannotConvert) {
  EXPECT_FALSE(SincResampler::create({.ratio = std::numeric_limits<double>::infinity()}));
  EXPECT_FALSE(SincResampler::create({.ratio = 0.0}));
  EXPECT_FALSE(SincResampler::create({.ratio = -1.0}));
  EXPECT_FALSE(SincResampler::create({.ratio = std::nan("")}));
  auto r = make(1.0 / 3.0);
  std::vector<float> out;
  auto wrong = r.process(std::vector<float>(1000, 0.0f), out);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "expected 1024 input frames, got 1000");
  EXPECT_TRUE(out.empty());
}

namespace {

// The straightforward form of the converter: a copy of each chunk behind its history
// and two table dot products per output. The product's phase kernels and vector dot
// products must give the same outputs.
class ReferenceResampler {
 public:
  explicit ReferenceResampler(double ratio) : step_(1.0 / ratio) {
    const double fc = 0.95 * std::min(1.0, ratio);
    const double half = kLen / 2.0;
    table_.resize((kOver + 1) * kLen);
    for (std::size_t s = 0; s <= kOver; ++s) {
      const double frac = static_cast<double>(s) / kOver;
      std::vector<double> taps(kLen);
      double sum = 0;
      for (std::size_t k = 0; k < kLen; ++k) {
        const double d = frac + (half - 1.0) - static_cast<double>(k);
        const double x = (d + half) / kLen;
        const double w = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * x) +
                         0.14128 * std::cos(4 * std::numbers::pi * x) - 0.01168 * std::cos(6 * std::numbers::pi * x);
        const double arg = fc * d;
        const double sinc = std::abs(arg) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
        taps[k] = fc * sinc * w * w;
        sum += taps[k];
      }
      for (std::size_t k = 0; k < kLen; ++k) table_[s * kLen + k] = static_cast<float>(taps[k] / sum);
    }
    work_.assign(kLen + 1024, 0.0f);
  }

  void process(std::span<const float> input, std::vector<float>& output) {
    std::copy(work_.end() - kLen, work_.end(), work_.begin());
    std::copy(input.begin(), input.end(), work_.begin() + kLen);
    const double half = kLen / 2.0;
    const double chunk_end = static_cast<double>(consumed_ + 1024);
    const double origin = static_cast<double>(consumed_) - kLen;
    for (;;) {
      const double time = static_cast<double>(next_out_) * step_;
      if (time >= chunk_end) break;
      const double centre = time - half;
      const double base = std::floor(centre);
      const double frac_pos = (centre - base) * kOver;
      const double sub = std::floor(frac_pos);
      const float w = static_cast<float>(frac_pos - sub);
      const auto s = static_cast<std::size_t>(sub);
      const float* x = work_.data() + static_cast<std::size_t>(base - (half - 1.0) - origin);
      float lo = 0, hi = 0;
      for (std::size_t k = 0; k < kLen; ++k) {
        lo += table_[s * kLen + k] * x[k];
        hi += table_[(s + 1) * kLen + k] * x[k];
      }
      output.push_back(lo + (hi - lo) * w);
      ++next_out_;
    }
    consumed_ += 1024;
  }

 private:
  static constexpr std::size_t kLen = 64;
  static constexpr std::size_t kOver = 128;
  double step_;
  std::vector<float> table_;
  std::vector<float> work_;
  unsigned long long consumed_ = 0;
  unsigned long long next_out_ = 0;
};

}  // namespace

TEST(SincResampler, MatchesTheStraightforwardFormAtEveryRateItMeets) {
  struct Case {
    double rate;
    bool phase_kernels;
  };
  const Case cases[] = {{48'000, true},  {44'100, true}, {32'000, true},     {22'050, true},
                        {8'000, true},   {37'800, true}, {96'000, true},     {11'025, true},
                        {16'000, true},  {44'101, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const double ratio = 16'000.0 / c.rate;
    auto fast = make(ratio);
    EXPECT_EQ(fast.uses_phase_kernels(), c.phase_kernels);
    ReferenceResampler reference(ratio);
    // Ten seconds of a chirp with noise, so that every phase and the chunk edges are hit.
    const auto frames = static_cast<std::size_t>(c.rate * 10) / 1024 * 1024;
    std::vector<float> input(frames);
    unsigned seed = 7;
    for (std::size_t i = 0; i < frames; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double t = static_cast<double>(i) / c.rate;
      input[i] = static_cast<float>(0.6 * std::sin(2 * std::numbers::pi * (50 + 300 * t) * t) +
                                    0.2 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
    }
    std::vector<float> got, want;
    for (std::size_t at = 0; at < frames; at += 1024) {
      const std::size_t got_before = got.size(), want_before = want.size();
      ASSERT_TRUE(fast.process(std::span(input.data() + at, 1024), got));
      reference.process(std::span(input.data() + at, 1024), want);
      ASSERT_EQ(got.size() - got_before, want.size() - want_before) << "chunk at " << at;
    }
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::abs(got[i] - want[i])));
    EXPECT_LT(worst, 1e-6);
  }
}

TEST(SincResampler, VectorDotProductAgreesWithThePortableOne) {
  std::vector<float> taps(64), x(64);
  for (std::size_t i = 0; i < 64; ++i) {
    taps[i] = std::sin(0.3f * static_cast<float>(i));
    x[i] = std::cos(0.17f * static_cast<float>(i));
  }
  const float best = voxkite::audio::resampler_dot_best()(taps.data(), x.data(), 64);
  EXPECT_NEAR(best, voxkite::audio::resampler_dot_portable(taps.data(), x.data(), 64), 1e-5);
}
