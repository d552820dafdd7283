// The audio device layer on the sound server's own client library (libpulse), which
// PulseAudio and PipeWire's PulseAudio service both answer. Input devices are the
// server's sources under the descriptions the desktop's sound settings show; the
// default is the server's default source; the server tells every change as it
// happens, and a stream records from the very source that was chosen.
//
// One threaded main loop per connection runs every callback of libpulse. Calls from
// other threads take the loop's lock, start an operation and wait for it, each wait
// bounded. Input data callbacks run on the loop's thread as the server's blocks
// arrive (they may lock and allocate: the loop has nothing real-time about it).
// Output data callbacks fill the server's own write buffer in place.
//
// The connection is made when a host is first asked; when the server goes away (or
// was never there) the next question makes a new one.
#include "platform/audio_device.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace voxkite::platform {
namespace {

constexpr pa_usec_t kConnectLimit = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kCallLimit = 5 * PA_USEC_PER_SEC;
// What the server hands a record stream at a time: small enough that a capture sees
// its first frames at once and a live chunk leaves on time.
constexpr pa_usec_t kInputFragment = 20 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kOutputLatency = 50 * PA_USEC_PER_MSEC;

// The watches of one host; calls run on a loop's thread, under the lock, so that
// ending a watch waits for a running call.
class Watchers {
 public:
  int add(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    const int id = next_++;
    list_.emplace_back(id, std::move(changed));
    return id;
  }
  void remove(int id) {
    std::lock_guard lock(mutex_);
    std::erase_if(list_, [id](const auto& w) { return w.first == id; });
  }
  void notify() {
    std::lock_guard lock(mutex_);
    for (auto& w : list_) w.second();
  }
  bool any() {
    std::lock_guard lock(mutex_);
    return !list_.empty();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::function<void()>>> list_;
  int next_ = 0;
};

// One connection to the server with its main loop.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static std::expected<std::shared_ptr<Connection>, std::string> open(std::shared_ptr<Watchers> watchers) {
    auto c = std::make_shared<Connection>();
    c->watchers_ = std::move(watchers);
    if (auto made = c->connect(); !made) return std::unexpected(made.error());
    return c;
  }

  ~Connection() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Holds the loop's lock for a call from another thread.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  Lock lock() const { return Lock(loop_); }

  bool ready() const {
    Lock held(loop_);
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }
  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  std::string error_text() const { return context_ ? pa_strerror(pa_context_errno(context_)) : "no sound server"; }

  // With the lock held: waits until `done` holds, or `limit` passes. Every callback of
  // this layer signals the loop, so the waiter looks again after each.
  template <typename Done>
  bool wait_until(Done done, pa_usec_t limit) const {
    struct Deadline {
      pa_threaded_mainloop* loop;
      bool passed = false;
    } deadline{loop_};
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + limit,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
          auto* d = static_cast<Deadline*>(user);
          d->passed = true;
          pa_threaded_mainloop_signal(d->loop, 0);
        },
        &deadline);
    while (!done() && !deadline.passed) pa_threaded_mainloop_wait(loop_);
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
  }

  // With the lock held: runs an operation to its end; false when it failed to start or
  // did not end in time (it is then cancelled).
  bool run(pa_operation* op) const {
    if (!op) return false;
    const bool ended = wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kCallLimit);
    if (!ended) pa_operation_cancel(op);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return ended && done;
  }

  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

  struct Server {
    std::string default_source;
    std::string default_sink;
  };
  // With the lock held.
  std::expected<Server, std::string> server() const {
    struct Out {
      const Connection* self;
      std::optional<Server> server;
    } out{this, std::nullopt};
    auto* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* o = static_cast<Out*>(user);
          if (info)
            o->server = Server{info->default_source_name ? info->default_source_name : "",
                               info->default_sink_name ? info->default_sink_name : ""};
          o->self->signal();
        },
        &out);
    if (!run(op) || !out.server) return std::unexpected(error_text());
    return *out.server;
  }

 private:
  std::expected<void, std::string> connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(std::string("cannot make the sound server's main loop"));
    pa_threaded_mainloop_set_name(loop_, "voxkite-pulse");
    Lock held(loop_);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "VoxKite");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "voxkite");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "voxkite");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "VoxKite", props);
    pa_proplist_free(props);
    if (!context_) return std::unexpected(std::string("cannot make a sound server context"));
    pa_context_set_state_callback(
        context_,
        [](pa_context* c, void* user) {
          auto* self = static_cast<Connection*>(user);
          const auto state = pa_context_get_state(c);
          // A server that goes away takes its sources along.
          if (state == PA_CONTEXT_FAILED && self->subscribed_) self->watchers_->notify();
          self->signal();
        },
        this);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* user) {
          auto* self = static_cast<Connection*>(user);
          const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
          const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
          // A source's changes of state (running, idle) and volume are no change of
          // the list; a new or removed source is, and so is a new default (a server
          // change).
          if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
              (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind != PA_SUBSCRIPTION_EVENT_CHANGE))
            self->watchers_->notify();
        },
        this);
    // Never start a server of our own: the desktop's is the one to use.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(error_text());
    if (pa_threaded_mainloop_start(loop_) < 0) return std::unexpected(std::string("cannot start the sound server's main loop"));
    const bool settled = wait_until(
        [this] {
          const auto s = pa_context_get_state(context_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        kConnectLimit);
    if (!settled) return std::unexpected(std::string("the sound server did not answer"));
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return std::unexpected(error_text());
    return {};
  }

 public:
  // With the lock held: asks the server for the events the watches need (once).
  void subscribe() {
    if (subscribed_) return;
    if (run(pa_context_subscribe(
            context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
            [](pa_context*, int, void* user) { static_cast<Connection*>(user)->signal(); }, this)))
      subscribed_ = true;
  }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::shared_ptr<Watchers> watchers_;
  bool subscribed_ = false;
};

pa_sample_format_t pulse_format(const InputCallback& data) {
  return std::holds_alternative<InputF32>(data) ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
}
pa_sample_format_t pulse_format(const OutputCallback& data) {
  return std::holds_alternative<OutputF32>(data) ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
}

// Connects a stream made by `make` and waits until it is ready (or failed).
std::expected<void, std::string> await_ready(const Connection& c, pa_stream* stream) {
  const bool settled = c.wait_until(
      [stream] {
        const auto s = pa_stream_get_state(stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
      },
      kCallLimit);
  if (!settled) return std::unexpected(std::string("the sound server did not open the stream"));
  if (pa_stream_get_state(stream) != PA_STREAM_READY) return std::unexpected(c.error_text());
  return {};
}

// Both kinds of stream: made corked, started by start(), released by the destructor.
class PulseStream : public AudioStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, ErrorCallback error)
      : connection_(std::move(connection)), error_(std::move(error)) {}

  std::expected<void, std::string> start() override {
    auto held = connection_->lock();
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(connection_->error_text());
    if (!connection_->run(pa_stream_cork(
            stream_, 0, [](pa_stream*, int, void* user) { static_cast<PulseStream*>(user)->connection_->signal(); }, this)))
      return std::unexpected(connection_->error_text());
    return {};
  }

  ~PulseStream() override { close(); }

 protected:
  // Unhooks and releases the stream. Each kind of stream calls it first thing in its
  // own destructor: its callbacks use its members, which are gone before this base
  // destructor runs, while the loop's thread may be inside one of them.
  void close() {
    auto held = connection_->lock();
    if (!stream_) return;
    // With the lock held no callback runs; none is called after this.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // With the lock held.
  void watch_state() {
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream* s, void* user) {
          auto* self = static_cast<PulseStream*>(user);
          if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->error_ && !self->failed_) {
            self->failed_ = true;
            self->error_(self->connection_->error_text());
          }
          self->connection_->signal();
        },
        this);
  }

  std::shared_ptr<Connection> connection_;
  ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  bool failed_ = false;
};

class PulseInputStream final : public PulseStream {
 public:
  PulseInputStream(std::shared_ptr<Connection> connection, InputCallback data, ErrorCallback error)
      : PulseStream(std::move(connection), std::move(error)), data_(std::move(data)) {}
  ~PulseInputStream() override { close(); }

  std::expected<void, std::string> open(const std::string& source, std::uint16_t channels, std::uint32_t rate) {
    auto held = connection_->lock();
    const pa_sample_spec spec{pulse_format(data_), rate, static_cast<std::uint8_t>(channels)};
    if (!pa_sample_spec_valid(&spec)) return std::unexpected(std::string("invalid stream configuration"));
    frame_bytes_ = pa_frame_size(&spec);
    stream_ = pa_stream_new(connection_->context(), "Dictation", &spec, nullptr);
    if (!stream_) return std::unexpected(connection_->error_text());
    watch_state();
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, size_t, void* user) { static_cast<PulseInputStream*>(user)->read_all(); }, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kInputFragment, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return std::unexpected(connection_->error_text());
    return await_ready(*connection_, stream_);
  }

 private:
  // On the loop's thread.
  void read_all() {
    while (pa_stream_readable_size(stream_) > 0) {
      const void* bytes = nullptr;
      size_t n = 0;
      if (pa_stream_peek(stream_, &bytes, &n) < 0) return;
      if (n == 0) return;
      // A hole (no data for a stretch) carries no samples.
      if (bytes) deliver(static_cast<const unsigned char*>(bytes), n / frame_bytes_ * frame_bytes_);
      pa_stream_drop(stream_);
    }
  }

  void deliver(const unsigned char* bytes, std::size_t n) {
    if (n == 0) return;
    if (auto* f = std::get_if<InputF32>(&data_)) {
      f32_.resize(n / sizeof(float));
      std::memcpy(f32_.data(), bytes, n);
      (*f)(f32_);
    } else if (auto* i = std::get_if<InputI16>(&data_)) {
      i16_.resize(n / sizeof(std::int16_t));
      std::memcpy(i16_.data(), bytes, n);
      (*i)(i16_);
    } else if (auto* u = std::get_if<InputU16>(&data_)) {
      // The server has no unsigned 16-bit format: record signed and offset it.
      i16_.resize(n / sizeof(std::int16_t));
      std::memcpy(i16_.data(), bytes, n);
      u16_.resize(i16_.size());
      for (std::size_t k = 0; k < i16_.size(); ++k)
        u16_[k] = static_cast<std::uint16_t>(static_cast<std::int32_t>(i16_[k]) + 32768);
      (*u)(u16_);
    }
  }

  InputCallback data_;
  std::size_t frame_bytes_ = 1;
  std::vector<float> f32_;
  std::vector<std::int16_t> i16_;
  std::vector<std::uint16_t> u16_;
};

class PulseOutputStream final : public PulseStream {
 public:
  PulseOutputStream(std::shared_ptr<Connection> connection, std::uint16_t channels, OutputCallback data, ErrorCallback error)
      : PulseStream(std::move(connection), std::move(error)), channels_(std::max<std::uint16_t>(channels, 1)), data_(std::move(data)) {
    if (std::holds_alternative<OutputU16>(data_)) u16_scratch_.resize(kScratchFrames * channels_);
  }
  ~PulseOutputStream() override { close(); }

  std::expected<void, std::string> open(const std::string& sink, std::uint32_t rate) {
    auto held = connection_->lock();
    const pa_sample_spec spec{pulse_format(data_), rate, static_cast<std::uint8_t>(channels_)};
    if (!pa_sample_spec_valid(&spec)) return std::unexpected(std::string("invalid stream configuration"));
    stream_ = pa_stream_new(connection_->context(), "Cue", &spec, nullptr);
    if (!stream_) return std::unexpected(connection_->error_text());
    watch_state();
    pa_stream_set_write_callback(
        stream_, [](pa_stream*, size_t n, void* user) { static_cast<PulseOutputStream*>(user)->fill(n); }, this);
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kOutputLatency, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
      return std::unexpected(connection_->error_text());
    return await_ready(*connection_, stream_);
  }

 private:
  static constexpr std::size_t kScratchFrames = 4096;

  // On the loop's thread: the server's own buffer is filled in place.
  void fill(std::size_t wanted) {
    void* buffer = nullptr;
    std::size_t n = wanted;
    if (pa_stream_begin_write(stream_, &buffer, &n) < 0 || !buffer || n == 0) return;
    if (auto* f = std::get_if<OutputF32>(&data_)) {
      n = n / (sizeof(float) * channels_) * sizeof(float) * channels_;
      (*f)(std::span(static_cast<float*>(buffer), n / sizeof(float)));
    } else if (auto* i = std::get_if<OutputI16>(&data_)) {
      n = n / (2 * channels_) * 2 * channels_;
      (*i)(std::span(static_cast<std::int16_t*>(buffer), n / 2));
    } else if (auto* u = std::get_if<OutputU16>(&data_)) {
      n = n / (2 * channels_) * 2 * channels_;
      auto* out = static_cast<std::int16_t*>(buffer);
      const std::size_t total = n / 2;
      const std::size_t piece = u16_scratch_.size();
      for (std::size_t done = 0; done < total; done += piece) {
        const std::size_t len = std::min(piece, total - done);
        std::span<std::uint16_t> scratch(u16_scratch_.data(), len);
        (*u)(scratch);
        for (std::size_t k = 0; k < len; ++k)
          out[done + k] = static_cast<std::int16_t>(static_cast<std::int32_t>(scratch[k]) - 32768);
      }
    }
    if (n == 0) {
      pa_stream_cancel_write(stream_);
      return;
    }
    pa_stream_write(stream_, buffer, n, nullptr, 0, PA_SEEK_RELATIVE);
  }

  std::uint16_t channels_;
  OutputCallback data_;
  std::vector<std::uint16_t> u16_scratch_;
};

// What the server said of one source or sink when it was listed.
struct Endpoint {
  std::string name;         // the server's own name, which streams connect to
  std::string description;  // what the desktop shows
  pa_sample_spec spec{};
};

class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> connection, Endpoint endpoint, bool input)
      : connection_(std::move(connection)), endpoint_(std::move(endpoint)), input_(input) {}

  std::expected<std::string, std::string> name() const override {
    return endpoint_.description.empty() ? endpoint_.name : endpoint_.description;
  }

  std::expected<StreamConfig, std::string> default_input_config() const override {
    if (!input_) return std::unexpected(std::string("the device has no input channels"));
    // Dictation wants one voice: at most two channels, whatever the source has.
    return StreamConfig{static_cast<std::uint16_t>(std::clamp<int>(endpoint_.spec.channels, 1, 2)),
                        endpoint_.spec.rate ? endpoint_.spec.rate : 48'000u, SampleFormat::I16};
  }

  // The server converts any rate itself, with its own resampler.
  std::expected<std::vector<ConfigRange>, std::string> supported_input_configs() const override {
    auto config = default_input_config();
    if (!config) return std::unexpected(config.error());
    return std::vector<ConfigRange>{{config->channels, 8'000u, 192'000u, SampleFormat::I16}};
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(std::uint16_t channels,
                                                                              std::uint32_t sample_rate,
                                                                              InputCallback data,
                                                                              ErrorCallback error) override {
    if (!input_) return std::unexpected(std::string("the device has no input channels"));
    auto stream = std::make_unique<PulseInputStream>(connection_, std::move(data), std::move(error));
    if (auto opened = stream->open(endpoint_.name, channels, sample_rate); !opened) return std::unexpected(opened.error());
    return stream;
  }

  std::expected<StreamConfig, std::string> default_output_config() const override {
    if (input_) return std::unexpected(std::string("the device has no output channels"));
    return StreamConfig{static_cast<std::uint16_t>(std::clamp<int>(endpoint_.spec.channels, 1, 2)),
                        endpoint_.spec.rate ? endpoint_.spec.rate : 48'000u, SampleFormat::F32};
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(std::uint16_t channels,
                                                                               std::uint32_t sample_rate,
                                                                               OutputCallback data,
                                                                               ErrorCallback error) override {
    if (input_) return std::unexpected(std::string("the device has no output channels"));
    auto stream = std::make_unique<PulseOutputStream>(connection_, channels, std::move(data), std::move(error));
    if (auto opened = stream->open(endpoint_.name, sample_rate); !opened) return std::unexpected(opened.error());
    return stream;
  }

 private:
  std::shared_ptr<Connection> connection_;
  Endpoint endpoint_;
  bool input_;
};

class PulseHost;

class PulseWatch final : public DeviceWatch {
 public:
  PulseWatch(std::shared_ptr<Watchers> watchers, int id) : watchers_(std::move(watchers)), id_(id) {}
  ~PulseWatch() override { watchers_->remove(id_); }

 private:
  std::shared_ptr<Watchers> watchers_;
  int id_;
};

class PulseHost final : public AudioHost {
 public:
  std::expected<std::vector<std::shared_ptr<AudioDevice>>, std::string> input_devices() override {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    auto held = (*c)->lock();
    auto server = (*c)->server();
    if (!server) return std::unexpected(server.error());
    struct Out {
      const Connection* connection;
      std::string default_source;
      std::vector<Endpoint> sources;
    } out{c->get(), server->default_source, {}};
    auto* op = pa_context_get_source_info_list(
        (*c)->context(),
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* o = static_cast<Out*>(user);
          if (eol) {
            o->connection->signal();
            return;
          }
          if (!info || !info->name) return;
          // The desktop's sound settings offer microphones, not what a speaker plays
          // (a sink's monitor), unless the server's default is one.
          if (info->monitor_of_sink != PA_INVALID_INDEX && o->default_source != info->name) return;
          o->sources.push_back({info->name, info->description ? info->description : "", info->sample_spec});
        },
        &out);
    if (!(*c)->run(op)) return std::unexpected((*c)->error_text());
    std::vector<std::shared_ptr<AudioDevice>> devices;
    for (auto& s : out.sources) devices.push_back(std::make_shared<PulseDevice>(*c, std::move(s), true));
    return devices;
  }

  std::shared_ptr<AudioDevice> default_input_device() override { return default_device(true); }
  std::shared_ptr<AudioDevice> default_output_device() override { return default_device(false); }

  std::unique_ptr<DeviceWatch> watch_input_devices(std::function<void()> changed) override {
    const int id = watchers_->add(std::move(changed));
    if (auto c = connection()) {
      auto held = (*c)->lock();
      (*c)->subscribe();
    }
    return std::make_unique<PulseWatch>(watchers_, id);
  }

 private:
  // The live connection, or a new one when there is none (the server went away, or
  // was not there the last time).
  std::expected<std::shared_ptr<Connection>, std::string> connection() {
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->ready()) return connection_;
    auto made = Connection::open(watchers_);
    if (!made) return std::unexpected(made.error());
    connection_ = *made;
    if (watchers_->any()) {
      auto held = connection_->lock();
      connection_->subscribe();
    }
    return connection_;
  }

  std::shared_ptr<AudioDevice> default_device(bool input) {
    auto c = connection();
    if (!c) return nullptr;
    auto held = (*c)->lock();
    auto server = (*c)->server();
    if (!server) return nullptr;
    const std::string& wanted = input ? server->default_source : server->default_sink;
    if (wanted.empty()) return nullptr;
    struct Out {
      const Connection* connection;
      std::optional<Endpoint> found;
    } out{c->get(), std::nullopt};
    auto got = [](const auto* info, int eol, void* user) {
      auto* o = static_cast<Out*>(user);
      if (!eol && info && info->name)
        o->found = Endpoint{info->name, info->description ? info->description : "", info->sample_spec};
      o->connection->signal();
    };
    pa_operation* op = nullptr;
    if (input) {
      op = pa_context_get_source_info_by_name(
          (*c)->context(), wanted.c_str(),
          [](pa_context*, const pa_source_info* i, int eol, void* u) { decltype(got){}(i, eol, u); }, &out);
    } else {
      op = pa_context_get_sink_info_by_name(
          (*c)->context(), wanted.c_str(),
          [](pa_context*, const pa_sink_info* i, int eol, void* u) { decltype(got){}(i, eol, u); }, &out);
    }
    if (!(*c)->run(op) || !out.found) return nullptr;
    return std::make_shared<PulseDevice>(*c, std::move(*out.found), input);
  }

  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
};

}  // namespace

std::shared_ptr<AudioHost> system_audio_host() { return std::make_shared<PulseHost>(); }

}  // namespace voxkite::platform
