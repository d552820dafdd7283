// Test doubles of the audio device layer. A FakeAudioDevice answers with the
// configuration it was given, records the streams built on it, and lets a test feed
// blocks into the running input stream (on the test's thread) or pull frames from
// the output stream. Blocks queued with `on_start` are delivered as the input stream
// starts, so a capture sees its first frames at once.
#pragma once

#include "platform/audio_device.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace voxkite::platform::fake {

using InputBlock = std::variant<std::vector<float>, std::vector<std::int16_t>, std::vector<std::uint16_t>>;

class FakeAudioDevice : public AudioDevice, public std::enable_shared_from_this<FakeAudioDevice> {
 public:
  struct Options {
    std::expected<std::string, std::string> name = std::string("Fake Microphone");
    std::expected<StreamConfig, std::string> input_config = StreamConfig{1, 48'000, SampleFormat::F32};
    std::expected<std::vector<ConfigRange>, std::string> input_ranges = std::vector<ConfigRange>{};
    std::expected<StreamConfig, std::string> output_config = StreamConfig{2, 48'000, SampleFormat::F32};
    std::optional<std::string> build_error;  // build_*_stream fails with this text
    std::optional<std::string> start_error;  // start() fails with this text
    std::vector<InputBlock> on_start;         // delivered when the input stream starts
    // Output: a thread that asks for `pull_frames` frames every `pull_every` while the
    // stream runs; 0 frames: the device never calls back.
    std::size_t pull_frames = 0;
    std::chrono::milliseconds pull_every{5};
    // Releasing the input stream blocks until release_stream_destruction() is called.
    bool hang_on_release = false;
  };

  explicit FakeAudioDevice(Options options) : options_(std::move(options)) {}

  std::expected<std::string, std::string> name() const override { return options_.name; }
  std::expected<StreamConfig, std::string> default_input_config() const override { return options_.input_config; }
  std::expected<std::vector<ConfigRange>, std::string> supported_input_configs() const override {
    return options_.input_ranges;
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(std::uint16_t channels,
                                                                              std::uint32_t sample_rate,
                                                                              InputCallback data,
                                                                              ErrorCallback error) override;
  std::expected<StreamConfig, std::string> default_output_config() const override { return options_.output_config; }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(std::uint16_t channels,
                                                                               std::uint32_t sample_rate,
                                                                               OutputCallback data,
                                                                               ErrorCallback error) override;

  // Delivers a block to the running input stream's data callback; false when no
  // input stream is running.
  bool feed(const InputBlock& block);
  // Reports a stream error through the running input stream's error callback.
  bool raise_error(std::string_view text);
  bool input_running() const;
  // Waits until the input stream has been released (bounded).
  bool wait_input_released(std::chrono::milliseconds limit) const;
  void release_stream_destruction();

  // What the streams were built with.
  std::optional<std::uint16_t> built_channels;
  std::optional<std::uint32_t> built_rate;
  std::optional<std::size_t> built_input_kind;  // index in InputCallback
  // Everything the output callback wrote, and how many times it was called.
  std::vector<std::variant<std::vector<float>, std::vector<std::int16_t>, std::vector<std::uint16_t>>> output_buffers;
  std::atomic<int> output_calls{0};
  std::atomic<int> input_streams_built{0};

 private:
  friend class FakeInputStream;
  friend class FakeOutputStream;
  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  struct Running {
    InputCallback data;
    ErrorCallback error;
  };
  std::optional<Running> running_;  // the started input stream's callbacks
  bool stream_alive_ = false;
  bool release_allowed_ = false;
  std::mutex feed_mutex_;  // serialises callbacks, as one device thread would
};

// The device list is the test's to change; `announce_change` then calls every live
// watch, on the test's thread, as the layer's thread would.
class FakeAudioHost : public AudioHost {
 public:
  std::expected<std::vector<std::shared_ptr<AudioDevice>>, std::string> input_devices() override {
    if (enumeration_error) return std::unexpected(*enumeration_error);
    return std::vector<std::shared_ptr<AudioDevice>>(inputs.begin(), inputs.end());
  }
  std::shared_ptr<AudioDevice> default_input_device() override { return default_input; }
  std::shared_ptr<AudioDevice> default_output_device() override { return default_output; }
  std::unique_ptr<DeviceWatch> watch_input_devices(std::function<void()> changed) override;

  // Calls every live watch; the number called.
  int announce_change();
  int live_watches() const;

  std::vector<std::shared_ptr<FakeAudioDevice>> inputs;
  std::shared_ptr<FakeAudioDevice> default_input;
  std::shared_ptr<FakeAudioDevice> default_output;
  std::optional<std::string> enumeration_error;

 private:
  friend class FakeDeviceWatch;
  mutable std::mutex watch_mutex_;
  std::vector<std::pair<int, std::function<void()>>> watches_;
  int next_watch_ = 0;
};

}  // namespace voxkite::platform::fake
