// The audio device layer: input devices with their names and the default one, their
// default and supported stream configurations, and typed input and output streams
// with a data callback and an error callback.
//
// Threads: a host and its devices may be used from any thread. Data and error
// callbacks run on the layer's own threads. Output data callbacks run on the device's
// real-time thread and must neither allocate nor lock. Destroying a stream stops it,
// waits for a running callback to return and then destroys the callbacks (and what
// they hold).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voxkite::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
constexpr std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// A range of sample rates a device can run at with the given channels and format.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// Blocks of interleaved samples.
using InputF32 = std::function<void(std::span<const float>)>;
using InputI16 = std::function<void(std::span<const std::int16_t>)>;
using InputU16 = std::function<void(std::span<const std::uint16_t>)>;
using InputCallback = std::variant<InputF32, InputI16, InputU16>;

// Fill the whole buffer of interleaved frames.
using OutputF32 = std::function<void(std::span<float>)>;
using OutputI16 = std::function<void(std::span<std::int16_t>)>;
using OutputU16 = std::function<void(std::span<std::uint16_t>)>;
using OutputCallback = std::variant<OutputF32, OutputI16, OutputU16>;

// A stream error reported while the stream runs; the text is the layer's own.
using ErrorCallback = std::function<void(std::string_view)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual std::expected<std::string, std::string> name() const = 0;

  virtual std::expected<StreamConfig, std::string> default_input_config() const = 0;
  virtual std::expected<std::vector<ConfigRange>, std::string> supported_input_configs() const = 0;
  // The stream runs with `channels` at `sample_rate` in the callback's format, with
  // the layer's default buffer size.
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
      std::uint16_t channels, std::uint32_t sample_rate, InputCallback data, ErrorCallback error) = 0;

  virtual std::expected<StreamConfig, std::string> default_output_config() const = 0;
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
      std::uint16_t channels, std::uint32_t sample_rate, OutputCallback data, ErrorCallback error) = 0;
};

// Ends a watch when destroyed; once the destructor has returned, the watch's callback
// is not running and is not called again.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // In the layer's order, as they are now.
  virtual std::expected<std::vector<std::shared_ptr<AudioDevice>>, std::string> input_devices() = 0;
  // None when the system has no such device.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
  // Calls `changed` on the layer's thread whenever an input device appears, goes or is
  // renamed, or another one becomes the default, for as long as the watch lives. The
  // callback must not call back into the host (it only tells that something changed:
  // ask the host afterwards, from another thread). Null when the layer tells no changes.
  virtual std::unique_ptr<DeviceWatch> watch_input_devices(std::function<void()> changed) = 0;
};

// The system's audio layer: on Linux the sound server (PulseAudio, or PipeWire's
// PulseAudio service), its sources by their descriptions and its default source.
std::shared_ptr<AudioHost> system_audio_host();

}  // namespace voxkite::platform
