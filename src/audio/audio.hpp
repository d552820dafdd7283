// Microphone capture as 16 kHz mono signed 16-bit samples with live chunks, clip
// preparation (noise removal, silence trim), WAV encoding, the microphone consent
// check and privacy page, the microphone warm-up and the input device list.
//
// Threads: `start_capture` runs each capture on its own worker "zerin-capture"; the
// audio layer's thread runs the data callbacks, which down-mix, convert and chunk
// into the shared `CaptureBuffer`. The clip functions run on the caller's thread.
#pragma once

#include "platform/audio_device.hpp"
#include "platform/consent.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "src/audio/resampler.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxkite::audio {

inline constexpr std::uint32_t kCaptureRate = 16'000;
inline constexpr std::size_t kLiveChunkSamples = 1'920;  // 120 ms at 16 kHz
inline constexpr std::size_t kResampleChunk = 1'024;

// A finished recording: mono signed 16-bit samples.
struct CapturedAudio {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = kCaptureRate;
};

// Live chunks: 1,920 samples each, the last of a recording shorter.
using LiveChunk = std::vector<std::int16_t>;
using LiveSender = channel::Sender<LiveChunk>;
using LiveReceiver = channel::Receiver<LiveChunk>;

// Why a capture failed to start.
struct CaptureError {
  enum class Kind { NoInputDevice, Stream, WorkerStopped };
  Kind kind;
  std::string detail;  // the text of a Stream error

  static CaptureError no_input_device() { return {Kind::NoInputDevice, {}}; }
  static CaptureError stream(std::string text) { return {Kind::Stream, std::move(text)}; }
  static CaptureError worker_stopped() { return {Kind::WorkerStopped, {}}; }
  // "no input device", the stream text itself, or "capture worker stopped".
  std::string text() const;
};

// What the stream's data callback and the capture worker share.
class CaptureBuffer {
 public:
  // `resampler` is absent when the stream already runs at 16 kHz.
  CaptureBuffer(std::optional<SincResampler> resampler, std::uint16_t channels, std::optional<LiveSender> live_tx);

  // One block of interleaved samples: mixed down to mono and handed to push_mono_samples.
  void push_f32_frames(std::span<const float> block);
  void push_i16_frames(std::span<const std::int16_t> block);
  // Converts to 16 kHz signed 16-bit, appends to the recording and fills live chunks.
  void push_mono_samples(std::span<const float> mono);

  // The callbacks' entry: takes the lock, drops the block when the buffer is
  // poisoned, and poisons it when the push fails partway.
  void push_block(std::span<const float> block);
  void push_block(std::span<const std::int16_t> block);

  // The worker's collection on stop, with the converter's tail when `with_tail`
  // (taken over whole) or without it (a callback still holds the buffer). Sends the
  // last live chunk, then drops the live sender.
  std::vector<std::int16_t> collect(bool with_tail);
  // Drops the live sender (the consumer sees its channel close).
  void release_live();

  std::size_t pending_size() const;
  std::uint16_t channels() const { return channels_; }
  bool has_resampler() const { return resampler_.has_value(); }
  bool poisoned() const;

 private:
  void append_converted(std::span<const float> values);
  void send_live_remainder();

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<LiveSender> live_tx_;
  std::vector<std::int16_t> samples_;
  std::vector<float> pending_;
  std::vector<std::int16_t> live_chunk_;
  std::optional<SincResampler> resampler_;
  std::uint16_t channels_;
  std::vector<float> mono_scratch_;
  std::vector<float> converted_scratch_;
};

// A started input stream. Destroying `stream` stops it.
struct CaptureStream {
  std::unique_ptr<platform::AudioStream> stream;
  std::shared_ptr<CaptureBuffer> buffer;
  std::shared_ptr<std::atomic<bool>> audio_seen;
  std::shared_ptr<std::atomic<std::int32_t>> peak;
  std::uint32_t device_rate = kCaptureRate;
};

// How long open_input_stream waits for the first block.
struct FirstFrameWait {
  std::chrono::milliseconds limit{1'200};
  std::chrono::milliseconds poll{10};
};

std::expected<CaptureStream, CaptureError> open_input_stream(platform::AudioHost& host,
                                                             const std::optional<std::string>& input_device,
                                                             bool wait_for_first_frames,
                                                             std::optional<LiveSender> live_tx,
                                                             FirstFrameWait wait = {});

// The data callbacks for each sample format and the error callback.
void on_input_f32(CaptureBuffer& buffer, std::atomic<bool>& audio_seen, std::atomic<std::int32_t>& peak,
                  std::span<const float> block);
void on_input_i16(CaptureBuffer& buffer, std::atomic<bool>& audio_seen, std::atomic<std::int32_t>& peak,
                  std::span<const std::int16_t> block);
void on_input_u16(CaptureBuffer& buffer, std::atomic<bool>& audio_seen, std::atomic<std::int32_t>& peak,
                  std::span<const std::uint16_t> block);
void on_input_error(std::string_view error);

// A message to the capture worker: stop and hand back the recording, or cancel and
// discard it (the reply then carries an empty recording once the capture is gone).
struct CaptureCommand {
  enum class Action { Stop, Cancel };
  Action action = Action::Stop;
  channel::Sender<CapturedAudio> reply;
};

// The handle of one running capture. Dropping it without stop or cancel ends the
// capture and discards the recording.
class CaptureHandle {
 public:
  explicit CaptureHandle(channel::Sender<CaptureCommand> commands) : commands_(std::move(commands)) {}
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept = default;

 private:
  friend CapturedAudio stop_capture(CaptureHandle handle);
  friend void cancel_capture(CaptureHandle handle, std::chrono::milliseconds wait);
  channel::Sender<CaptureCommand> commands_;
};

// Starts the worker and blocks until it reports whether the stream started.
std::expected<CaptureHandle, CaptureError> start_capture(std::shared_ptr<platform::AudioHost> host,
                                                         std::optional<std::string> input_device,
                                                         std::optional<LiveSender> live_tx);
// The recording; an empty one at 16 kHz when the worker has already ended.
CapturedAudio stop_capture(CaptureHandle handle);
// Discards the recording; waits at most `wait` for the worker's acknowledgement.
void cancel_capture(CaptureHandle handle, std::chrono::milliseconds wait = std::chrono::milliseconds(2'000));

// Clip preparation: optional noise removal, then the silence trim. Never fails.
CapturedAudio prepare_clip(CapturedAudio clip, bool noise_removal);
// The two steps of prepare_clip on their own.
std::vector<std::int16_t> denoise_16k(std::span<const std::int16_t> samples);
void denoise_16k_in_place(std::vector<std::int16_t>& samples);
CapturedAudio trim_silence(CapturedAudio clip);

// None for a clip under 1 s; the WAV image, or empty bytes when the temporary file
// could not be written or read back.
std::optional<std::vector<unsigned char>> clip_to_wav_bytes(const CapturedAudio& clip);
// Little-endian 16-bit PCM of a 16 kHz mono 16-bit integer WAV image; none otherwise.
std::optional<std::vector<unsigned char>> wav_to_pcm16(std::span<const unsigned char> wav);
// True for a blank transcript or one made only of (…) / […] annotations, optionally
// followed by ASCII punctuation.
bool is_non_speech_transcript(std::string_view text);

// --- consent, privacy page, warm-up, device list ---------------------------------

inline constexpr std::string_view kMicrophoneBlockedNotice =
    "Microphone access is off for VoxKite \xE2\x80\x94 enable it in Windows Settings, then try again.";
inline constexpr std::uint64_t kMicrophoneNoticeMs = 3'200;

// Shows a notice toast: message and display time in milliseconds.
using ToastFn = std::function<void(const std::string& message, std::uint64_t display_ms)>;

bool microphone_access_allowed(platform::MicrophoneConsent& consent);

// At most one opening of the privacy page in any 3,000 ms. The process-wide instance
// serves every caller; tests make their own with a manual clock.
class PrivacyPageThrottle {
 public:
  explicit PrivacyPageThrottle(const Clock& clock = SystemClock::instance());
  // True when this call may open the page (and has recorded the opening).
  bool try_acquire();
  static PrivacyPageThrottle& process();

 private:
  const Clock& clock_;
  std::chrono::steady_clock::time_point origin_;
  std::atomic<std::uint64_t> last_ms_;
};

// True when it tried to open the page, false when the throttle held it back (or the
// system has no page to open).
bool open_microphone_privacy_settings(platform::MicrophoneConsent& consent,
                                      PrivacyPageThrottle& throttle = PrivacyPageThrottle::process());
void notify_microphone_blocked(platform::MicrophoneConsent& consent, const ToastFn& emit_toast,
                               PrivacyPageThrottle& throttle = PrivacyPageThrottle::process());

struct WarmupOptions {
  std::chrono::milliseconds hold{150};
  FirstFrameWait first_frames{};
  PrivacyPageThrottle* throttle = nullptr;  // null: the process-wide one
};
// The body of the warm-up thread.
void mic_warmup_job(platform::AudioHost& host, platform::MicrophoneConsent& consent, const ToastFn& emit_toast,
                    const std::optional<std::string>& input_device, const WarmupOptions& options = {});
// Starts the detached "zerin-mic-warmup" thread and returns at once.
void spawn_mic_warmup(std::shared_ptr<platform::AudioHost> host, std::shared_ptr<platform::MicrophoneConsent> consent,
                      ToastFn emit_toast, std::optional<std::string> input_device);
// The same with the sound system opened on the warm-up thread: opening it probes
// every audio back end, which can take a second that start-up should not wait for.
void spawn_mic_warmup(std::function<std::shared_ptr<platform::AudioHost>()> open_host,
                      std::shared_ptr<platform::MicrophoneConsent> consent, ToastFn emit_toast,
                      std::optional<std::string> input_device);

struct AudioInputDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const AudioInputDevice&) const = default;
};
// {"id", "name", "is_default"} in this order.
nlohmann::ordered_json to_json(const AudioInputDevice& device);
nlohmann::ordered_json to_json(const std::vector<AudioInputDevice>& devices);

// The body of the page command "list_audio_input_devices"; never fails.
std::vector<AudioInputDevice> list_audio_input_devices(platform::AudioHost& host);

}  // namespace voxkite::audio
