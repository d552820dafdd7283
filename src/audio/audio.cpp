/*
 * Records the microphone as 16 kHz mono 16-bit samples and turns a recording into WAV or raw PCM
 * bytes. A worker thread opens the device and then blocks on a command channel, while device
 * callbacks fill a mutex-guarded CaptureBuffer that can also pass fixed-size chunks to a live
 * receiver. Stop hands the samples back over a reply channel; cancel or a dropped handle discards
 * them. The callbacks must be gone before the buffer is collected, because the last partial
 * resampler chunk is flushed only by a sole owner. Clip preparation, transcript filtering,
 * microphone consent, warm-up and device listing work apart from that worker.
 */
#include "src/audio/audio.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "src/audio/noise_suppressor.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "src/audio/wav.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>

namespace voxkite::audio {

// --- capture ------------------------------------------------------------------

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::NoInputDevice: return "no input device";
    case Kind::Stream: return detail;
    case Kind::WorkerStopped: return "capture worker stopped";
  }
  return detail;
}

namespace {

// NaN is caught first because clamp lets it through and converting it to an integer is undefined.
// The result is cut toward zero and lies between -32767 and 32767: 1.0 gives 32767, -1.0 gives
// -32767 and 0.5 gives 16383.
std::int16_t to_i16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

void raise_peak(std::atomic<std::int32_t>& peak, std::int32_t value) {
  std::int32_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends as soon as another thread has stored
  // something at least as high. Relaxed order is enough because no other data is published through
  // the peak.
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

// A channel count of 0 is raised to 1, since the downmix divides by it. Live storage is reserved
// only when there is someone to send to.
CaptureBuffer::CaptureBuffer(std::optional<SincResampler> resampler, std::uint16_t channels,
                             std::optional<LiveSender> live_tx)
    : live_tx_(std::move(live_tx)), resampler_(std::move(resampler)), channels_(std::max<std::uint16_t>(channels, 1)) {
  if (live_tx_) live_chunk_.reserve(kLiveChunkSamples);
}

// Averages interleaved channels into one; a stereo frame of 0.2 and 0.6 becomes 0.4. Samples at
// the end that do not fill a frame are dropped, so 7 stereo samples give 3 frames. Runs under the
// mutex that push_block takes, as do the other private steps that use the scratch buffers.
void CaptureBuffer::push_f32_frames(std::span<const float> block) {
  if (channels_ == 1) {
    push_mono_samples(block);
    return;
  }
  const std::size_t frames = block.size() / channels_;
  mono_scratch_.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::size_t c = 0; c < channels_; ++c) sum += block[f * channels_ + c];
    mono_scratch_[f] = sum / static_cast<float>(channels_);
  }
  push_mono_samples(mono_scratch_);
}

void CaptureBuffer::push_i16_frames(std::span<const std::int16_t> block) {
  constexpr float scale = 1.0f / 32768.0f;
  if (channels_ == 1) {
    mono_scratch_.resize(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) mono_scratch_[i] = static_cast<float>(block[i]) * scale;
  } else {
    const std::size_t frames = block.size() / channels_;
    mono_scratch_.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      // Added up in 32 bits because two loud channels already exceed 16 bits: 32767 + 32767 is
      // 65534. Averaging comes before scaling, and the result lies between -1 and just under 1.
      std::int32_t sum = 0;
      for (std::size_t c = 0; c < channels_; ++c) sum += block[f * channels_ + c];
      mono_scratch_[f] = static_cast<float>(sum) / static_cast<float>(channels_) * scale;
    }
  }
  push_mono_samples(mono_scratch_);
}

void CaptureBuffer::push_mono_samples(std::span<const float> mono) {
  if (!resampler_) {
    append_converted(mono);
    return;
  }
  // The resampler takes blocks of exactly kResampleChunk samples, whatever size the device
  // delivers. The remainder stays in pending_ and is completed by the next block or by collect.
  pending_.insert(pending_.end(), mono.begin(), mono.end());
  std::size_t offset = 0;
  while (pending_.size() - offset >= kResampleChunk) {
    converted_scratch_.clear();
    auto done = resampler_->process(std::span(pending_.data() + offset, kResampleChunk), converted_scratch_);
    // Moved on before the result is checked, so a chunk that fails is dropped and not tried again
    // with the next block.
    offset += kResampleChunk;
    if (!done) {
      log::err("[zerin] resample error: {}", done.error());
      break;
    }
    append_converted(converted_scratch_);
  }
  // Consumed samples are removed once after the loop, which avoids shifting the rest of the buffer
  // for each chunk.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Each sample goes to the recording first and to the live chunk second, so trouble on the live
// side cannot cost recorded audio.
void CaptureBuffer::append_converted(std::span<const float> values) {
  for (float x : values) {
    const std::int16_t s = to_i16(x);
    samples_.push_back(s);
    if (!live_tx_) continue;
    live_chunk_.push_back(s);
    if (live_chunk_.size() == kLiveChunkSamples) {
      LiveChunk full;
      full.reserve(kLiveChunkSamples);
      // The swap hands the filled chunk to full and leaves live_chunk_ empty with fresh storage
      // already reserved.
      full.swap(live_chunk_);
      // A failed send ends live delivery for the rest of the capture; recording carries on into
      // samples_ alone.
      if (!live_tx_->send(std::move(full))) live_tx_.reset();
    }
  }
}

// Entry point for the device callbacks, and where the lock is taken. An exception, for instance
// from a failed allocation, must not escape into the audio system, so it is caught and the buffer
// is marked poisoned. Later blocks are then ignored, while what was recorded before can still be
// collected.
void CaptureBuffer::push_block(std::span<const float> block) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  try {
    push_f32_frames(block);
  } catch (...) {
    poisoned_ = true;
  }
}

void CaptureBuffer::push_block(std::span<const std::int16_t> block) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  try {
    push_i16_frames(block);
  } catch (...) {
    poisoned_ = true;
  }
}

void CaptureBuffer::send_live_remainder() {
  // Sends the last chunk even though it is shorter than kLiveChunkSamples, so a receiver must
  // accept a short one at the end. The clear afterwards puts the moved-from vector back into a
  // known state.
  if (live_tx_ && !live_chunk_.empty()) {
    if (!live_tx_->send(std::move(live_chunk_))) live_tx_.reset();
    live_chunk_.clear();
  }
}

// The order matters: the resampler tail is converted first so that it reaches both the recording
// and the live chunk, then the live remainder is sent, and only then is the sender dropped. The
// samples are moved out, so this is meant to be called once, at the end of a capture.
std::vector<std::int16_t> CaptureBuffer::collect(bool with_tail) {
  std::lock_guard lock(mutex_);
  if (with_tail && resampler_ && !pending_.empty()) {
    // The resampler needs a full chunk, so the tail is filled up with silence. The clip can
    // therefore end in a short stretch of padding. If this last conversion fails, the tail is lost
    // without an error.
    pending_.resize(kResampleChunk, 0.0f);
    converted_scratch_.clear();
    if (resampler_->process(pending_, converted_scratch_)) append_converted(converted_scratch_);
    pending_.clear();
  }
  send_live_remainder();
  live_tx_.reset();
  return std::move(samples_);
}

// Used on cancel: the sender goes away without passing on the chunk in progress.
void CaptureBuffer::release_live() {
  std::lock_guard lock(mutex_);
  live_tx_.reset();
}

std::size_t CaptureBuffer::pending_size() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

bool CaptureBuffer::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

void on_input_f32(CaptureBuffer& buffer, std::atomic<bool>& audio_seen, std::atomic<std::int32_t>& peak,
                  std::span<const float> block) {
  // Says that the device delivers frames, not that they are loud; a block of pure silence counts
  // as well.
  if (!block.empty()) audio_seen.store(true);
  std::int32_t loudest = 0;
  for (float x : block) {
    if (std::isnan(x)) continue;
    // Brought to the 16-bit scale and capped, so 0.5 counts as 16384 and anything from full scale
    // up as 32767. NaN is skipped above because it cannot be turned into a number.
    const float m = std::min(std::abs(x) * 32768.0f, 32767.0f);
    loudest = std::max(loudest, static_cast<std::int32_t>(m));
  }
  raise_peak(peak, loudest);
  buffer.push_block(block);
}

void on_input_i16(CaptureBuffer& buffer, std::atomic<bool>& audio_seen, std::atomic<std::int32_t>& peak,
                  std::span<const std::int16_t> block) {
  if (!block.empty()) audio_seen.store(true);
  std::int32_t loudest = 0;
  // Widened before taking the magnitude, since that of -32768 does not fit in 16 bits; it is then
  // capped at 32767.
  for (std::int16_t x : block) loudest = std::max(loudest, std::min<std::int32_t>(std::abs(std::int32_t{x}), 32767));
  raise_peak(peak, loudest);
  buffer.push_block(block);
}

void on_input_u16(CaptureBuffer& buffer, std::atomic<bool>& audio_seen, std::atomic<std::int32_t>& peak,
                  std::span<const std::uint16_t> block) {
  if (block.empty()) return;
  std::vector<std::int16_t> signed_block(block.size());
  for (std::size_t i = 0; i < block.size(); ++i)
    signed_block[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(block[i]) - 32768);
  on_input_i16(buffer, audio_seen, peak, signed_block);
}

// Only logged: the capture is not ended here and keeps whatever it has until it is stopped or
// cancelled.
void on_input_error(std::string_view error) { log::err("[zerin] audio input stream error: {}", error); }

// Returns a running stream together with the buffer, flag and peak that its callbacks write to. An
// unknown device name or missing first frames are tolerated and logged; no device at all, an
// unreadable configuration, an unsupported format or a stream that will not build or start is an
// error. On error the live sender is released along with everything else.
std::expected<CaptureStream, CaptureError> open_input_stream(platform::AudioHost& host,
                                                             const std::optional<std::string>& input_device,
                                                             bool wait_for_first_frames,
                                                             std::optional<LiveSender> live_tx, FirstFrameWait wait) {
  using platform::SampleFormat;
  // 1. The device: the configured one by exact (trimmed) name, else the default.
  std::shared_ptr<platform::AudioDevice> device;
  // A name of nothing but blanks counts as not set and goes straight to the default device.
  const std::string wanted = input_device ? std::string(text::trim(*input_device)) : std::string();
  if (!wanted.empty()) {
    if (auto devices = host.input_devices()) {
      for (auto& candidate : *devices) {
        auto name = candidate->name();
        // A device whose name cannot be read is passed over, and a failed listing ends in the
        // default device too.
        if (name && *name == wanted) {
          device = candidate;
          break;
        }
      }
    }
    if (device)
      log::out("[zerin] using input device \"{}\"", wanted);
    else
      log::err("[zerin] preferred input \"{}\" not found; falling back to OS default", wanted);
  }
  if (!device) device = host.default_input_device();
  if (!device) return std::unexpected(CaptureError::no_input_device());

  // 2. The configuration: 16 kHz when any supported range allows it, else the
  // default rate through the converter.
  auto config = device->default_input_config();
  // Needed even when the device can run at 16 kHz, because the channel count and the sample format
  // come from here.
  if (!config) return std::unexpected(CaptureError::stream(fmt::format("input config: {}", config.error())));
  bool runs_at_16k = false;
  if (auto ranges = device->supported_input_configs()) {
    for (const auto& range : *ranges) {
      // A range matches if 16 kHz lies within it, ends included; 8,000 to 48,000 Hz does, 44,100
      // to 48,000 Hz does not.
      if (range.min_sample_rate <= kCaptureRate && range.max_sample_rate >= kCaptureRate) {
        runs_at_16k = true;
        break;
      }
    }
  }
  std::uint32_t rate = kCaptureRate;
  std::optional<SincResampler> resampler;
  if (!runs_at_16k) {
    rate = config->sample_rate;
    // For a 48,000 Hz device the ratio is 16,000 / 48,000, so three input samples become one. A
    // default rate that already equals the capture rate needs no converter, even if no listed
    // range mentioned it.
    if (rate != kCaptureRate) {
      auto made = SincResampler::create({.ratio = static_cast<double>(kCaptureRate) / static_cast<double>(rate),
                                         .max_relative_ratio = 2.0,
                                         .sinc_len = 64,
                                         .cutoff = 0.95f,
                                         .oversampling = 128,
                                         .chunk_frames = kResampleChunk});
      if (!made) return std::unexpected(CaptureError::stream(fmt::format("failed to build resampler: {}", made.error())));
      resampler = std::move(*made);
    }
  }

  // Shared with the callback, which holds its own copies. Destroying the stream releases those,
  // and the worker uses the remaining count to tell whether it alone still holds the buffer.
  auto buffer = std::make_shared<CaptureBuffer>(std::move(resampler), config->channels, std::move(live_tx));
  auto audio_seen = std::make_shared<std::atomic<bool>>(false);
  auto peak = std::make_shared<std::atomic<std::int32_t>>(0);
  platform::InputCallback data;
  const char* kind = nullptr;
  // The callback type has to match the sample format the device delivers. A format without a case
  // here is refused before any stream is built.
  switch (config->format) {
    case SampleFormat::F32:
      kind = "f32";
      data = platform::InputF32([buffer, audio_seen, peak](std::span<const float> block) {
        on_input_f32(*buffer, *audio_seen, *peak, block);
      });
      break;
    case SampleFormat::I16:
      kind = "i16";
      data = platform::InputI16([buffer, audio_seen, peak](std::span<const std::int16_t> block) {
        on_input_i16(*buffer, *audio_seen, *peak, block);
      });
      break;
    case SampleFormat::U16:
      kind = "u16";
      data = platform::InputU16([buffer, audio_seen, peak](std::span<const std::uint16_t> block) {
        on_input_u16(*buffer, *audio_seen, *peak, block);
      });
      break;
    default:
      return std::unexpected(CaptureError::stream(
          fmt::format("unsupported sample format: {}", platform::sample_format_name(config->format))));
  }
  auto stream = device->build_input_stream(config->channels, rate, std::move(data), on_input_error);
  if (!stream) return std::unexpected(CaptureError::stream(fmt::format("build {} stream: {}", kind, stream.error())));

  // 3. Start, then give the device a moment to deliver its first block.
  if (auto started = (*stream)->start(); !started) {
    stream->reset();
    return std::unexpected(CaptureError::stream(fmt::format("play stream: {}", started.error())));
  }
  if (wait_for_first_frames) {
    // Polls until a block has been seen or the limit is reached. Silence from the device is not a
    // failure: some microphones need longer to wake, and their frames are still recorded once they
    // come.
    const auto deadline = std::chrono::steady_clock::now() + wait.limit;
    while (std::chrono::steady_clock::now() < deadline && !audio_seen->load()) std::this_thread::sleep_for(wait.poll);
    if (!audio_seen->load())
      log::err("[zerin] capture stream playing but no frames yet (continuing; mic may still prime)");
  }
  log::out("[zerin] capture started (device rate {} Hz \xE2\x86\x92 {} Hz mono i16, frames_seen={}, peak={})", rate,
           kCaptureRate, audio_seen->load(), peak->load());
  return CaptureStream{std::move(*stream), std::move(buffer), std::move(audio_seen), std::move(peak), rate};
}

namespace {

using StartResult = std::expected<void, CaptureError>;

// Everything the worker takes over from start_capture, moved in so that the host, the channel ends
// and the live sender live as long as the thread needs them.
struct WorkerArgs {
  std::shared_ptr<platform::AudioHost> host;
  channel::Receiver<CaptureCommand> commands;
  channel::Sender<StartResult> started;
  std::optional<std::string> input_device;
  std::optional<LiveSender> live_tx;
};

// The life of one capture on its own thread: open, report the outcome, wait for a single command,
// tear down, reply. The stream is opened and destroyed on this same thread.
void run_capture_worker(WorkerArgs& args) {
  auto opened = open_input_stream(*args.host, args.input_device, true, std::move(args.live_tx));
  if (!opened) {
    args.started.send(std::unexpected(opened.error()));
    return;
  }
  CaptureStream capture = std::move(*opened);
  args.started.send({});
  // Reported once, so the sender is given up here and not held for the length of the recording.
  args.started.reset();

  // Blocks for the whole recording. An empty result means the handle was dropped without stop or
  // cancel, and no reply is expected then.
  auto command = args.commands.recv();
  // Whatever the message, the callbacks stop first.
  capture.stream.reset();
  if (!command) return;  // the handle was dropped: discard everything
  if (command->action == CaptureCommand::Action::Stop) {
    // With the stream destroyed its callback copies should be gone. If another owner is still
    // there, a callback could yet be adding blocks, so the samples are taken without flushing the
    // resampler tail.
    const bool sole_owner = capture.buffer.use_count() == 1;
    auto samples = capture.buffer->collect(sole_owner);
    log::out("[zerin] capture stopped ({:.3f}s, {} samples, frames_seen={})",
             static_cast<double>(samples.size()) / static_cast<double>(kCaptureRate), samples.size(),
             capture.audio_seen->load());
    command->reply.send(CapturedAudio{std::move(samples), kCaptureRate});
  } else {
    // The live sender is released explicitly, so live delivery ends even if something else still
    // holds the buffer. The empty reply comes last and tells cancel_capture that stream and buffer
    // have been let go.
    capture.buffer->release_live();
    capture.buffer.reset();
    command->reply.send(CapturedAudio{});
  }
}

}  // namespace

// Returns only after the worker has reported, which includes its wait for the first frames, so
// callers should expect a delay. The handle it returns holds the only command sender; dropping it
// makes the worker end and discard the recording.
std::expected<CaptureHandle, CaptureError> start_capture(std::shared_ptr<platform::AudioHost> host,
                                                         std::optional<std::string> input_device,
                                                         std::optional<LiveSender> live_tx) {
  auto [command_tx, command_rx] = channel::make_channel<CaptureCommand>();
  auto [start_tx, start_rx] = channel::make_channel<StartResult>();
  auto args = std::make_shared<WorkerArgs>(
      WorkerArgs{std::move(host), std::move(command_rx), std::move(start_tx), std::move(input_device), std::move(live_tx)});
  auto spawned = threads::spawn_detached("zerin-capture", [args]() mutable {
    run_capture_worker(*args);
    args.reset();
  });
  if (!spawned) return std::unexpected(CaptureError::stream(fmt::format("spawn capture worker: {}", spawned.error())));
  auto result = start_rx.recv();
  if (!result) return std::unexpected(CaptureError::worker_stopped());
  if (!*result) return std::unexpected(result->error());
  return CaptureHandle(std::move(command_tx));
}

// Uses up the handle and blocks until the worker has stopped the stream and handed over the
// samples. A worker that is already gone gives an empty clip and not an error, so callers need to
// check for that.
CapturedAudio stop_capture(CaptureHandle handle) {
  auto [reply_tx, reply_rx] = channel::make_channel<CapturedAudio>();
  if (!handle.commands_.send(CaptureCommand{CaptureCommand::Action::Stop, std::move(reply_tx)})) return CapturedAudio{};
  handle.commands_.reset();
  auto audio = reply_rx.recv();
  return audio ? std::move(*audio) : CapturedAudio{};
}

void cancel_capture(CaptureHandle handle, std::chrono::milliseconds wait) {
  auto [reply_tx, reply_rx] = channel::make_channel<CapturedAudio>();
  if (!handle.commands_.send(CaptureCommand{CaptureCommand::Action::Cancel, std::move(reply_tx)})) return;
  handle.commands_.reset();
  // Waits only up to the limit and ignores the outcome. If it runs out, the worker still finishes
  // its cleanup on its own thread.
  reply_rx.recv_for(wait);
}

// --- clip preparation ----------------------------------------------------------

void denoise_16k_in_place(std::vector<std::int16_t>& samples) {
  const std::size_t n = samples.size();
  if (n == 0) return;
  constexpr std::size_t frame = NoiseSuppressor::kFrame;
  constexpr std::size_t per_frame = frame / 3;  // 16 kHz samples behind one 48 kHz frame

  // The clip goes up to 48 kHz by linear interpolation (in the 16-bit sample scale),
  // through the suppressor and back to 16 kHz one frame at a time, written over the
  // samples it came from: frame f reads samples up to 160 f + 160 and writes 160 f to
  // 160 f + 159, so nothing is overwritten before it has been read.
  NoiseSuppressor suppressor;
  std::array<float, frame> in{};
  std::array<float, frame> out{};
  // Three values at 48 kHz for each sample at 16 kHz; 200 samples give 600 values, one full frame
  // of 480 and one of 120.
  const std::size_t m = 3 * n;
  for (std::size_t start = 0, f = 0; start < m; start += frame, ++f) {
    const std::size_t len = std::min(frame, m - start);
    for (std::size_t t = 0; t < len; ++t) {
      const std::size_t k = start + t;
      // The position in the 16 kHz clip. For k = 4 it is 1.333, so the value lies a third of the
      // way from sample 1 to sample 2.
      const double p = static_cast<double>(k) * 16'000.0 / 48'000.0;
      const std::size_t i = static_cast<std::size_t>(std::floor(p));
      const float a = samples[std::min(i, n - 1)];
      // Past the last sample that sample is repeated, which keeps the interpolation inside the
      // clip without a drop to zero at its end.
      const float b = samples[std::min(i + 1, n - 1)];
      in[t] = (b - a) * static_cast<float>(p - static_cast<double>(i)) + a;
    }
    // The array still holds the previous frame, so the unused part of a short last frame is filled
    // with silence.
    std::fill(in.begin() + static_cast<std::ptrdiff_t>(len), in.end(), 0.0f);
    suppressor.process_frame(in, out);
    // The first frame goes through as it came (the suppressor still sees it, so its
    // state starts from real audio); its every third value is the sample itself.
    if (f == 0) continue;
    // Back to 16 kHz: every third value (the positions fall exactly on values).
    const std::size_t first = f * per_frame;
    // The last frame may cover fewer samples than per_frame: with n = 200 and f = 1 only 200 - 160
    // = 40 are written back. The clip keeps its length.
    const std::size_t count = std::min(per_frame, n - first);
    for (std::size_t j = 0; j < count; ++j) {
      // Rounded and clamped before the conversion, because the suppressor may return values beyond
      // the 16-bit range and converting those would be undefined.
      const float v = std::round(out[3 * j]);
      samples[first + j] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
  }
}

std::vector<std::int16_t> denoise_16k(std::span<const std::int16_t> samples) {
  std::vector<std::int16_t> result(samples.begin(), samples.end());
  denoise_16k_in_place(result);
  return result;
}

// Cuts quiet stretches at both ends and leaves pauses in the middle alone. A clip without any loud
// sample comes back whole, not empty, and so does one with nothing to cut.
CapturedAudio trim_silence(CapturedAudio clip) {
  const std::size_t n = clip.samples.size();
  if (n == 0 || clip.sample_rate == 0) return clip;
  auto loud = [](std::int16_t x) {
    const std::int32_t magnitude = x == std::numeric_limits<std::int16_t>::min() ? 32767 : std::abs(std::int32_t{x});
    // Loud means a magnitude of 200 or more. One such sample is enough to set an edge, so a single
    // click near the start keeps everything after it.
    return magnitude > 199;
  };
  auto first = std::find_if(clip.samples.begin(), clip.samples.end(), loud);
  if (first == clip.samples.end()) return clip;
  auto last = std::find_if(clip.samples.rbegin(), clip.samples.rend(), loud);
  const std::size_t f = static_cast<std::size_t>(first - clip.samples.begin());
  const std::size_t l = n - 1 - static_cast<std::size_t>(last - clip.samples.rbegin());
  // 120 ms are kept on each side so that soft beginnings and endings of words survive; at 16,000
  // Hz that is 1,920 samples. The product is formed in 64 bits so that a high rate cannot overflow
  // it.
  const std::size_t margin = static_cast<std::size_t>(std::uint64_t{clip.sample_rate} * 120 / 1000);
  // With first and last loud samples at 8,000 and 30,000 of 48,000, samples 6,080 to 31,920 are
  // kept, which is 25,841. Both ends are held within the clip, and the check on f avoids an
  // unsigned wrap below zero.
  const std::size_t from = f > margin ? f - margin : 0;
  const std::size_t to = std::min(n - 1, l + margin);
  if (from == 0 && to == n - 1) return clip;
  // Cut in place: the clip was moved in, so no second copy of it is made.
  clip.samples.erase(clip.samples.begin() + static_cast<std::ptrdiff_t>(to + 1), clip.samples.end());
  // The front is cut after the back, so the index computed for the back was still right when it
  // was used and fewer samples have to move.
  clip.samples.erase(clip.samples.begin(), clip.samples.begin() + static_cast<std::ptrdiff_t>(from));
  log::out("[zerin] silence trim {} \xE2\x86\x92 {} samples", n, clip.samples.size());
  return clip;
}

// Noise is removed before trimming, so background hiss that would count as loud can fall under the
// threshold first. A clip at another rate than the capture rate is trimmed but not denoised, since
// the suppressor step assumes 16 kHz.
CapturedAudio prepare_clip(CapturedAudio clip, bool noise_removal) {
  if (noise_removal) {
    log::out("[zerin] noise removal on ({} samples @ {} Hz)", clip.samples.size(), clip.sample_rate);
    if (!clip.samples.empty() && clip.sample_rate == kCaptureRate) denoise_16k_in_place(clip.samples);
  }
  return trim_silence(std::move(clip));
}

// --- WAV -------------------------------------------------------------------------

namespace {

// At 16,000 Hz this is 16,000 samples; 15,999 are already too few.
constexpr double kMinClipSeconds = 1.0;

// A file created new in the system temporary directory, removed unless kept.
class TempWav {
 public:
  static std::expected<TempWav, std::string> create() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    std::string name = (dir / "zerin-XXXXXX.wav").string();
    // mkstemps writes the chosen name back into its argument, so it needs a writable copy that
    // ends in a zero byte. The 4 is the length of ".wav", which must follow the six X characters.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = ::mkstemps(buffer.data(), 4);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::FILE* file = ::fdopen(fd, "w+b");
    if (!file) {
      // Saved at once, because close and unlink may overwrite errno.
      const std::string error = std::strerror(errno);
      ::close(fd);
      ::unlink(buffer.data());
      return std::unexpected(error);
    }
    return TempWav(std::string(buffer.data()), file);
  }
  // The source is left with no file and with keep_ set, so its destructor neither closes the
  // stream nor deletes the file that now belongs to the new object.
  TempWav(TempWav&& other) noexcept
      : path_(std::move(other.path_)), file_(std::exchange(other.file_, nullptr)), keep_(std::exchange(other.keep_, true)) {}
  TempWav(const TempWav&) = delete;
  ~TempWav() {
    if (file_) std::fclose(file_);
    if (!keep_) ::unlink(path_.c_str());
  }
  std::FILE* file() const { return file_; }
  const std::string& path() const { return path_; }
  // Call once, while the file is open. The pointer is cleared before the result is known, because
  // a stream may not be used again after fclose even if that failed. Errors in writing out
  // buffered data show up here, hence the check.
  std::expected<void, std::string> close() {
    std::FILE* file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }
  void keep() { keep_ = true; }

 private:
  TempWav(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}
  std::string path_;
  std::FILE* file_;
  bool keep_ = false;
};

// Writes the clip as 16-bit mono and returns the path; from then on the caller has to delete the
// file. Each failure before keep removes it through TempWav.
std::expected<std::string, std::string> write_temp_wav(const CapturedAudio& clip) {
  auto temp = TempWav::create();
  if (!temp) return std::unexpected(fmt::format("temp file: {}", temp.error()));
  auto writer = WavWriter::start(temp->file(), WavSpec{1, clip.sample_rate, 16, WavSampleKind::Int});
  if (!writer) return std::unexpected(fmt::format("wav: {}", writer.error()));
  if (auto written = writer->write_samples(clip.samples); !written)
    return std::unexpected(fmt::format("wav sample: {}", written.error()));
  if (auto finished = writer->finalize(); !finished)
    return std::unexpected(fmt::format("wav finalize: {}", finished.error()));
  if (auto closed = temp->close(); !closed) return std::unexpected(fmt::format("wav finalize: {}", closed.error()));
  // Only after a successful close, when the data has left the stream's buffer and the file is
  // complete.
  temp->keep();
  return temp->path();
}

// The file's bytes in a vector sized once from the file's length.
std::expected<std::vector<unsigned char>, std::string> read_whole_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  std::vector<unsigned char> bytes;
  struct stat info {};
  // If the size cannot be had or is zero, the vector starts empty and the loop below reads the
  // whole file in pieces.
  if (::fstat(::fileno(file), &info) == 0 && info.st_size > 0) bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  // A file that grew since fstat is read to its end all the same.
  unsigned char more[4096];
  for (std::size_t extra; (extra = std::fread(more, 1, sizeof more, file)) > 0;) {
    bytes.resize(got);
    bytes.insert(bytes.end(), more, more + extra);
    got = bytes.size();
  }
  // Asked before fclose, which ends the stream. A short read alone is no error: the vector is then
  // cut to the bytes that arrived.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::unexpected(fmt::format("{}: read failed", path));
  bytes.resize(got);
  return bytes;
}

}  // namespace

// Has three outcomes the caller must tell apart: no value for a clip that is too short, an empty
// vector when the temporary file could not be written or read, and otherwise the bytes of the WAV
// file.
std::optional<std::vector<unsigned char>> clip_to_wav_bytes(const CapturedAudio& clip) {
  // A rate of zero counts as zero seconds, which avoids the division and discards the clip.
  const double seconds =
      clip.sample_rate == 0 ? 0.0 : static_cast<double>(clip.samples.size()) / static_cast<double>(clip.sample_rate);
  if (seconds < kMinClipSeconds) {
    log::out("[zerin] FR-D-09 discarded clip ({:.3f}s < {}s)", seconds, kMinClipSeconds);
    return std::nullopt;
  }
  auto path = write_temp_wav(clip);
  if (!path) {
    log::err("[zerin] failed to write temp WAV: {}", path.error());
    return std::vector<unsigned char>{};
  }
  log::out("[zerin] FR-D-08 clip ready at {} ({} samples)", *path, clip.samples.size());
  std::vector<unsigned char> bytes;
  if (auto read = read_whole_file(*path))
    bytes = std::move(*read);
  else
    log::err("[zerin] failed to read temp WAV: {}", read.error());
  // Reached after a failed read as well, so the recording does not stay on disk. A failed deletion
  // is logged and does not spoil the result.
  if (::unlink(path->c_str()) != 0) log::err("[zerin] failed to delete temp WAV {}: {}", *path, std::strerror(errno));
  return bytes;
}

std::optional<std::vector<unsigned char>> wav_to_pcm16(std::span<const unsigned char> wav) {
  auto reader = WavReader::parse(wav);
  if (!reader) return std::nullopt;
  const WavSpec& spec = reader->spec();
  // No conversion is attempted: anything but 16 kHz mono 16-bit integer audio gives no value.
  if (spec.sample_rate != kCaptureRate || spec.channels != 1 || spec.bits_per_sample != 16 ||
      spec.kind != WavSampleKind::Int)
    return std::nullopt;
  std::vector<unsigned char> pcm;
  pcm.reserve(reader->samples_present() * 2);
  for (std::size_t i = 0; i < reader->sample_count(); ++i) {
    auto sample = reader->read_i16(i);
    // One unreadable sample rejects the whole input, so a caller does not get partial audio.
    if (!sample) return std::nullopt;
    const auto u = static_cast<std::uint16_t>(*sample);
    // The low byte goes first regardless of the machine's own byte order. The sample -2 is FFFE as
    // unsigned and is written as FE FF.
    pcm.push_back(static_cast<unsigned char>(u & 0xFF));
    pcm.push_back(static_cast<unsigned char>(u >> 8));
  }
  return pcm;
}

// Tells transcripts made up only of bracketed notes from real speech. "(music) [applause]." is
// non-speech and so is empty text; "[music] hello" is speech. Plain punctuation without any group,
// such as "...", is not treated as non-speech.
bool is_non_speech_transcript(std::string_view input) {
  std::string_view rest = text::trim(input);
  if (rest.empty()) return true;
  bool any_group = false;
  for (;;) {
    // The whole text is trimmed, so trimming what is left only skips its leading blanks.
    rest = text::trim(rest);
    if (rest.empty()) return any_group;
    const char open = rest.front();
    if (open == '(' || open == '[') {
      // Takes the first matching closer, so nesting is not followed: "((a))" ends its group at the
      // first closer and leaves ")" as trailing punctuation. An unclosed group or one with only
      // blanks inside makes the text count as speech.
      const auto close = rest.find(open == '(' ? ')' : ']', 1);
      if (close == std::string_view::npos) return false;
      if (text::is_blank(rest.substr(1, close - 1))) return false;
      any_group = true;
      rest.remove_prefix(close + 1);
      continue;
    }
    if (!any_group) return false;
    // After at least one group, only ASCII punctuation may follow. Letters, digits, inner blanks
    // and bytes of non-ASCII characters make it speech, so "(music) - (laughs)" is not filtered.
    return std::all_of(rest.begin(), rest.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) || (u >= 123 && u <= 126);
    });
  }
}

// --- consent, privacy page, warm-up, device list -----------------------------------

namespace {

// For log lines only. Quotes and backslashes are escaped, and a missing value reads None, which
// keeps it apart from an empty string.
std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string quoted = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\")";
}

// Marks a throttle that has not been used yet. Zero would not do, because it is a real reading in
// the first millisecond.
constexpr std::uint64_t kNeverOpened = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPrivacyPageIntervalMs = 3'000;

}  // namespace

bool microphone_access_allowed(platform::MicrophoneConsent& consent) {
  const auto [access, desktop_apps] = consent.microphone_permission();
  // Only an exact "Deny" in either value refuses. A missing or different value lets the capture go
  // ahead, and opening the device then shows whether it works.
  if (access == "Deny" || desktop_apps == "Deny") {
    log::out("[voxkite] microphone denied by Windows consent store (access={}, desktop_apps={})",
             debug_optional(access), debug_optional(desktop_apps));
    return false;
  }
  return true;
}

// Times are kept as milliseconds since construction, which lets the last opening fit in one atomic
// number.
PrivacyPageThrottle::PrivacyPageThrottle(const Clock& clock)
    : clock_(clock), origin_(clock.steady_now()), last_ms_(kNeverOpened) {}

// One instance for the whole process, created on first use, so callers that use it share the same
// interval.
PrivacyPageThrottle& PrivacyPageThrottle::process() {
  static PrivacyPageThrottle throttle;
  return throttle;
}

// True at most once per 3,000 ms. After an opening at 5,000, a call at 7,999 is refused and one at
// 8,000 succeeds. Success records the time at once, whatever the caller does with it.
bool PrivacyPageThrottle::try_acquire() {
  const auto since = clock_.steady_now() - origin_;
  const std::uint64_t now =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  std::uint64_t last = last_ms_.load();
  if (last != kNeverOpened) {
    // Another thread may have stored a later time than this one read from the clock; that counts
    // as no time passed and avoids an unsigned wrap.
    const std::uint64_t elapsed = last > now ? 0 : now - last;
    if (elapsed < kPrivacyPageIntervalMs) return false;
  }
  // One exchange: of several callers that saw the same last opening, one wins.
  return last_ms_.compare_exchange_strong(last, now);
}

// True means the user should be told, which includes the case where the page failed to open. False
// means the throttle refused or the system has no such page. The interval is used up in either of
// the last two attempts, opened or not, because the throttle is asked first.
bool open_microphone_privacy_settings(platform::MicrophoneConsent& consent, PrivacyPageThrottle& throttle) {
  if (!throttle.try_acquire()) return false;
  auto opened = consent.open_privacy_page();
  if (!opened) {
    log::err("[zerin] failed to open Windows privacy settings: {}", opened.error());
    return true;
  }
  if (!*opened) return false;  // the system has no such page
  log::out("[zerin] opened Windows microphone privacy settings");
  return true;
}

void notify_microphone_blocked(platform::MicrophoneConsent& consent, const ToastFn& emit_toast,
                               PrivacyPageThrottle& throttle) {
  // The page is tried even without a toast function; the notice is then left out. Because it
  // depends on the same throttle, repeated failures do not pile up notices.
  if (open_microphone_privacy_settings(consent, throttle) && emit_toast)
    emit_toast(std::string(kMicrophoneBlockedNotice), kMicrophoneNoticeMs);
}

// Opens the microphone briefly and discards what it hears, so that a problem comes to light before
// the first real recording. It blocks for the first-frame wait and the hold time and so belongs on
// a background thread.
void mic_warmup_job(platform::AudioHost& host, platform::MicrophoneConsent& consent, const ToastFn& emit_toast,
                    const std::optional<std::string>& input_device, const WarmupOptions& options) {
  auto capture = open_input_stream(host, input_device, true, std::nullopt, options.first_frames);
  if (capture) {
    std::this_thread::sleep_for(options.hold);
    capture->stream.reset();
    log::out("[zerin] mic warm-up complete");
    return;
  }
  const CaptureError& error = capture.error();
  log::err("[zerin] mic warm-up skipped: {}", error.text());
  // Access errors are recognised by their text, since the stream error carries no separate code.
  // Other failures are only logged, because the privacy page would not help with them.
  if (error.kind == CaptureError::Kind::Stream &&
      (error.detail.find("Access is denied") != std::string::npos ||
       error.detail.find("0x80070005") != std::string::npos)) {
    notify_microphone_blocked(consent, emit_toast,
                              options.throttle ? *options.throttle : PrivacyPageThrottle::process());
  }
}

void spawn_mic_warmup(std::shared_ptr<platform::AudioHost> host, std::shared_ptr<platform::MicrophoneConsent> consent,
                      ToastFn emit_toast, std::optional<std::string> input_device) {
  // Wraps a host that is already open so that both overloads share one path.
  spawn_mic_warmup([host] { return host; }, std::move(consent), std::move(emit_toast), std::move(input_device));
}

void spawn_mic_warmup(std::function<std::shared_ptr<platform::AudioHost>()> open_host,
                      std::shared_ptr<platform::MicrophoneConsent> consent, ToastFn emit_toast,
                      std::optional<std::string> input_device) {
  (void)threads::spawn_detached("zerin-mic-warmup", [open_host, consent, emit_toast, input_device] {
    // The host is opened on the new thread, so a slow audio system does not hold up the caller.
    // Without a host the warm-up is skipped, and a thread that cannot be started is ignored, as
    // nothing depends on it.
    if (auto host = open_host()) mic_warmup_job(*host, *consent, emit_toast, input_device);
  });
}

nlohmann::ordered_json to_json(const AudioInputDevice& device) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = device.id;
  j["name"] = device.name;
  j["is_default"] = device.is_default;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<AudioInputDevice>& devices) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& d : devices) j.push_back(to_json(d));
  return j;
}

// The default device is recognised by name, because the listing carries no mark for it. If its
// name is unreadable or empty, no entry is marked; a failed listing gives an empty list and not an
// error.
std::vector<AudioInputDevice> list_audio_input_devices(platform::AudioHost& host) {
  std::optional<std::string> default_name;
  if (auto device = host.default_input_device()) {
    auto name = device->name();
    if (name && !name->empty()) default_name = *name;
  }
  auto devices = host.input_devices();
  if (!devices) return {};
  std::vector<AudioInputDevice> list;
  for (const auto& device : *devices) {
    auto name = device->name();
    if (!name) continue;
    // The name doubles as the id, which fits open_input_stream, where the configured device is
    // looked up by name.
    list.push_back({*name, *name, default_name && *name == *default_name});
  }
  return list;
}

}  // namespace voxkite::audio
