// The start and done cues: rendering, the output callback per sample format, the
// playback wait, failures, and the dictation_sounds switch.
#include "platform/fake/fake_audio_device.hpp"
#include "src/audio/sounds.hpp"
#include "tests/unit/audio_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace voxkite;
using namespace voxkite::sounds;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioDevice;
using platform::fake::FakeAudioHost;
using namespace std::chrono_literals;

namespace {

// The options are taken by value and moved into the one device of the host. A plain FakeAudioHost,
// made without this helper, has no default output, which is how the "no device" case below gets
// its failure.
std::shared_ptr<FakeAudioHost> output_host(FakeAudioDevice::Options options) {
  auto host = std::make_shared<FakeAudioHost>();
  host->default_output = std::make_shared<FakeAudioDevice>(std::move(options));
  return host;
}

// A host that records each lookup of the output device.
class CountingHost : public FakeAudioHost {
 public:
  // Returning null makes the cue fail with "no output device", so the cue ends there and leaves
  // one log line per lookup.
  std::shared_ptr<platform::AudioDevice> default_output_device() override {
    lookups.fetch_add(1);
    return nullptr;
  }
  // Atomic because the lookups are made on the detached cue threads while the test thread reads
  // the count.
  std::atomic<int> lookups{0};
};

}  // namespace

// The counts are rate times duration: the start cue lasts 0.48 s (48,000 * 0.48 = 23,040) and the
// done cue 0.12 s (44,100 * 0.12 = 5,292). A rate of 0 would give no samples, so the count has a
// floor of 1.
TEST(CueRender, LengthsFollowTheDeviceRate) {
  struct Case {
    float rate;
    bool done;
    std::size_t count;
  };
  for (const auto& c : std::vector<Case>{{48'000, false, 23'040}, {48'000, true, 5'760}, {44'100, false, 21'168},
                                         {44'100, true, 5'292}, {16'000, true, 1'920}, {0.0f, false, 1}}) {
    EXPECT_EQ(cue_sample_count(c.rate, c.done), c.count) << c.rate << " " << c.done;
  }
}

TEST(CueRender, StartCueRisesDecaysAndStaysWithinItsClamp) {
  const auto cue = render_start_cue(48'000, 23'040);
  ASSERT_EQ(cue.size(), 23'040u);
  EXPECT_EQ(cue[0], 0.0f);
  float peak = 0;
  for (float x : cue) peak = std::max(peak, std::abs(x));
  // The three partials can add up to at most 0.055 + 0.008 + 0.006 = 0.069, so the clamp at 0.12
  // does not flatten this cue. The lower bound catches a cue that came out silent or far too
  // quiet.
  EXPECT_LE(peak, 0.12f);
  EXPECT_GT(peak, 0.05f);
  // From the end of the attack (0.022 s) the gain is 1: the sample is the decayed tone.
  for (std::size_t i : {1'056u, 2'000u, 10'000u, 23'039u}) {
    const float t = static_cast<float>(i) / 48'000.0f;
    const float tone = 0.055f * std::sin(2249.3804f * t) + 0.008f * std::sin(3374.0706f * t) +
                       0.006f * std::sin(1124.6902f * t);
    // The decay counts from the end of the attack, not from the start of the cue. At sample 1,056,
    // t is 0.022 and the factor is 1; at the last sample, t is about 0.48 and the factor is
    // exp(-2.08), about 0.12.
    const float expected = std::clamp(std::exp(-(t - 0.022f) / 0.22f) * tone, -0.12f, 0.12f);
    EXPECT_FLOAT_EQ(cue[i], expected) << i;
  }
  // During the attack the raised cosine is below 1.
  const float t = 528.0f / 48'000.0f;
  const float tone = 0.055f * std::sin(2249.3804f * t) + 0.008f * std::sin(3374.0706f * t) +
                     0.006f * std::sin(1124.6902f * t);
  // Sample 528 is at 0.011 s, half of the 0.022 s attack, where a raised cosine is 0.5. No decay
  // factor applies yet, so a decay that began at time zero would fail here.
  EXPECT_FLOAT_EQ(cue[528], 0.5f * tone);  // half way through the attack
}

TEST(CueRender, DoneCueStaysWithinItsClamp) {
  // 1,920 samples at 16,000 Hz are the full 0.12 s of the done cue.
  const auto cue = render_done_cue(16'000, 1'920);
  ASSERT_EQ(cue.size(), 1'920u);
  EXPECT_EQ(cue[0], 0.0f);
  float peak = 0;
  for (float x : cue) peak = std::max(peak, std::abs(x));
  EXPECT_LE(peak, 0.08f);
  EXPECT_GT(peak, 0.02f);
}

TEST(CueOutput, EachSampleGoesToEveryChannelThenSilence) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const std::vector<float> samples{0.5f, -1.0f, 2.0f};
  {
    // Playback begins at sample 0 and each sample fills two slots, one per channel. Ten slots are
    // five frames: three with samples and two with silence. The fill value 9 shows that the
    // callback overwrites the slots past the end of the cue too.
    PlaybackState state{samples, 0, 2, finished};
    std::vector<float> out(10, 9.0f);
    on_output_sample(state, out);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, -1.0f, -1.0f, 2.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(finished->load());
  }
  {
    finished->store(false);
    PlaybackState state{samples, 0, 2, finished};
    std::vector<std::int16_t> out(10, 9);
    on_output_sample(state, out);
    // Samples are limited to the range -1 to 1, scaled by 32,767 and cut toward zero: 0.5 gives
    // 16,383.5 and so 16,383, while 2.0 is limited to 1 and gives 32,767.
    EXPECT_EQ(out, (std::vector<std::int16_t>{16383, 16383, -32767, -32767, 32767, 32767, 0, 0, 0, 0}));
    EXPECT_TRUE(finished->load());
  }
  {
    finished->store(false);
    PlaybackState state{samples, 0, 2, finished};
    std::vector<std::uint16_t> out(10, 9);
    on_output_sample(state, out);
    // Unsigned output maps -1 to 0 and 1 to 65,535: 0.5 gives 0.75 * 65,535 = 49,151.25 and so
    // 49,151. Silence is the middle value 32,767 here; writing 0 would be the lowest level, not
    // silence.
    EXPECT_EQ(out, (std::vector<std::uint16_t>{49151, 49151, 0, 0, 65535, 65535, 32767, 32767, 32767, 32767}));
    EXPECT_TRUE(finished->load());
  }
  {
    // The flag is set by the first frame asked for after the last sample, not before.
    finished->store(false);
    PlaybackState state{samples, 0, 1, finished};
    std::vector<float> first(3);
    // Three mono frames use up exactly the three samples. The state keeps its position between
    // calls, so the next call starts past the end.
    on_output_sample(state, first);
    EXPECT_FALSE(finished->load());
    std::vector<float> next(1, 9.0f);
    on_output_sample(state, next);
    EXPECT_TRUE(finished->load());
    EXPECT_EQ(next[0], 0.0f);
  }
}

TEST(PlayCue, FailuresEndTheCueWithOneLine) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeAudioHost> host;
    std::string error;
  };
  const std::vector<Case> cases{
      {"no device", std::make_shared<FakeAudioHost>(), "no output device"},
      {"config", output_host({.output_config = std::unexpected(std::string("gone"))}), "output config: gone"},
      {"I32", output_host({.output_config = StreamConfig{2, 48'000, SampleFormat::I32}}), "unsupported output format: I32"},
      {"F64", output_host({.output_config = StreamConfig{2, 48'000, SampleFormat::F64}}), "unsupported output format: F64"},
      {"U8", output_host({.output_config = StreamConfig{2, 48'000, SampleFormat::U8}}), "unsupported output format: U8"},
      {"build", output_host({.build_error = "busy"}), "build output stream: busy"},
      {"start", output_host({.start_error = "stalled"}), "play output stream: stalled"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    // The error is returned and not logged: the log checked below holds one line after both calls,
    // and that line comes from dictation_sound_job.
    auto played = play_cue(*c.host, true);
    ASSERT_FALSE(played) << c.name;
    EXPECT_EQ(played.error(), c.error) << c.name;
    // The job runs the start cue where play_cue above ran the done cue, so each failure is seen to
    // give the same text for both.
    dictation_sound_job(*c.host, false);
    EXPECT_EQ(logs.err(), std::vector<std::string>{"[zerin] dictation sound skipped: " + c.error}) << c.name;
  }
}

TEST(PlayCue, PlaysTheWholeCueOnEveryChannelOfTheDevice) {
  struct Case {
    SampleFormat format;
    // The position of the expected buffer type in the device's variant of output buffers.
    std::size_t index;
  };
  for (const auto& c : std::vector<Case>{{SampleFormat::F32, 0}, {SampleFormat::I16, 1}, {SampleFormat::U16, 2}}) {
    auto host = output_host({.output_config = StreamConfig{2, 16'000, c.format}, .pull_frames = 512, .pull_every = 1ms});
    auto& device = *host->default_output;
    ASSERT_TRUE(play_cue(*host, true));
    EXPECT_EQ(device.built_channels, 2u);
    EXPECT_EQ(device.built_rate, 16'000u);
    // Four calls of 512 frames hold the 1,920 samples; the one after sets the flag.
    ASSERT_GE(device.output_buffers.size(), 4u);
    std::size_t frames = 0, nonzero = 0;
    for (const auto& buffer : device.output_buffers) {
      ASSERT_EQ(buffer.index(), c.index);
      std::visit(
          [&](const auto& v) {
            // Slots are read as left and right pairs. The bound on i + 1 keeps the second read
            // inside the buffer.
            for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
              EXPECT_EQ(v[i], v[i + 1]);
              ++frames;
              using T = std::decay_t<decltype(v[0])>;
              const T silence = std::is_same_v<T, std::uint16_t> ? T(32767) : T(0);
              nonzero += v[i] != silence;
            }
          },
          buffer);
    }
    EXPECT_GE(frames, 1'920u);
    // Some samples inside the cue equal silence, such as the first one and those the integer
    // formats round to it, so fewer than 1,920 may count. The upper limit shows that only silence
    // follows the cue.
    EXPECT_GT(nonzero, 1'800u);
    EXPECT_LE(nonzero, 1'920u);
  }
}

TEST(PlayCue, ADeviceThatNeverCallsBackEndsAtTheLimit) {
  // The done cue waits at most 220 ms, then 40 ms more.
  auto host = output_host({.output_config = StreamConfig{1, 48'000, SampleFormat::F32}, .pull_frames = 0});
  const auto began = std::chrono::steady_clock::now();
  // Running into the time limit is not an error: the call still reports success.
  ASSERT_TRUE(play_cue(*host, true));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 260ms);
  // Kept loose so a busy machine passes; it only shows that the wait ends.
  EXPECT_LT(took, 2s);
  EXPECT_EQ(host->default_output->output_calls.load(), 0);
}

TEST(DictationSound, TheSettingSilencesBothCues) {
  auto host = std::make_shared<CountingHost>();
  // The setting is passed as a function that may give no value. An explicit false ends the call
  // without a lookup of the device, for either cue.
  play_dictation_sound(host, [] { return std::optional<bool>(false); }, false);
  play_dictation_sound(host, [] { return std::optional<bool>(false); }, true);
  // Settings not registered yet, or sounds on: the cue thread runs and looks up the
  // device. The detached threads may still be returning from their last line when
  // the test ends: the sink outlives the test.
  static test::LogCapture logs;
  play_dictation_sound(host, [] { return std::optional<bool>(); }, true);
  play_dictation_sound(host, [] { return std::optional<bool>(true); }, false);
  // The threads are detached and cannot be joined, so the test polls for their log lines and gives
  // up after 5 s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (logs.err().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Both lines are the same, so it does not matter which thread logs first.
  EXPECT_EQ(logs.err(), std::vector<std::string>(2, "[zerin] dictation sound skipped: no output device"));
  // Two lookups for four calls: the two silenced ones never reached the host.
  EXPECT_EQ(host->lookups.load(), 2);
}
