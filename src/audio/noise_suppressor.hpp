// Noise suppression of 10 ms frames at 48 kHz (480 values in the 16-bit sample scale,
// around +-32,768, not normalised). The state carries over from frame to frame; make
// a fresh suppressor for each clip.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

struct SpeexPreprocessState_;

namespace voxkite::audio {

class NoiseSuppressor {
 public:
  static constexpr std::size_t kFrame = 480;
  static constexpr int kSampleRate = 48'000;

  NoiseSuppressor();
  ~NoiseSuppressor();
  NoiseSuppressor(const NoiseSuppressor&) = delete;
  NoiseSuppressor& operator=(const NoiseSuppressor&) = delete;

  // Denoises one frame; returns the suppressor's voice probability in [0, 1].
  float process_frame(std::span<const float, kFrame> input, std::span<float, kFrame> output);

 private:
  struct StateDeleter {
    void operator()(SpeexPreprocessState_* state) const;
  };
  std::unique_ptr<SpeexPreprocessState_, StateDeleter> state_;
};

}  // namespace voxkite::audio
