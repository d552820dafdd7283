// The two synthesised cues: "start" when capture has begun, "done" when a result
// has been delivered. Each is rendered whole at the default output device's rate
// and played on a fresh output stream on its own short thread.
#pragma once

#include "platform/audio_device.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voxkite::sounds {

// The dictation_sounds setting; none while the settings state is not registered
// (the cue then plays).
using DictationSoundsSetting = std::function<std::optional<bool>()>;

// Unless the setting is false, starts "zerin-dictation-sound"; returns at once.
void play_dictation_sound(std::shared_ptr<platform::AudioHost> host, const DictationSoundsSetting& setting, bool done);
void spawn_dictation_sound(std::shared_ptr<platform::AudioHost> host, bool done);
// The thread body: plays the cue, logs a failure.
void dictation_sound_job(platform::AudioHost& host, bool done);
std::expected<void, std::string> play_cue(platform::AudioHost& host, bool done);

// ceil(rate x length), at least 1.
std::size_t cue_sample_count(float sample_rate, bool done);
std::vector<float> render_start_cue(float sample_rate, std::size_t count);
std::vector<float> render_done_cue(float sample_rate, std::size_t count);

// Starts the stream and waits until `finished` is set or `limit` has passed, then
// 40 ms more, and releases the stream.
std::expected<void, std::string> play_until_finished(std::unique_ptr<platform::AudioStream> stream,
                                                     const std::atomic<bool>& finished,
                                                     std::chrono::nanoseconds limit);

// What the output callback owns: the samples, its read position, the channel count
// and the finished flag shared with the cue thread.
struct PlaybackState {
  std::vector<float> samples;
  std::size_t position = 0;
  std::size_t channels = 1;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Fill every frame of `out`; no allocation, no lock.
void on_output_sample(PlaybackState& state, std::span<float> out);
void on_output_sample(PlaybackState& state, std::span<std::int16_t> out);
void on_output_sample(PlaybackState& state, std::span<std::uint16_t> out);
void on_output_error(std::string_view error);

}  // namespace voxkite::sounds
