#include "src/audio/resampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VOXKITE_X86 1
#endif

namespace voxkite::audio {
namespace {

// Beyond this many phases the kernels would no longer fit a cache; such ratios (none
// a sound card offers) take the two-dot-product road.
constexpr std::uint64_t kMaxPhases = 1024;

double blackman_harris(double x) {  // x in [0, 1]
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double w = 2.0 * std::numbers::pi * x;
  return a0 - a1 * std::cos(w) + a2 * std::cos(2.0 * w) - a3 * std::cos(3.0 * w);
}

double sinc(double x) {
  if (std::abs(x) < 1e-12) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

#ifdef VOXKITE_X86
// The filter length is a multiple of 8: one AVX register per 8 taps, four
// accumulators so that consecutive fused multiply-adds do not wait on each other.
__attribute__((target("avx2,fma"))) float dot_avx2(const float* taps, const float* x, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(taps + i), _mm256_loadu_ps(x + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(taps + i + 8), _mm256_loadu_ps(x + i + 8), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(taps + i + 16), _mm256_loadu_ps(x + i + 16), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(taps + i + 24), _mm256_loadu_ps(x + i + 24), a3);
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(taps + i), _mm256_loadu_ps(x + i), a0);
  const __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  __m128 v = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 0x55));
  float sum = _mm_cvtss_f32(v);
  for (; i < n; ++i) sum += taps[i] * x[i];
  return sum;
}
#endif

}  // namespace

float resampler_dot_portable(const float* taps, const float* x, std::size_t n) {
  // Eight partial sums keep the loop free of a serial dependency chain, and the
  // compiler turns them into two SSE registers.
  float acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t k = 0; k < 8; ++k) acc[k] += taps[i + k] * x[i + k];
  float sum = 0;
  for (; i < n; ++i) sum += taps[i] * x[i];
  return sum + ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

SincResampler::DotFn resampler_dot_best() {
#ifdef VOXKITE_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &dot_avx2;
#endif
  return &resampler_dot_portable;
}

std::expected<SincResampler, std::string> SincResampler::create(const Params& params) {
  if (!std::isfinite(params.ratio) || params.ratio <= 0.0)
    return std::unexpected(fmt::format("invalid resample ratio {}", params.ratio));
  if (params.ratio > 256.0 || params.ratio < 1.0 / 256.0)
    return std::unexpected(fmt::format("resample ratio {} out of range", params.ratio));
  if (!(params.max_relative_ratio >= 1.0))
    return std::unexpected(fmt::format("invalid maximum relative ratio {}", params.max_relative_ratio));
  if (params.sinc_len < 8 || params.sinc_len % 8 != 0)
    return std::unexpected(fmt::format("sinc length {} is not a positive multiple of 8", params.sinc_len));
  if (!(params.cutoff > 0.0f && params.cutoff <= 1.0f))
    return std::unexpected(fmt::format("cutoff {} outside (0, 1]", params.cutoff));
  if (params.oversampling == 0) return std::unexpected(std::string("oversampling factor is 0"));
  if (params.chunk_frames < params.sinc_len)
    return std::unexpected(fmt::format("chunk size {} is shorter than the filter ({})", params.chunk_frames, params.sinc_len));
  return SincResampler(params);
}

SincResampler::SincResampler(const Params& params)
    : params_(params), step_(1.0 / params.ratio), dot_(resampler_dot_best()) {
  const std::size_t len = params_.sinc_len;
  const std::size_t over = params_.oversampling;
  const double fc = params_.cutoff * std::min(1.0, params_.ratio);
  const double half = static_cast<double>(len) / 2.0;
  table_.resize((over + 1) * len);
  std::vector<double> taps(len);
  for (std::size_t s = 0; s <= over; ++s) {
    const double frac = static_cast<double>(s) / static_cast<double>(over);
    double sum = 0;
    for (std::size_t k = 0; k < len; ++k) {
      // Tap k sits at input frame floor(centre) - (half - 1) + k; d is its distance
      // from the centre.
      const double d = frac + (half - 1.0) - static_cast<double>(k);
      const double w = blackman_harris((d + half) / static_cast<double>(len));
      taps[k] = fc * sinc(fc * d) * w * w;
      sum += taps[k];
    }
    // Unit gain at DC for every fractional offset.
    for (std::size_t k = 0; k < len; ++k) table_[s * len + k] = static_cast<float>(taps[k] / sum);
  }
  edge_.assign(2 * len, 0.0f);
  build_phases();
}

void SincResampler::build_phases() {
  // The smallest period P with P x step a whole number of input frames.
  for (std::uint64_t p = 1; p <= kMaxPhases; ++p) {
    const double frames = static_cast<double>(p) * step_;
    const double whole = std::round(frames);
    if (whole >= 1.0 && std::abs(frames - whole) < 1e-9 * std::max(1.0, frames)) {
      period_ = p;
      num_ = static_cast<std::uint64_t>(whole);
      break;
    }
  }
  if (period_ == 0) return;
  const std::size_t len = params_.sinc_len;
  const std::uint64_t over = params_.oversampling;
  phases_.resize(period_ * len);
  for (std::uint64_t r = 0; r < period_; ++r) {
    // Phase r: the fractional position r / P, between table points s and s + 1.
    const std::uint64_t scaled = r * over;
    const std::size_t s = static_cast<std::size_t>(scaled / period_);
    const double w = static_cast<double>(scaled % period_) / static_cast<double>(period_);
    const float* lo = &table_[s * len];
    const float* hi = &table_[(s + 1) * len];
    for (std::size_t k = 0; k < len; ++k)
      phases_[r * len + k] = static_cast<float>(lo[k] + (static_cast<double>(hi[k]) - lo[k]) * w);
  }
}

std::size_t SincResampler::max_output_frames() const {
  return static_cast<std::size_t>(std::ceil(static_cast<double>(params_.chunk_frames) * params_.ratio)) + 1;
}

const float* SincResampler::window(std::span<const float> input, long long start) const {
  const auto consumed = static_cast<long long>(consumed_);
  if (start >= consumed) return input.data() + (start - consumed);
  // edge_[0] holds frame consumed_ - len (silence before the stream began); a window
  // that starts before the chunk ends within its first len frames.
  return edge_.data() + (start + static_cast<long long>(params_.sinc_len) - consumed);
}

// The table road: two sub-filter dot products around the fractional position,
// interpolated. Also taken where the exact phase would need a frame past the chunk.
float SincResampler::table_output(std::span<const float> input, unsigned long long n) const {
  const std::size_t len = params_.sinc_len;
  const double half = static_cast<double>(len) / 2.0;
  const double over = static_cast<double>(params_.oversampling);
  const double centre = static_cast<double>(n) * step_ - half;
  const double base = std::floor(centre);
  const double frac_pos = (centre - base) * over;
  const double sub = std::floor(frac_pos);
  const float w = static_cast<float>(frac_pos - sub);
  const std::size_t s = static_cast<std::size_t>(sub);
  // The first tap sits at floor(centre) - (half - 1).
  const float* x = window(input, static_cast<long long>(base) - static_cast<long long>(half - 1.0));
  const float lo = dot_(&table_[s * len], x, len);
  const float hi = dot_(&table_[(s + 1) * len], x, len);
  return lo + (hi - lo) * w;
}

std::expected<void, std::string> SincResampler::process(std::span<const float> input, std::vector<float>& output) {
  const std::size_t len = params_.sinc_len;
  const std::size_t chunk = params_.chunk_frames;
  if (input.size() != chunk)
    return std::unexpected(fmt::format("expected {} input frames, got {}", chunk, input.size()));

  // edge_ already holds the previous chunk's last len frames; add this chunk's first len,
  // so that windows straddling the boundary read one contiguous run.
  std::copy_n(input.begin(), len, edge_.begin() + static_cast<std::ptrdiff_t>(len));

  // Which outputs fall in this chunk is decided by the same floating-point test as
  // always (time < end of chunk), so that counts never drift by one.
  const double chunk_end = static_cast<double>(consumed_ + chunk);
  unsigned long long end = static_cast<unsigned long long>(std::max(0.0, std::floor(chunk_end / step_)));
  while (end > next_out_ && static_cast<double>(end - 1) * step_ >= chunk_end) --end;
  while (static_cast<double>(end) * step_ < chunk_end) ++end;

  const std::size_t before = output.size();
  output.resize(before + (end > next_out_ ? end - next_out_ : 0));
  float* out = output.data() + before;
  if (period_ != 0) {
    const unsigned long long limit = consumed_ + chunk;  // first frame not yet present
    std::uint64_t pos = next_out_ * num_ / period_;
    std::uint64_t rem = next_out_ * num_ % period_;
    for (unsigned long long n = next_out_; n < end; ++n) {
      // Exact position n x num / P = pos + rem / P; the newest tap is frame pos. Where
      // rounding put an output in this chunk that exactly needs the next one's first
      // frame, the table road computes it as the floating-point position says.
      if (pos >= limit)
        *out++ = table_output(input, n);
      else
        *out++ = dot_(&phases_[rem * len], window(input, static_cast<long long>(pos) + 1 - static_cast<long long>(len)), len);
      rem += num_;
      pos += rem / period_;
      rem %= period_;
    }
  } else {
    for (unsigned long long n = next_out_; n < end; ++n) *out++ = table_output(input, n);
  }
  next_out_ = end;
  consumed_ += chunk;
  std::copy(input.end() - static_cast<std::ptrdiff_t>(len), input.end(), edge_.begin());
  return {};
}

}  // namespace voxkite::audio
