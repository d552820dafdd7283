// A fixed-ratio, fixed-input windowed-sinc sample-rate converter for one channel.
//
// Every call takes exactly `chunk_frames` input frames and appends the output frames
// whose time falls inside that chunk, so the output count per call varies by one
// around chunk_frames x ratio. The filter is centred half its length behind the
// newest input, so the output lags the input by sinc_len / 2 input frames; the
// history before the first call is silence.
//
// The kernel is sinc(fc x) windowed by a squared Blackman-Harris window over the
// filter length, with fc = cutoff (relative to the lower of the two Nyquist
// frequencies). It is tabulated at `oversampling` fractional offsets per input frame;
// a tap between two table points is interpolated linearly.
//
// Speed: for the rates a microphone runs at, the fractional positions of the outputs
// repeat with a short period (one phase at 48 kHz, 160 at 44.1 kHz), so the
// interpolated kernel of each phase is built once and each output is a single dot
// product, run with AVX2/FMA where the processor has it (chosen at run time).
// Other ratios interpolate between two table dot products per output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace voxkite::audio {

class SincResampler {
 public:
  struct Params {
    double ratio = 1.0;               // output rate / input rate
    double max_relative_ratio = 2.0;  // accepted for the record; the ratio never changes
    std::size_t sinc_len = 64;
    float cutoff = 0.95f;
    std::size_t oversampling = 128;
    std::size_t chunk_frames = 1024;
  };

  static std::expected<SincResampler, std::string> create(const Params& params);

  // `input` must hold exactly input_frames() values. Output is appended to `output`.
  std::expected<void, std::string> process(std::span<const float> input, std::vector<float>& output);

  std::size_t input_frames() const { return params_.chunk_frames; }
  // The most frames one call can append.
  std::size_t max_output_frames() const;
  const Params& params() const { return params_; }
  // Whether the per-phase kernels are in use (the ratio repeats with a short period).
  bool uses_phase_kernels() const { return period_ != 0; }

  using DotFn = float (*)(const float* taps, const float* x, std::size_t n);

 private:
  explicit SincResampler(const Params& params);
  void build_phases();
  // Where the `len` frames starting at absolute input frame `start` are, for the
  // chunk being processed (`input` begins at frame consumed_).
  const float* window(std::span<const float> input, long long start) const;
  float table_output(std::span<const float> input, unsigned long long n) const;

  Params params_;
  double step_;                      // input frames per output frame
  std::vector<float> table_;         // (oversampling + 1) sub-filters of sinc_len taps
  std::vector<float> edge_;          // sinc_len frames before the chunk, then its first sinc_len
  unsigned long long consumed_ = 0;  // input frames before the current chunk
  unsigned long long next_out_ = 0;  // index of the next output frame
  // Exact phase tracking: output n sits at input position n x num_ / period_.
  std::uint64_t period_ = 0;         // 0: no phase kernels
  std::uint64_t num_ = 0;
  std::vector<float> phases_;        // period_ kernels of sinc_len taps
  DotFn dot_;
};

// The dot products the converter may use, exposed for the tests that compare them.
float resampler_dot_portable(const float* taps, const float* x, std::size_t n);
SincResampler::DotFn resampler_dot_best();

}  // namespace voxkite::audio
