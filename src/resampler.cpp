/*
 * Converts a mono stream from one sample rate to another by filtering it with a windowed sinc.
 * create checks the parameters, and the constructor tabulates the filter at evenly spaced
 * fractional offsets. process takes one fixed-size chunk at a time, keeps the last `len` frames as
 * history, and blends two neighbouring table rows for each output frame. The counters consumed_
 * and next_out_ carry the position across calls, so chunks must arrive in stream order.
 */
#include "src/resampler.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

namespace voxkite::audio {
namespace {

// Close to 0 at both ends (0.00006) and 1 at x = 0.5.
double blackman_harris(double x) {  // x in [0, 1]
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double w = 2.0 * std::numbers::pi * x;
  return a0 - a1 * std::cos(w) + a2 * std::cos(2.0 * w) - a3 * std::cos(3.0 * w);
}

double sinc(double x) {
  // Avoids 0/0 at the centre, where the limit is 1.
  if (std::abs(x) < 1e-12) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

float dot(const float* taps, const float* x, std::size_t n) {
  // Eight partial sums keep the loop free of a serial dependency chain.
  float acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t k = 0; k < 8; ++k) acc[k] += taps[i + k] * x[i + k];
  float sum = 0;
  // Handles a remainder below eight; create admits just multiples of 8 as the sinc length, so the
  // filter leaves none.
  for (; i < n; ++i) sum += taps[i] * x[i];
  return sum + ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

}  // namespace

std::expected<SincResampler, std::string> SincResampler::create(const Params& params) {
  if (!std::isfinite(params.ratio) || params.ratio <= 0.0)
    return std::unexpected(fmt::format("invalid resample ratio {}", params.ratio));
  if (params.ratio > 256.0 || params.ratio < 1.0 / 256.0)
    return std::unexpected(fmt::format("resample ratio {} out of range", params.ratio));
  // Written as a negated comparison so that NaN is rejected as well.
  if (!(params.max_relative_ratio >= 1.0))
    return std::unexpected(fmt::format("invalid maximum relative ratio {}", params.max_relative_ratio));
  if (params.sinc_len < 8 || params.sinc_len % 8 != 0)
    return std::unexpected(fmt::format("sinc length {} is not a positive multiple of 8", params.sinc_len));
  if (!(params.cutoff > 0.0f && params.cutoff <= 1.0f))
    return std::unexpected(fmt::format("cutoff {} outside (0, 1]", params.cutoff));
  if (params.oversampling == 0) return std::unexpected(std::string("oversampling factor is 0"));
  if (params.chunk_frames == 0) return std::unexpected(std::string("chunk size is 0"));
  return SincResampler(params);
}

SincResampler::SincResampler(const Params& params) : params_(params), step_(1.0 / params.ratio) {
  const std::size_t len = params_.sinc_len;
  const std::size_t over = params_.oversampling;
  // When the rate goes down, the cutoff shrinks with it to hold back aliasing: cutoff 0.9 at ratio
  // 0.5 gives 0.45.
  const double fc = params_.cutoff * std::min(1.0, params_.ratio);
  const double half = static_cast<double>(len) / 2.0;
  // The extra row, for offset 1, lets process read row s + 1 when s is the last step.
  table_.resize((over + 1) * len);
  for (std::size_t s = 0; s <= over; ++s) {
    const double frac = static_cast<double>(s) / static_cast<double>(over);
    double sum = 0;
    std::vector<double> taps(len);
    for (std::size_t k = 0; k < len; ++k) {
      // Tap k sits at input frame floor(centre) - (half - 1) + k; d is its distance
      // from the centre.
      const double d = frac + (half - 1.0) - static_cast<double>(k);
      // Maps the distance into [0, 1]: with len 8 and frac 0.25, tap 0 has d = 3.25 and lands at
      // 7.25/8, tap 7 has d = -3.75 and lands at 0.25/8.
      const double w = blackman_harris((d + half) / static_cast<double>(len));
      taps[k] = fc * sinc(fc * d) * w * w;
      sum += taps[k];
    }
    // Unit gain at DC for every fractional offset.
    for (std::size_t k = 0; k < len; ++k) table_[s * len + k] = static_cast<float>(taps[k] / sum);
  }
  // The zeros act as silence before the first chunk.
  work_.assign(len + params_.chunk_frames, 0.0f);
}

std::size_t SincResampler::max_output_frames() const {
  return static_cast<std::size_t>(std::ceil(static_cast<double>(params_.chunk_frames) * params_.ratio)) + 1;
}

std::expected<void, std::string> SincResampler::process(std::span<const float> input, std::vector<float>& output) {
  const std::size_t len = params_.sinc_len;
  const std::size_t chunk = params_.chunk_frames;
  // Checked before any state changes, so a rejected call leaves the stream position intact.
  if (input.size() != chunk)
    return std::unexpected(fmt::format("expected {} input frames, got {}", chunk, input.size()));

  // Slide the last `len` frames to the front as history, then the new chunk.
  std::copy(work_.end() - static_cast<std::ptrdiff_t>(len), work_.end(), work_.begin());
  std::copy(input.begin(), input.end(), work_.begin() + static_cast<std::ptrdiff_t>(len));

  const double half = static_cast<double>(len) / 2.0;
  const double over = static_cast<double>(params_.oversampling);
  const double chunk_end = static_cast<double>(consumed_ + chunk);
  // work_[0] holds input frame consumed_ - len.
  const double origin = static_cast<double>(consumed_) - static_cast<double>(len);
  output.reserve(output.size() + max_output_frames());
  for (;;) {
    // Computed from the frame count instead of a running sum, so rounding errors do not build up.
    const double time = static_cast<double>(next_out_) * step_;
    if (time >= chunk_end) break;
    // Output lags by half the filter length, so the last tap never needs a frame beyond this
    // chunk.
    const double centre = time - half;
    const double base = std::floor(centre);
    const double frac_pos = (centre - base) * over;
    const double sub = std::floor(frac_pos);
    const float w = static_cast<float>(frac_pos - sub);
    const std::size_t s = static_cast<std::size_t>(sub);
    // With len 8, the first output has base -4 and origin -8, so first is -4 - 3 + 8 = 1 and the
    // taps end at work_[8], input frame 0.
    const std::size_t first = static_cast<std::size_t>(base - (half - 1.0) - origin);
    const float* x = work_.data() + first;
    const float lo = dot(&table_[s * len], x, len);
    const float hi = dot(&table_[(s + 1) * len], x, len);
    output.push_back(lo + (hi - lo) * w);
    ++next_out_;
  }
  consumed_ += chunk;
  return {};
}

}  // namespace voxkite::audio
