/*
 * Runs frames through the Speex preprocessor with denoising on and gain control and
 * dereverberation off. The constructor fixes these options once, and each process_frame call then
 * converts to 16-bit integers, filters in place and converts back.
 */
#include "src/audio/noise_suppressor.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace voxkite::audio {

void NoiseSuppressor::StateDeleter::operator()(SpeexPreprocessState_* state) const {
  speex_preprocess_state_destroy(state);
}

NoiseSuppressor::NoiseSuppressor() : state_(speex_preprocess_state_init(static_cast<int>(kFrame), kSampleRate)) {
  int on = 1;
  int off = 0;
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

NoiseSuppressor::~NoiseSuppressor() = default;

float NoiseSuppressor::process_frame(std::span<const float, kFrame> input, std::span<float, kFrame> output) {
  std::array<spx_int16_t, kFrame> frame;
  for (std::size_t i = 0; i < kFrame; ++i) {
    const float x = input[i];
    // NaN becomes 0 because clamp would let it through and converting it to an integer is
    // undefined. Otherwise 40000.0 becomes 32767 and 1.5 becomes 2.
    const float v = std::isnan(x) ? 0.0f : std::clamp(std::round(x), -32768.0f, 32767.0f);
    frame[i] = static_cast<spx_int16_t>(v);
  }
  speex_preprocess_run(state_.get(), frame.data());
  for (std::size_t i = 0; i < kFrame; ++i) output[i] = static_cast<float>(frame[i]);
  int prob = 0;
  // Speex reports a whole percentage for the frame just run, so 87 returns 0.87.
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_GET_PROB, &prob);
  return static_cast<float>(prob) / 100.0f;
}

}  // namespace voxkite::audio
