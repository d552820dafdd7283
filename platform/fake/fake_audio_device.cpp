/*
 * Plays the device's side of the audio layer for tests. Starting an input stream copies its
 * callbacks into the device, and from then on feed and raise_error run them on the thread of
 * whoever calls. An output stream instead runs its own thread, which pulls buffers and stores them
 * in the device. Two locks order the input side: feed_mutex_ is held across a callback, mutex_
 * just around the state, and where both are needed feed_mutex_ is taken first.
 */
#include "platform/fake/fake_audio_device.hpp"

namespace voxkite::platform::fake {

namespace {

// The block must hold the sample type the callback takes; on a mismatch, say float samples for an
// InputI16 callback, nothing is called and feed still returns true.
void deliver(const InputCallback& data, const InputBlock& block) {
  if (auto* f = std::get_if<InputF32>(&data)) {
    if (auto* b = std::get_if<std::vector<float>>(&block)) (*f)(*b);
  } else if (auto* i = std::get_if<InputI16>(&data)) {
    if (auto* b = std::get_if<std::vector<std::int16_t>>(&block)) (*i)(*b);
  } else if (auto* u = std::get_if<InputU16>(&data)) {
    if (auto* b = std::get_if<std::vector<std::uint16_t>>(&block)) (*u)(*b);
  }
}

}  // namespace

class FakeInputStream final : public AudioStream {
 public:
  FakeInputStream(std::shared_ptr<FakeAudioDevice> device, InputCallback data, ErrorCallback error)
      : device_(std::move(device)), data_(std::move(data)), error_(std::move(error)) {}

  std::expected<void, std::string> start() override {
    if (device_->options_.start_error) return std::unexpected(*device_->options_.start_error);
    {
      std::lock_guard lock(device_->mutex_);
      // Registered before the on_start blocks go out, since feed refuses a block while running_ is
      // empty. The lock ends first because feed takes it itself.
      device_->running_ = FakeAudioDevice::Running{data_, error_};
    }
    for (const auto& block : device_->options_.on_start) device_->feed(block);
    return {};
  }

  ~FakeInputStream() override {
    {
      // The hang comes before feed_mutex_ is taken, and the wait gives up mutex_, so feed still
      // delivers blocks while the release is held back.
      std::unique_lock lock(device_->mutex_);
      if (device_->options_.hang_on_release)
        device_->changed_.wait(lock, [&] { return device_->release_allowed_; });
    }
    // No callback runs after this point.
    std::lock_guard feeding(device_->feed_mutex_);
    std::lock_guard lock(device_->mutex_);
    device_->running_.reset();
    device_->stream_alive_ = false;
    // The callbacks are dropped before mutex_ is released, so wait_input_released cannot report
    // the stream gone while they still exist here.
    data_ = {};
    error_ = {};
    device_->changed_.notify_all();
  }

 private:
  std::shared_ptr<FakeAudioDevice> device_;
  InputCallback data_;
  ErrorCallback error_;
};

class FakeOutputStream final : public AudioStream {
 public:
  FakeOutputStream(std::shared_ptr<FakeAudioDevice> device, std::uint16_t channels, OutputCallback data)
      : device_(std::move(device)), channels_(channels == 0 ? 1 : channels), data_(std::move(data)) {}

  std::expected<void, std::string> start() override {
    if (device_->options_.start_error) return std::unexpected(*device_->options_.start_error);
    if (device_->options_.pull_frames == 0) return {};
    puller_ = std::thread([this] {
      while (!stop_.load()) {
        pull(device_->options_.pull_frames);
        std::this_thread::sleep_for(device_->options_.pull_every);
      }
    });
    return {};
  }

  ~FakeOutputStream() override {
    // The flag comes first, or join would not return; the thread uses this object's members, so it
    // must end before they are destroyed. Joining can take one pull plus one sleep.
    stop_.store(true);
    if (puller_.joinable()) puller_.join();
  }

 private:
  void pull(std::size_t frames) {
    // Samples, not frames: 480 frames on 2 channels give a buffer of 960.
    const std::size_t n = frames * channels_;
    if (auto* f = std::get_if<OutputF32>(&data_)) {
      // Prefilled so that samples the callback leaves unwritten show up in the recorded buffer.
      std::vector<float> buffer(n, -9.0f);
      (*f)(buffer);
      record(std::move(buffer));
    } else if (auto* i = std::get_if<OutputI16>(&data_)) {
      std::vector<std::int16_t> buffer(n, -9);
      (*i)(buffer);
      record(std::move(buffer));
    } else if (auto* u = std::get_if<OutputU16>(&data_)) {
      std::vector<std::uint16_t> buffer(n, 9);
      (*u)(buffer);
      record(std::move(buffer));
    }
  }
  template <typename V>
  void record(V buffer) {
    std::lock_guard lock(device_->mutex_);
    device_->output_buffers.emplace_back(std::move(buffer));
    device_->output_calls.fetch_add(1);
  }

  std::shared_ptr<FakeAudioDevice> device_;
  std::size_t channels_;
  OutputCallback data_;
  std::thread puller_;
  std::atomic<bool> stop_{false};
};

std::expected<std::unique_ptr<AudioStream>, std::string> FakeAudioDevice::build_input_stream(
    std::uint16_t channels, std::uint32_t sample_rate, InputCallback data, ErrorCallback error) {
  if (options_.build_error) return std::unexpected(*options_.build_error);
  {
    std::lock_guard lock(mutex_);
    built_channels = channels;
    built_rate = sample_rate;
    built_input_kind = data.index();
    // Alive from building, not from starting, so wait_input_released also waits for a stream that
    // was never started.
    stream_alive_ = true;
  }
  input_streams_built.fetch_add(1);
  // shared_from_this needs the device to be owned by a shared_ptr already; the stream's copy then
  // keeps the device alive.
  return std::make_unique<FakeInputStream>(shared_from_this(), std::move(data), std::move(error));
}

std::expected<std::unique_ptr<AudioStream>, std::string> FakeAudioDevice::build_output_stream(
    std::uint16_t channels, std::uint32_t sample_rate, OutputCallback data, ErrorCallback) {
  if (options_.build_error) return std::unexpected(*options_.build_error);
  {
    std::lock_guard lock(mutex_);
    built_channels = channels;
    built_rate = sample_rate;
  }
  return std::make_unique<FakeOutputStream>(shared_from_this(), channels, std::move(data));
}

bool FakeAudioDevice::feed(const InputBlock& block) {
  std::lock_guard feeding(feed_mutex_);
  InputCallback data;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    // Copied so that the callback runs without mutex_ and may call input_running. feed_mutex_
    // stays held, so the stream's destructor waits for the callback, and the callback must not
    // call feed itself.
    data = running_->data;
  }
  deliver(data, block);
  return true;
}

bool FakeAudioDevice::raise_error(std::string_view text) {
  std::lock_guard feeding(feed_mutex_);
  ErrorCallback error;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    error = running_->error;
  }
  if (error) error(text);
  return true;
}

bool FakeAudioDevice::input_running() const {
  std::lock_guard lock(mutex_);
  return running_.has_value();
}

bool FakeAudioDevice::wait_input_released(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return !stream_alive_; });
}

void FakeAudioDevice::release_stream_destruction() {
  std::lock_guard lock(mutex_);
  // Stays set: a release asked for before the destruction lets it through, and later streams on
  // this device do not hang either.
  release_allowed_ = true;
  changed_.notify_all();
}

class FakeDeviceWatch final : public DeviceWatch {
 public:
  FakeDeviceWatch(FakeAudioHost& host, int id) : host_(host), id_(id) {}
  ~FakeDeviceWatch() override {
    std::lock_guard lock(host_.watch_mutex_);
    std::erase_if(host_.watches_, [this](const auto& w) { return w.first == id_; });
  }

 private:
  FakeAudioHost& host_;
  int id_;
};

std::unique_ptr<DeviceWatch> FakeAudioHost::watch_input_devices(std::function<void()> changed) {
  std::lock_guard lock(watch_mutex_);
  // Ids are not reused, so a watch removes just its own entry however the list has shifted.
  const int id = next_watch_++;
  watches_.emplace_back(id, std::move(changed));
  return std::make_unique<FakeDeviceWatch>(*this, id);
}

// Called under the lock, as the layer calls its watches on its one thread: a watch
// being destroyed waits for a running call.
int FakeAudioHost::announce_change() {
  std::lock_guard lock(watch_mutex_);
  for (auto& w : watches_) w.second();
  return static_cast<int>(watches_.size());
}

int FakeAudioHost::live_watches() const {
  std::lock_guard lock(watch_mutex_);
  return static_cast<int>(watches_.size());
}

}  // namespace voxkite::platform::fake
