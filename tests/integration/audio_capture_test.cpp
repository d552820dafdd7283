// Capture, warm-up, the device list and its changes, and the cues against a real sound
// server: the test session's PulseAudio, whose default source records the null sink
// "micfeed". Speech made with espeak-ng is played into "micfeed" with paplay; pactl
// plugs a headset in and out while the test runs.
#include "platform/audio_device.hpp"
#include "platform/consent.hpp"
#include "src/audio/audio.hpp"
#include "base/fs.hpp"
#include "src/audio/sounds.hpp"
#include "src/audio/wav.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/audio_test_util.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace voxkite;
using namespace voxkite::audio;
using namespace std::chrono_literals;

namespace {

bool in_session() { return std::getenv("PULSE_SERVER") != nullptr; }

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Span {
  std::size_t first = 0, last = 0;
  bool any = false;
};
Span loud_span(const std::vector<std::int16_t>& s, std::size_t from = 0) {
  Span span;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (std::abs(std::int32_t{s[i]}) > 199) {
      if (!span.any) span.first = i;
      span.last = i;
      span.any = true;
    }
  }
  return span;
}

// Speech as a WAV file and the length of its audible part in seconds.
struct Speech {
  std::filesystem::path path;
  double audible_seconds = 0;
};
Speech make_speech(const test::TempDir& dir) {
  Speech speech{dir / "speech.wav"};
  const std::string command = "espeak-ng -w '" + speech.path.string() + "' 'Hello, this is a capture test.' 2>/dev/null";
  if (run(command) != 0) return speech;
  auto bytes = fs::read_file(speech.path);
  if (!bytes) return speech;
  auto reader = WavReader::parse(std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
  if (!reader || reader->spec().channels != 1) return speech;
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i < reader->sample_count(); ++i) {
    auto s = reader->read_i16(i);
    if (!s) break;
    samples.push_back(*s);
  }
  auto span = loud_span(samples);
  if (span.any) speech.audible_seconds = double(span.last - span.first + 1) / reader->spec().sample_rate;
  return speech;
}

// Takes live chunks on its own thread, as the live session would.
class ChunkCollector {
 public:
  explicit ChunkCollector(LiveReceiver rx) : rx_(std::move(rx)) {
    thread_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline) {
        auto chunk = rx_.recv_for(50ms);
        if (chunk) {
          std::lock_guard lock(mutex_);
          chunks_.push_back(std::move(*chunk));
          continue;
        }
        if (rx_.senders_gone()) break;
      }
      std::lock_guard lock(mutex_);
      closed_ = true;
    });
  }
  ~ChunkCollector() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<LiveChunk> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::vector<std::int16_t> joined() const {
    std::vector<std::int16_t> all;
    for (const auto& c : chunks()) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  LiveReceiver rx_;
  mutable std::mutex mutex_;
  std::vector<LiveChunk> chunks_;
  bool closed_ = false;
  std::thread thread_;
};

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The description the server gives its default source.
std::string pactl_default_source_description() {
  std::string out;
  if (FILE* p = popen("pactl get-default-source 2>/dev/null", "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return out;
  std::string listing;
  if (FILE* p = popen("pactl list sources 2>/dev/null", "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) listing += buf;
    pclose(p);
  }
  // "Name: <name>" is followed by "Description: <text>" in each source's block.
  const auto at = listing.find("Name: " + out + "\n");
  if (at == std::string::npos) return {};
  const auto d = listing.find("Description: ", at);
  if (d == std::string::npos) return {};
  const auto start = d + std::string_view("Description: ").size();
  return listing.substr(start, listing.find('\n', start) - start);
}

std::optional<std::string> load_module(const std::string& args) {
  std::string out;
  if (FILE* p = popen(("pactl load-module " + args + " 2>/dev/null").c_str(), "r")) {
    char buf[64];
    while (fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) return std::nullopt;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty() || out.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return out;
}

constexpr const char* kHeadset = "USB Headset Microphone";

// A headset plugged in: a sink to play speech into, and a source recording it under
// the description a desktop would show; unplugged when destroyed.
class PlugIn {
 public:
  PlugIn() {
    sink_ = load_module("module-null-sink sink_name=voxkite_headset");
    if (sink_)
      source_ = load_module(
          "module-remap-source source_name=voxkite_headset_mic master=voxkite_headset.monitor "
          "\"source_properties='device.description=\\\"" + std::string(kHeadset) + "\\\"'\"");
  }
  ~PlugIn() {
    if (source_) run("pactl unload-module " + *source_);
    if (sink_) run("pactl unload-module " + *sink_);
  }
  bool ok() const { return sink_ && source_; }

 private:
  std::optional<std::string> sink_, source_;
};

class ChangeCounter {
 public:
  void bump() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool wait_beyond(int seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace

class AudioCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_session()) GTEST_SKIP() << "needs the test session's sound server (scripts/test-session)";
  }
};

TEST_F(AudioCapture, RecordsSpeechPlayedIntoTheMicrophoneAt16kWithLiveChunksInOrder) {
  test::TempDir dir;
  const Speech speech = make_speech(dir);
  ASSERT_GT(speech.audible_seconds, 0.5) << "espeak-ng made no speech";

  test::LogCapture logs;
  auto [live_tx, live_rx] = channel::make_channel<LiveChunk>();
  auto handle = start_capture(platform::system_audio_host(), std::nullopt, std::move(live_tx));
  ASSERT_TRUE(handle) << handle.error().text();
  ChunkCollector collector(std::move(live_rx));

  ASSERT_EQ(run("timeout 20 paplay -d micfeed '" + speech.path.string() + "'"), 0);
  // Wait until the speech has come through and been followed by 300 ms of silence.
  ASSERT_TRUE(wait_until(
      [&] {
        auto got = collector.joined();
        auto span = loud_span(got);
        return span.any && got.size() > span.last + 4'800;
      },
      10s));
  const std::size_t chunks_while_recording = collector.chunks().size();
  auto audio = stop_capture(std::move(*handle));
  collector.join();

  EXPECT_EQ(audio.sample_rate, 16'000u);
  EXPECT_GT(chunks_while_recording, 1u);
  EXPECT_TRUE(collector.closed());
  // Chunks carry the recording in order, 1,920 samples each but the last.
  auto chunks = collector.chunks();
  ASSERT_FALSE(chunks.empty());
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].size(), 1'920u) << i;
  EXPECT_GE(chunks.back().size(), 1u);
  EXPECT_LE(chunks.back().size(), 1'920u);
  EXPECT_EQ(collector.joined(), audio.samples);

  const auto span = loud_span(audio.samples);
  ASSERT_TRUE(span.any);
  const double captured = double(span.last - span.first + 1);
  RecordProperty("audible_samples_played", std::to_string(speech.audible_seconds * 16'000));
  RecordProperty("audible_samples_captured", std::to_string(captured));
  EXPECT_NEAR(captured, speech.audible_seconds * 16'000, 1'920.0);
  EXPECT_TRUE(logs.any("[zerin] capture started (device rate 16000 Hz"));
  EXPECT_TRUE(logs.any("[zerin] capture stopped ("));
}

TEST_F(AudioCapture, CancelReturnsPromptlyAndClosesTheLiveStream) {
  test::LogCapture logs;
  auto [live_tx, live_rx] = channel::make_channel<LiveChunk>();
  auto handle = start_capture(platform::system_audio_host(), std::nullopt, std::move(live_tx));
  ASSERT_TRUE(handle) << handle.error().text();
  ChunkCollector collector(std::move(live_rx));
  ASSERT_TRUE(wait_until([&] { return !collector.chunks().empty(); }, 5s));
  const auto began = std::chrono::steady_clock::now();
  cancel_capture(std::move(*handle));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(wait_until([&] { return collector.closed(); }, 5s));
  EXPECT_FALSE(logs.any("capture stopped"));
}

TEST_F(AudioCapture, TheListNamesSourcesAsTheDesktopDoesAndMarksTheServersDefault) {
  auto host = platform::system_audio_host();
  auto devices = list_audio_input_devices(*host);
  ASSERT_FALSE(devices.empty());
  std::size_t defaults = 0;
  for (const auto& d : devices) {
    EXPECT_EQ(d.id, d.name);
    defaults += d.is_default;
    // Not the names of a sound library's own layer, nor a speaker's monitor.
    for (const char* foreign : {"pulse", "default", "sysdefault"}) EXPECT_NE(d.name, foreign);
    EXPECT_EQ(d.name.find("hw:"), std::string::npos) << d.name;
    EXPECT_FALSE(d.name.starts_with("Monitor of ")) << d.name;
  }
  EXPECT_EQ(defaults, 1u);
  // The server's default source, by its description.
  const std::string description = pactl_default_source_description();
  ASSERT_FALSE(description.empty());
  auto def = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.is_default; });
  ASSERT_NE(def, devices.end());
  EXPECT_EQ(def->name, description);
}

// A microphone plugged in while the program runs: the layer says so, the list has it
// by its description, a dictation records from it, and once it is unplugged the list
// drops it and a dictation that asks for it records from the default.
TEST_F(AudioCapture, ASourceAddedAtRunTimeIsListedRecordedFromAndFallsBackToTheDefaultWhenGone) {
  test::TempDir dir;
  const Speech speech = make_speech(dir);
  ASSERT_GT(speech.audible_seconds, 0.5) << "espeak-ng made no speech";
  auto host = platform::system_audio_host();
  ChangeCounter changes;
  auto watch = host->watch_input_devices([&] { changes.bump(); });
  ASSERT_NE(watch, nullptr);
  const auto listed = [&] {
    for (const auto& d : list_audio_input_devices(*host))
      if (d.name == kHeadset) return true;
    return false;
  };
  ASSERT_FALSE(listed());

  std::optional<PlugIn> headset;
  {
    const int seen = changes.count();
    const auto began = std::chrono::steady_clock::now();
    headset.emplace();
    ASSERT_TRUE(headset->ok()) << "pactl could not add the source";
    ASSERT_TRUE(changes.wait_beyond(seen, 10s)) << "no change was told";
    // Told means listed: the list is current when the change arrives.
    ASSERT_TRUE(wait_until(listed, 10s));
    RecordProperty("plug_in_listed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - began)
                                                           .count()));
  }
  for (const auto& d : list_audio_input_devices(*host)) {
    if (d.name == kHeadset) {
      EXPECT_FALSE(d.is_default);
    }
  }

  // The chosen source is the one recorded: the speech goes into it alone.
  {
    test::LogCapture logs;
    auto [live_tx, live_rx] = channel::make_channel<LiveChunk>();
    auto handle = start_capture(host, std::string(kHeadset), std::move(live_tx));
    ASSERT_TRUE(handle) << handle.error().text();
    ChunkCollector collector(std::move(live_rx));
    ASSERT_EQ(run("timeout 20 paplay -d voxkite_headset '" + speech.path.string() + "'"), 0);
    EXPECT_TRUE(wait_until([&] { return loud_span(collector.joined()).any; }, 10s)) << "nothing heard from the headset";
    auto audio = stop_capture(std::move(*handle));
    EXPECT_TRUE(loud_span(audio.samples).any);
    EXPECT_TRUE(logs.has_out(std::string("[zerin] using input device \"") + kHeadset + "\""));
  }
  // And not the default: speech into the headset is not heard there.
  {
    auto handle = start_capture(host, std::nullopt, std::nullopt);
    ASSERT_TRUE(handle) << handle.error().text();
    ASSERT_EQ(run("timeout 20 paplay -d voxkite_headset '" + speech.path.string() + "'"), 0);
    auto audio = stop_capture(std::move(*handle));
    EXPECT_FALSE(loud_span(audio.samples).any) << "the default source heard the headset";
  }

  {
    const int seen = changes.count();
    headset.reset();
    ASSERT_TRUE(changes.wait_beyond(seen, 10s)) << "no change was told";
    ASSERT_TRUE(wait_until([&] { return !listed(); }, 10s));
  }
  // Asked for the unplugged headset, a dictation records from the default.
  test::LogCapture logs;
  auto [live_tx, live_rx] = channel::make_channel<LiveChunk>();
  auto handle = start_capture(host, std::string(kHeadset), std::move(live_tx));
  ASSERT_TRUE(handle) << handle.error().text();
  ChunkCollector collector(std::move(live_rx));
  EXPECT_TRUE(logs.has_err(std::string("[zerin] preferred input \"") + kHeadset + "\" not found; falling back to OS default"));
  ASSERT_EQ(run("timeout 20 paplay -d micfeed '" + speech.path.string() + "'"), 0);
  EXPECT_TRUE(wait_until([&] { return loud_span(collector.joined()).any; }, 10s)) << "nothing heard from the default";
  auto audio = stop_capture(std::move(*handle));
  EXPECT_TRUE(loud_span(audio.samples).any);

  // An ended watch is told nothing more.
  watch.reset();
  const int after = changes.count();
  { PlugIn again; }
  EXPECT_EQ(changes.count(), after);
}

TEST_F(AudioCapture, WarmUpOpensAndReleasesTheMicrophone) {
  test::LogCapture logs;
  auto host = platform::system_audio_host();
  auto consent = platform::system_microphone_consent();
  int toasts = 0;
  mic_warmup_job(*host, *consent, [&](const std::string&, std::uint64_t) { ++toasts; }, std::nullopt);
  EXPECT_TRUE(logs.has_out("[zerin] mic warm-up complete"));
  EXPECT_EQ(toasts, 0);
  // Linux keeps no consent store and has no privacy page: access is allowed, and
  // asking for the page opens nothing and shows no notice.
  EXPECT_TRUE(microphone_access_allowed(*consent));
  ManualClock clock;
  PrivacyPageThrottle throttle(clock);
  notify_microphone_blocked(*consent, [&](const std::string&, std::uint64_t) { ++toasts; }, throttle);
  EXPECT_EQ(toasts, 0);
  EXPECT_FALSE(logs.any("privacy settings"));
}

TEST_F(AudioCapture, BothCuesPlayOnTheDefaultOutput) {
  test::LogCapture logs;
  auto host = platform::system_audio_host();
  for (bool done : {false, true}) {
    auto played = sounds::play_cue(*host, done);
    EXPECT_TRUE(played) << played.error();
  }
}

// A stream closed while the sound server's thread is inside its data callback: the
// close waits for that call to end, and the callback's own state (a guard captured in
// it) lives until then. The first call of each round holds on for a while, so the
// close surely meets it running; the later ones return at once (the thread catches up).
TEST_F(AudioCapture, AStreamClosedDuringItsCallbackWaitsForTheCallToEnd) {
  auto host = platform::system_audio_host();
  auto device = host->default_input_device();
  ASSERT_TRUE(device) << "no input device";
  // Outlive every stream of the test.
  static std::atomic<bool> guard_gone, inside, held, gone_while_inside;
  struct Guard {
    ~Guard() { guard_gone = true; }
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    guard_gone = false;
    inside = false;
    held = false;
    gone_while_inside = false;
    auto guard = std::make_shared<Guard>();
    // Only the statics are read in the call: the capture itself may be gone.
    platform::InputI16 data = [guard](std::span<const std::int16_t>) {
      if (held.exchange(true)) return;
      inside = true;
      std::this_thread::sleep_for(300ms);
      if (guard_gone.load()) gone_while_inside = true;
    };
    guard.reset();
    auto stream = device->build_input_stream(1, 16'000, std::move(data), [](std::string_view) {});
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->start());
    ASSERT_TRUE(wait_until([] { return inside.load(); }, 10s)) << "no data came from the microphone";
    stream->reset();
    EXPECT_TRUE(guard_gone.load()) << "the callback outlived its stream";
    EXPECT_FALSE(gone_while_inside.load()) << "the callback's state went while the callback ran";
  }
}

TEST(AudioCaptureNoServerDeathTest, WithoutASoundServerThereIsNoInputDevice) {
  // The check runs in a fresh process pointed at a sound server that does not exist,
  // so that nothing of the session's server is known to it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string previous = saved ? saved : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/voxkite-no-server", 1);
  EXPECT_EXIT(
      {
        auto host = platform::system_audio_host();
        auto result = start_capture(host, std::nullopt, std::nullopt);
        const bool listed = !list_audio_input_devices(*host).empty();
        std::fprintf(stderr, "capture: %s, listed: %d\n", result ? "started" : result.error().text().c_str(), listed);
        std::fflush(stderr);
        std::_Exit(result || listed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "capture: no input device, listed: 0");
  if (saved)
    setenv("PULSE_SERVER", previous.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}
