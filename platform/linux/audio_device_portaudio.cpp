// The audio device layer on PortAudio (through ALSA, and its PulseAudio plugin on a
// desktop).
//
// Input: PortAudio's real-time callback only copies the device's bytes into a
// lock-free ring and wakes a delivery thread; the delivery thread hands blocks to the
// stream's data callback, so that callback may lock and allocate. Output: the data
// callback runs inside PortAudio's callback and must neither allocate nor lock.
//
// PortAudio's own API is not safe to call from several threads at once, so every
// call into it outside the callbacks is serialised.
#include "platform/audio_device.hpp"
#include "base/threads.hpp"

#include <alsa/asoundlib.h>
#include <portaudio.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace voxkite::platform {
namespace {

// Lists audio devices and runs capture and playback streams on them. A host hands out devices and
// a device builds streams, and each of them holds the shared library object, so PortAudio is
// terminated after the last one is gone. A stream is opened when built, runs once started and is
// closed by its destructor. Captured bytes pass from the callback through the ring to the delivery
// thread, while playback is filled directly in the callback. The mutex returned here is not
// recursive: code holding it must not start or destroy an open stream, or release the last library
// reference.
std::mutex& pa_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Call with pa_mutex() held, straight after the failing call: the host error is process-wide and
// another call could replace it. The host's own text is preferred as more specific; if it is
// missing or empty, PortAudio's general text is used.
std::string pa_error_text(PaError error) {
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) return info->errorText;
  }
  return Pa_GetErrorText(error);
}

// ALSA writes its probing failures straight to stderr; keep our streams ours.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// One PortAudio initialisation shared by all live hosts; the device list is read when
// it is made, so a host made after every earlier one is gone sees the current devices.
class PaLibrary {
 public:
  // Does not throw when PortAudio fails to start; the text is kept and ok() turns false.
  PaLibrary() {
    std::lock_guard lock(pa_mutex());
    // Must come before Pa_Initialize, which does the probing that prints.
    snd_lib_error_set_handler(quiet_alsa);
    const PaError error = Pa_Initialize();
    if (error != paNoError) error_ = pa_error_text(error);
  }
  ~PaLibrary() {
    // A failed Pa_Initialize must not be paired with Pa_Terminate.
    if (!error_.empty()) return;
    std::lock_guard lock(pa_mutex());
    Pa_Terminate();
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The weak pointer lets the library end with its last user. This mutex is separate from
  // pa_mutex() because the constructor called below locks that one. A failed library is shared in
  // the same way, so its error persists until its holders are gone.
  static std::shared_ptr<PaLibrary> acquire() {
    static std::mutex mutex;
    static std::weak_ptr<PaLibrary> current;
    std::lock_guard lock(mutex);
    if (auto library = current.lock()) return library;
    auto library = std::make_shared<PaLibrary>();
    current = library;
    return library;
  }

 private:
  std::string error_;
};

// The streams here use two formats, paFloat32 and paInt16, so anything but float is two bytes.
std::size_t sample_bytes(PaSampleFormat format) { return format == paFloat32 ? 4 : 2; }

// Single-producer single-consumer byte ring; the producer is PortAudio's callback.
class ByteRing {
 public:
  // Rounds up to a power of two so that a mask can replace the modulo. Two seconds of mono 16-bit
  // sound at 48000 Hz need 192000 bytes and get 262144.
  explicit ByteRing(std::size_t min_capacity) {
    std::size_t capacity = 1;
    while (capacity < min_capacity) capacity <<= 1;
    data_.resize(capacity);
    mask_ = capacity - 1;
  }
  // All or nothing: a block that does not fit is refused whole, so the ring never holds part of a
  // frame. Call from the producer thread only.
  bool write(const unsigned char* bytes, std::size_t n) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // Acquire pairs with the release in read(): space counts as free once the reader has finished
    // copying out of it.
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    // The positions keep growing and are masked just for indexing, so their difference is the
    // number of bytes in use: 0 when empty, the capacity when full. Unsigned wraparound does not
    // disturb it.
    if (data_.size() - (head - tail) < n) return false;
    const std::size_t at = head & mask_;
    // Splits the copy at the end of the buffer. With capacity 8, head 14 and n 4, at is 6: two
    // bytes go to 6 and 7, the other two to 0 and 1. Without a wrap the second copy has length
    // zero.
    const std::size_t first = std::min(n, data_.size() - at);
    std::memcpy(&data_[at], bytes, first);
    std::memcpy(&data_[0], bytes + first, n - first);
    // Published after the copies, so a reader that sees the new head also sees the bytes.
    head_.store(head + n, std::memory_order_release);
    return true;
  }
  // For the consumer thread: it owns tail_, so a relaxed load is enough there. The producer may
  // add more meanwhile, so the result is a lower bound.
  std::size_t available() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }
  // The caller must keep n within available(); it is not checked here.
  void read(unsigned char* out, std::size_t n) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t at = tail & mask_;
    const std::size_t first = std::min(n, data_.size() - at);
    std::memcpy(out, &data_[at], first);
    std::memcpy(out + first, &data_[0], n - first);
    // Hands the space back after copying; done earlier, the producer could overwrite bytes still
    // being read.
    tail_.store(tail + n, std::memory_order_release);
  }

 private:
  std::vector<unsigned char> data_;
  std::size_t mask_ = 0;
  // Advanced by write() alone, as tail_ is by read(); this is what lets the ring do without a
  // lock.
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

class PaInputStream final : public AudioStream {
 public:
  PaInputStream(std::shared_ptr<PaLibrary> library, std::uint16_t channels, std::uint32_t rate, PaSampleFormat format,
                InputCallback data, ErrorCallback error)
      : library_(std::move(library)),
        channels_(channels),
        format_(format),
        frame_bytes_(sample_bytes(format) * channels),
        ring_(static_cast<std::size_t>(rate) * frame_bytes_ * 2),  // two seconds
        data_(std::move(data)),
        error_(std::move(error)) {
    // Starts at zero, so the delivery thread sleeps until the first block or its timeout.
    sem_init(&wake_, 0, 0);
  }

  // The caller holds pa_mutex(). PortAudio keeps the this pointer for its callback, so the object
  // must stay at its address until the stream is closed.
  PaError open(PaDeviceIndex device, std::uint32_t rate) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = channels_;
    params.sampleFormat = format_;
    // Latency is in seconds; 20 ms stands in when the device has no information.
    params.suggestedLatency = info ? info->defaultLowInputLatency : 0.02;
    // The null output parameters make this a capture-only stream.
    return Pa_OpenStream(&stream_, &params, nullptr, rate, paFramesPerBufferUnspecified, paNoFlag, &PaInputStream::callback,
                         this);
  }

  std::expected<void, std::string> start() override {
    // The thread is started before the stream so that the first blocks have a reader. If the
    // stream then fails to start, the thread stays and a later start() reuses it.
    if (!delivery_) {
      auto thread = threads::spawn("voxkite-audio-input", [this] { deliver_loop(); });
      if (!thread) return std::unexpected(thread.error());
      delivery_.emplace(std::move(*thread));
    }
    std::lock_guard lock(pa_mutex());
    const PaError error = Pa_StartStream(stream_);
    if (error != paNoError) return std::unexpected(pa_error_text(error));
    return {};
  }

  // The order matters: closing first ends the callbacks, which use the ring and the semaphore.
  // Then the flag is set and the post wakes the thread to see it, and the semaphore is destroyed
  // after the join because the loop waits on it. Sound still in the ring is discarded.
  ~PaInputStream() override {
    if (stream_) {
      // Held for the close alone and released before the join, so a data callback that needs this
      // mutex can still finish.
      std::lock_guard lock(pa_mutex());
      Pa_CloseStream(stream_);  // aborts a running stream; no callback runs after it
    }
    stop_.store(true);
    sem_post(&wake_);
    if (delivery_ && delivery_->joinable()) delivery_->join();
    sem_destroy(&wake_);
  }

 private:
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<PaInputStream*>(user);
    // Two kinds of loss share one counter: the device's own overflow, and a block refused below
    // because the ring is full.
    if (flags & paInputOverflow) self->overflows_.fetch_add(1, std::memory_order_relaxed);
    if (input && frames > 0) {
      if (!self->ring_.write(static_cast<const unsigned char*>(input), frames * self->frame_bytes_))
        self->overflows_.fetch_add(1, std::memory_order_relaxed);
      // Posted even when the block was dropped, so the reader wakes to report the loss and make
      // room.
      sem_post(&self->wake_);
    }
    return paContinue;
  }

  void deliver_loop() {
    // The buffers live outside the loop so that their memory is reused from block to block.
    std::vector<unsigned char> bytes;
    std::vector<float> f32;
    std::vector<std::int16_t> i16;
    std::vector<std::uint16_t> u16;
    for (;;) {
      timespec until{};
      // sem_timedwait takes an absolute CLOCK_REALTIME time, not a duration. Adding 100 ms can
      // pass a full second: 950,000,000 ns becomes 1,050,000,000 and is carried to one more second
      // and 50,000,000 ns.
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 100'000'000;
      if (until.tv_nsec >= 1'000'000'000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000;
      }
      // The result is ignored on purpose: a post, a timeout and a signal all lead to the same
      // checks. The timeout also brings out overflows that were counted without a post.
      sem_timedwait(&wake_, &until);
      if (stop_.load()) return;
      // The exchange resets the counter, so several losses since the last round give one report.
      if (overflows_.exchange(0) > 0 && error_) error_("input overflow: samples were dropped");
      // Rounds down to whole frames: with 4-byte frames, 1026 bytes would give 1024.
      const std::size_t n = ring_.available() / frame_bytes_ * frame_bytes_;
      // One round may take several blocks, so the posts left over from them can wake the thread to
      // an empty ring.
      if (n == 0) continue;
      bytes.resize(n);
      ring_.read(bytes.data(), n);
      if (auto* f = std::get_if<InputF32>(&data_)) {
        f32.resize(n / 4);
        std::memcpy(f32.data(), bytes.data(), n);
        (*f)(f32);
      } else if (auto* i = std::get_if<InputI16>(&data_)) {
        i16.resize(n / 2);
        std::memcpy(i16.data(), bytes.data(), n);
        (*i)(i16);
      } else if (auto* u = std::get_if<InputU16>(&data_)) {
        // PortAudio has no unsigned 16-bit format: capture signed and offset it.
        i16.resize(n / 2);
        std::memcpy(i16.data(), bytes.data(), n);
        // Adding 32768 moves the signed range onto the unsigned one: -32768 becomes 0, 0 becomes
        // 32768 and 32767 becomes 65535.
        u16.resize(i16.size());
        for (std::size_t k = 0; k < i16.size(); ++k)
          u16[k] = static_cast<std::uint16_t>(static_cast<std::int32_t>(i16[k]) + 32768);
        (*u)(u16);
      }
    }
  }

  // Declared first and so destroyed last, after the destructor body has closed the stream.
  std::shared_ptr<PaLibrary> library_;
  std::uint16_t channels_;
  PaSampleFormat format_;
  // Must be declared before ring_, whose size is computed from it.
  std::size_t frame_bytes_;
  ByteRing ring_;
  InputCallback data_;
  ErrorCallback error_;
  PaStream* stream_ = nullptr;
  sem_t wake_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> overflows_{0};
  std::optional<threads::Thread> delivery_;  // started with the stream
};

class PaOutputStream final : public AudioStream {
 public:
  PaOutputStream(std::shared_ptr<PaLibrary> library, std::uint16_t channels, OutputCallback data, ErrorCallback error)
      : library_(std::move(library)), channels_(channels), data_(std::move(data)), error_(std::move(error)) {
    // Sized here so that the callback need not allocate: stereo gets 8192 samples. The other
    // formats write straight into PortAudio's buffer and need no scratch.
    if (std::holds_alternative<OutputU16>(data_)) u16_scratch_.resize(kScratchFrames * std::max<std::uint16_t>(channels_, 1));
  }

  PaError open(PaDeviceIndex device, std::uint32_t rate) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = channels_;
    // Unsigned output is opened as signed 16-bit too, and the callback converts it.
    params.sampleFormat = std::holds_alternative<OutputF32>(data_) ? paFloat32 : paInt16;
    params.suggestedLatency = info ? info->defaultLowOutputLatency : 0.05;
    return Pa_OpenStream(&stream_, nullptr, &params, rate, paFramesPerBufferUnspecified, paNoFlag,
                         &PaOutputStream::callback, this);
  }

  std::expected<void, std::string> start() override {
    std::lock_guard lock(pa_mutex());
    const PaError error = Pa_StartStream(stream_);
    if (error != paNoError) return std::unexpected(pa_error_text(error));
    return {};
  }

  // A stream that never opened has nothing to close. The lock ends with this body, before library_
  // is released, since dropping the last library reference locks the same mutex.
  ~PaOutputStream() override {
    if (!stream_) return;
    std::lock_guard lock(pa_mutex());
    Pa_CloseStream(stream_);
  }

 private:
  static constexpr std::size_t kScratchFrames = 4096;

  static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaOutputStream*>(user);
    // Counts samples, not frames: 512 stereo frames are 1024. The data callback has to fill the
    // whole span, silence included, because the buffer is not cleared first.
    const std::size_t n = frames * self->channels_;
    if (auto* f = std::get_if<OutputF32>(&self->data_)) {
      (*f)(std::span(static_cast<float*>(output), n));
    } else if (auto* i = std::get_if<OutputI16>(&self->data_)) {
      (*i)(std::span(static_cast<std::int16_t*>(output), n));
    } else if (auto* u = std::get_if<OutputU16>(&self->data_)) {
      // No unsigned 16-bit format in PortAudio: fill the preallocated scratch in
      // pieces and shift each piece to signed.
      auto* out = static_cast<std::int16_t*>(output);
      // 10000 stereo frames are 20000 samples, asked for in pieces of 8192, 8192 and 3616. The
      // data callback can therefore run several times for one buffer.
      const std::size_t piece = self->u16_scratch_.size();
      for (std::size_t done = 0; done < n; done += piece) {
        const std::size_t len = std::min(piece, n - done);
        std::span<std::uint16_t> scratch(self->u16_scratch_.data(), len);
        (*u)(scratch);
        // The reverse of the capture shift: 0 becomes -32768 and 32768, the unsigned midpoint,
        // becomes silence at 0.
        for (std::size_t k = 0; k < len; ++k)
          out[done + k] = static_cast<std::int16_t>(static_cast<std::int32_t>(scratch[k]) - 32768);
      }
    }
    return paContinue;
  }

  std::shared_ptr<PaLibrary> library_;
  std::uint16_t channels_;
  OutputCallback data_;
  ErrorCallback error_;
  std::vector<std::uint16_t> u16_scratch_;
  PaStream* stream_ = nullptr;
};

// The index has meaning only for the device list of the current initialisation, so the device
// keeps the library alive along with it.
class PaDevice final : public AudioDevice {
 public:
  PaDevice(std::shared_ptr<PaLibrary> library, PaDeviceIndex index) : library_(std::move(library)), index_(index) {}

  std::expected<std::string, std::string> name() const override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info || !info->name) return std::unexpected(std::string("device information unavailable"));
    return std::string(info->name);
  }

  std::expected<StreamConfig, std::string> default_input_config() const override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info) return std::unexpected(std::string("device information unavailable"));
    if (info->maxInputChannels <= 0) return std::unexpected(std::string("the device has no input channels"));
    // Dictation wants one voice: take at most two channels even where the layer
    // offers many (the PulseAudio plugin offers 32).
    return StreamConfig{static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2)),
                        static_cast<std::uint32_t>(info->defaultSampleRate), SampleFormat::I16};
  }

  // A rate the device refuses is left out, and if all are refused the result is an empty list, not
  // an error. Accepting 44100 and 48000 gives two ranges, each with equal ends. The order of the
  // rates is kept, so 16000 comes first when supported.
  std::expected<std::vector<ConfigRange>, std::string> supported_input_configs() const override {
    auto config = default_input_config();
    if (!config) return std::unexpected(config.error());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    PaStreamParameters params{};
    params.device = index_;
    params.channelCount = config->channels;
    params.sampleFormat = paInt16;
    params.suggestedLatency = info->defaultLowInputLatency;
    // PortAudio answers per rate, not per range: each supported standard rate is a
    // range of its own.
    std::vector<ConfigRange> ranges;
    std::lock_guard lock(pa_mutex());
    for (std::uint32_t rate : {16'000u, 8'000u, 11'025u, 22'050u, 32'000u, 44'100u, 48'000u, 96'000u}) {
      if (Pa_IsFormatSupported(&params, nullptr, rate) == paFormatIsSupported)
        ranges.push_back({config->channels, rate, rate, SampleFormat::I16});
    }
    return ranges;
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(std::uint16_t channels,
                                                                              std::uint32_t sample_rate,
                                                                              InputCallback data,
                                                                              ErrorCallback error) override {
    // Read before data is moved into the stream. Unsigned input is captured as paInt16 and shifted
    // during delivery.
    const PaSampleFormat format = std::holds_alternative<InputF32>(data) ? paFloat32 : paInt16;
    auto stream = std::make_unique<PaInputStream>(library_, channels, sample_rate, format, std::move(data), std::move(error));
    // Taken after stream is declared, so on a failed open it is released before the stream's
    // destructor runs, which may lock it again.
    std::lock_guard lock(pa_mutex());
    if (const PaError e = stream->open(index_, sample_rate); e != paNoError) return std::unexpected(pa_error_text(e));
    return stream;
  }

  std::expected<StreamConfig, std::string> default_output_config() const override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info) return std::unexpected(std::string("device information unavailable"));
    if (info->maxOutputChannels <= 0) return std::unexpected(std::string("the device has no output channels"));
    // Playback defaults to float, unlike capture, and is likewise held to two channels.
    return StreamConfig{static_cast<std::uint16_t>(std::min(info->maxOutputChannels, 2)),
                        static_cast<std::uint32_t>(info->defaultSampleRate), SampleFormat::F32};
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(std::uint16_t channels,
                                                                               std::uint32_t sample_rate,
                                                                               OutputCallback data,
                                                                               ErrorCallback error) override {
    // The stream derives its sample format from the callback type itself. As with input, it is
    // declared before the lock so that it outlives it.
    auto stream = std::make_unique<PaOutputStream>(library_, channels, std::move(data), std::move(error));
    std::lock_guard lock(pa_mutex());
    if (const PaError e = stream->open(index_, sample_rate); e != paNoError) return std::unexpected(pa_error_text(e));
    return stream;
  }

 private:
  std::shared_ptr<PaLibrary> library_;
  PaDeviceIndex index_;
};

class PaHost final : public AudioHost {
 public:
  // A failed initialisation does not stop construction; it shows up later as an error from
  // input_devices() and as null from the two default device calls.
  PaHost() : library_(PaLibrary::acquire()) {}

  std::expected<std::vector<std::shared_ptr<AudioDevice>>, std::string> input_devices() override {
    if (!library_->ok()) return std::unexpected(library_->error());
    std::lock_guard lock(pa_mutex());
    const PaDeviceIndex count = Pa_GetDeviceCount();
    // A negative count is a PortAudio error code; zero is a valid answer and gives an empty list.
    if (count < 0) return std::unexpected(pa_error_text(count));
    std::vector<std::shared_ptr<AudioDevice>> devices;
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      // Keeps PortAudio's own index, which differs from the position in this vector once an
      // output-only device has been skipped.
      if (info && info->maxInputChannels > 0) devices.push_back(std::make_shared<PaDevice>(library_, i));
    }
    return devices;
  }

  // Null stands both for a failed initialisation and for having no default device.
  std::shared_ptr<AudioDevice> default_input_device() override {
    if (!library_->ok()) return nullptr;
    std::lock_guard lock(pa_mutex());
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) return nullptr;
    return std::make_shared<PaDevice>(library_, index);
  }

  std::shared_ptr<AudioDevice> default_output_device() override {
    if (!library_->ok()) return nullptr;
    std::lock_guard lock(pa_mutex());
    const PaDeviceIndex index = Pa_GetDefaultOutputDevice();
    if (index == paNoDevice) return nullptr;
    return std::make_shared<PaDevice>(library_, index);
  }

 private:
  std::shared_ptr<PaLibrary> library_;
};

}  // namespace

// Each call makes a new host, but it joins the library already in use. Devices and streams hold
// that library too, so a fresh device list needs all of them released, not just the earlier hosts.
std::shared_ptr<AudioHost> system_audio_host() { return std::make_shared<PaHost>(); }

}  // namespace voxkite::platform
