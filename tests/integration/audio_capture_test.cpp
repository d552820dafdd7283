// Capture, warm-up, the device list and the cues against a real sound server: the
// test session's PulseAudio, whose default source is the monitor of the null sink
// "micfeed". Speech made with espeak-ng is played into "micfeed" with paplay.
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

#include <chrono>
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

TEST_F(AudioCapture, NamedDeviceIsUsedAndTheListMarksTheDefault) {
  test::LogCapture logs;
  auto host = platform::system_audio_host();
  auto devices = list_audio_input_devices(*host);
  ASSERT_FALSE(devices.empty());
  std::size_t defaults = 0;
  for (const auto& d : devices) {
    EXPECT_EQ(d.id, d.name);
    defaults += d.is_default;
  }
  EXPECT_GE(defaults, 1u);
  auto pulse = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.name == "pulse"; });
  ASSERT_NE(pulse, devices.end());
  auto handle = start_capture(host, std::string(" pulse "), std::nullopt);
  ASSERT_TRUE(handle) << handle.error().text();
  stop_capture(std::move(*handle));
  EXPECT_TRUE(logs.has_out("[zerin] using input device \"pulse\""));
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

TEST(AudioCaptureNoServerDeathTest, WithoutASoundServerThereIsNoInputDevice) {
  // PortAudio reads the device list once per initialisation, so the check runs in a
  // fresh process pointed at a sound server that does not exist.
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
