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
#pragma once

#include <cstddef>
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

 private:
  explicit SincResampler(const Params& params);

  Params params_;
  double step_;                  // input frames per output frame
  std::vector<float> table_;     // (oversampling + 1) sub-filters of sinc_len taps
  std::vector<float> work_;      // sinc_len frames of history, then the current chunk
  unsigned long long consumed_ = 0;  // input frames before the current chunk
  unsigned long long next_out_ = 0;  // index of the next output frame
};

}  // namespace voxkite::audio
