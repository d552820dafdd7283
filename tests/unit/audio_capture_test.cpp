// Capture through the worker against test doubles of the audio layer: sample
// conversion, down-mix, the 16 kHz choice and the converter, live chunks, device
// choice, start failures, stop / cancel / dropped handle.
#include "platform/fake/fake_audio_device.hpp"
#include "src/audio/audio.hpp"
#include "tests/unit/audio_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

using namespace voxkite;
using namespace voxkite::audio;
using platform::ConfigRange;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioDevice;
using platform::fake::FakeAudioHost;
using platform::fake::InputBlock;
using namespace std::chrono_literals;

namespace {

// 16 kHz lies inside this range, so a 48 kHz device that offers it is streamed at 16 kHz and needs
// no converter. A device whose default rate is already 16 kHz would do without it.
const std::vector<ConfigRange> k16kRange{{1, 8'000, 48'000, SampleFormat::F32}};

// The one device is both listed and the default, so start_capture finds it without a configured
// name, and device_of can reach it through the host.
std::shared_ptr<FakeAudioHost> host_with(FakeAudioDevice::Options options) {
  auto host = std::make_shared<FakeAudioHost>();
  auto device = std::make_shared<FakeAudioDevice>(std::move(options));
  host->inputs.push_back(device);
  host->default_input = device;
  return host;
}

FakeAudioDevice& device_of(const std::shared_ptr<FakeAudioHost>& host) { return *host->default_input; }

std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(1000 + i % 5000);
  return v;
}

// Collects every chunk until the channel closes (bounded).
std::vector<LiveChunk> drain(LiveReceiver& rx) {
  std::vector<LiveChunk> chunks;
  // The deadline turns a sender that is never dropped into a short result after 5 s instead of a
  // test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto chunk = rx.recv_for(100ms);
    if (chunk) {
      chunks.push_back(std::move(*chunk));
      continue;
    }
    // Looked at only after a receive came back empty, so chunks still waiting in a closed channel
    // are collected before the loop ends.
    if (rx.senders_gone()) break;
  }
  return chunks;
}

}  // namespace

// expected is the mono recording after conversion and down-mix, while peak is taken from the
// device's samples before the down-mix, so the two need not agree.
struct ConversionCase {
  const char* name;
  SampleFormat format;
  std::uint16_t channels;
  InputBlock block;
  std::vector<std::int16_t> expected;
  std::int32_t peak;
};

class CaptureConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(CaptureConversion, DeviceSamplesBecome16kMonoI16) {
  const auto& c = GetParam();
  test::LogCapture logs;
  // The default rate and the single range are both exactly 16,000, which keeps the converter out,
  // so the results show only the sample conversion and the down-mix.
  auto host = host_with({.input_config = StreamConfig{c.channels, 16'000, c.format},
                         .input_ranges = std::vector<ConfigRange>{{c.channels, 16'000, 16'000, c.format}},
                         .on_start = {c.block}});
  auto handle = start_capture(host, std::nullopt, std::nullopt);
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_EQ(device_of(host).built_rate, 16'000u);
  EXPECT_EQ(device_of(host).built_channels, c.channels);
  auto audio = stop_capture(std::move(*handle));
  EXPECT_EQ(audio.sample_rate, 16'000u);
  EXPECT_EQ(audio.samples, c.expected);
  EXPECT_TRUE(logs.has_out(fmt::format(
      "[zerin] capture started (device rate 16000 Hz \xE2\x86\x92 16000 Hz mono i16, frames_seen=true, peak={})",
      c.peak)));
}

// The peak is the largest magnitude of the device samples, capped at 32767, and includes samples
// that the down-mix then drops: 9 in i16_stereo_downmix, and 0.9 in f32_three_channels, giving
// 29491. There, frame one averages 0.3, and 0.3 x 32767 = 9830.1 is cut to 9830; frame two
// averages 0.2 and gives 6553. Floats out of range are limited, so 2.0 becomes 32767, and NaN
// becomes 0. In u16_stereo_downmix 32770 and 32774 shift to 2 and 6, whose average 4 moves one
// step down to 3.
INSTANTIATE_TEST_SUITE_P(
    Formats, CaptureConversion,
    ::testing::Values(
        // Without a converter every non-zero signed sample moves one step toward zero.
        ConversionCase{"i16_mono", SampleFormat::I16, 1,
                       std::vector<std::int16_t>{32767, -32768, 1, -1, 0, 1000, -1000},
                       {32766, -32767, 0, 0, 0, 999, -999}, 32767},
        ConversionCase{"f32_mono", SampleFormat::F32, 1,
                       std::vector<float>{1.0f, 0.5f, -1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(), -0.25f},
                       {32767, 16383, -32767, 32767, 0, -8191}, 32767},
        ConversionCase{"f32_peak_below_full_scale", SampleFormat::F32, 1, std::vector<float>{0.5f, -0.25f},
                       {16383, -8191}, 16384},
        // Unsigned samples are shifted to signed first: 65535 is 32767, 0 is -32768.
        ConversionCase{"u16_mono", SampleFormat::U16, 1, std::vector<std::uint16_t>{65535, 0, 32768, 32769, 33768},
                       {32766, -32767, 0, 0, 999}, 32767},
        // Stereo (2, 4, 6, 8, 9): two frames averaging 3 and 7; the odd sample is dropped.
        ConversionCase{"i16_stereo_downmix", SampleFormat::I16, 2, std::vector<std::int16_t>{2, 4, 6, 8, 9}, {2, 6}, 9},
        ConversionCase{"f32_three_channels", SampleFormat::F32, 3,
                       std::vector<float>{0.3f, 0.3f, 0.3f, 0.6f, 0.0f, 0.0f, 0.9f}, {9830, 6553}, 29491},
        ConversionCase{"u16_stereo_downmix", SampleFormat::U16, 2, std::vector<std::uint16_t>{32770, 32774, 32768},
                       {3}, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Capture, ConverterIsUsedOnlyWhenNoRangeHolds16k) {
  struct Case {
    std::uint32_t default_rate;
    std::vector<ConfigRange> ranges;
    std::uint32_t stream_rate;
  };
  // The third case has no ranges at all and relies on the default rate; the last has a range that
  // starts at 17,000, just above 16 kHz, so the device keeps its 44,100.
  const std::vector<Case> cases{
      {48'000, k16kRange, 16'000},                                 // a range includes 16 kHz
      {48'000, {{1, 44'100, 48'000, SampleFormat::F32}}, 48'000},  // converter 1/3
      {16'000, {}, 16'000},                                        // default rate already 16 kHz
      {44'100, {{1, 17'000, 96'000, SampleFormat::F32}}, 44'100},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto host = host_with({.input_config = StreamConfig{1, c.default_rate, SampleFormat::F32},
                           .input_ranges = c.ranges,
                           .on_start = {std::vector<float>(10, 0.0f)}});
    auto handle = start_capture(host, std::nullopt, std::nullopt);
    ASSERT_TRUE(handle);
    EXPECT_EQ(device_of(host).built_rate, c.stream_rate) << c.default_rate;
    EXPECT_TRUE(logs.any(fmt::format("device rate {} Hz", c.stream_rate)));
    stop_capture(std::move(*handle));
  }
}

TEST(Capture, ListingRangesFailingIsIgnored) {
  // The list of ranges is only a chance to find 16 kHz; when it cannot be read, the default config
  // is used as it is. The sample 0.5 then gives 16383, cut from 16383.5.
  auto host = host_with({.input_config = StreamConfig{1, 16'000, SampleFormat::F32},
                         .input_ranges = std::unexpected(std::string("cannot list")),
                         .on_start = {std::vector<float>{0.5f}}});
  auto handle = start_capture(host, std::nullopt, std::nullopt);
  ASSERT_TRUE(handle);
  EXPECT_EQ(stop_capture(std::move(*handle)).samples, (std::vector<std::int16_t>{16383}));
}

TEST(Capture, ConverterChunksAndPadsTheTailAtStop) {
  // 48 kHz through the converter: 3 x 1,024 values convert while recording (1,024
  // outputs); 300 stay pending and are converted once at the stop, padded with 724
  // zeros, which adds the outputs of a fourth chunk (1,366 in all).
  test::LogCapture logs;
  auto host = host_with({.input_config = StreamConfig{1, 48'000, SampleFormat::F32},
                         .on_start = {std::vector<float>(1024, 0.5f)}});
  auto [live_tx, live_rx] = channel::make_channel<LiveChunk>();
  auto handle = start_capture(host, std::nullopt, live_tx);
  // start_capture received a copy, so the test must drop its own sender; otherwise the channel
  // never closes and drain runs to its deadline.
  live_tx.reset();
  ASSERT_TRUE(handle);
  auto& device = device_of(host);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(device.feed(std::vector<float>(1024, 0.5f)));
  ASSERT_TRUE(device.feed(std::vector<float>(300, 0.5f)));
  auto audio = stop_capture(std::move(*handle));
  // 4,096 values at one third are 1,365.3, hence 1,366. The sound itself is 3,372 values and ends
  // near output 1,124, so the ranges checked below, 100 to 1,099 and 1,166 to 1,365, stay clear of
  // the start and of the fall at the end.
  ASSERT_EQ(audio.samples.size(), 1366u);
  // The steady part holds the level; the converted padding fades to silence.
  for (std::size_t i = 100; i < 1100; ++i) EXPECT_NEAR(audio.samples[i], 16383, 40) << i;
  for (std::size_t i = 1366 - 200; i < 1366; ++i) EXPECT_NEAR(audio.samples[i], 0, 40) << i;
  // The live chunks carry the same samples.
  auto chunks = drain(live_rx);
  std::vector<std::int16_t> joined;
  for (auto& c : chunks) joined.insert(joined.end(), c.begin(), c.end());
  EXPECT_EQ(joined, audio.samples);
}

TEST(Capture, LiveChunksAre1920SamplesAndTheRemainderComesAtStop) {
  struct Case {
    std::size_t samples;
    std::vector<std::size_t> while_recording;
    std::vector<std::size_t> at_stop;
  };
  // 5,000 is two full chunks and 1,160 over. 3,840 is exactly two, and then no empty chunk may
  // follow at the stop. 100 never fills a chunk, so everything comes at the stop.
  for (const auto& c : std::vector<Case>{{5'000, {1'920, 1'920}, {1'160}}, {3'840, {1'920, 1'920}, {}},
                                         {100, {}, {100}}}) {
    test::LogCapture logs;
    // The first block arrives as the stream starts, the rest in blocks of 700.
    const auto input = ramp(c.samples);
    const std::size_t first = std::min<std::size_t>(700, input.size());
    auto host = host_with({.input_config = StreamConfig{1, 16'000, SampleFormat::I16},
                           .input_ranges = k16kRange,
                           .on_start = {std::vector<std::int16_t>(input.begin(), input.begin() + first)}});
    auto [live_tx, live_rx] = channel::make_channel<LiveChunk>();
    auto handle = start_capture(host, std::nullopt, std::move(live_tx));
    ASSERT_TRUE(handle);
    // 700 does not divide 1,920, so a chunk border falls inside a block: the first chunk is
    // completed by 520 values of the third block, and the other 180 wait for the next chunk.
    for (std::size_t at = first; at < input.size(); at += 700) {
      const std::size_t len = std::min<std::size_t>(700, input.size() - at);
      ASSERT_TRUE(device_of(host).feed(std::vector<std::int16_t>(input.begin() + at, input.begin() + at + len)));
    }
    // Read with try_recv, which does not wait, so a full chunk must already be in the channel when
    // feed returns, not only after the stop.
    std::vector<std::size_t> early;
    while (auto chunk = live_rx.try_recv()) early.push_back(chunk->size());
    EXPECT_EQ(early, c.while_recording) << c.samples;
    EXPECT_FALSE(live_rx.senders_gone());
    auto audio = stop_capture(std::move(*handle));
    EXPECT_EQ(audio.samples.size(), c.samples);
    std::vector<std::size_t> late;
    for (auto& chunk : drain(live_rx)) late.push_back(chunk.size());
    EXPECT_EQ(late, c.at_stop) << c.samples;
    EXPECT_TRUE(live_rx.senders_gone());
  }
}

TEST(Capture, ALiveConsumerThatLeavesDoesNotStopTheRecording) {
  test::LogCapture logs;
  auto host = host_with({.input_config = StreamConfig{1, 16'000, SampleFormat::I16},
                         .input_ranges = k16kRange,
                         .on_start = {ramp(2'000)}});
  auto [live_tx, live_rx] = channel::make_channel<LiveChunk>();
  auto handle = start_capture(host, std::nullopt, std::move(live_tx));
  ASSERT_TRUE(handle);
  EXPECT_EQ(live_rx.try_recv()->size(), 1'920u);
  live_rx.close();
  // With the 80 samples left over from the first block this makes 2,080, enough for another chunk,
  // so a chunk falls due with the receiver closed and its loss must not disturb the recording.
  ASSERT_TRUE(device_of(host).feed(ramp(2'000)));
  auto audio = stop_capture(std::move(*handle));
  EXPECT_EQ(audio.samples.size(), 4'000u);
  EXPECT_TRUE(logs.has_out("[zerin] capture stopped (0.250s, 4000 samples, frames_seen=true)"));
}

TEST(Capture, ConfiguredDeviceIsChosenByTrimmedExactName) {
  struct Case {
    std::optional<std::string> configured;
    bool enumeration_fails;
    std::string expected;  // the chosen device's name
    std::string out_line;
    std::string err_line;
  };
  // Blank names count as none. The trim also has to know the em space, three bytes in UTF-8, at
  // the end of the third name. Case matters, so usb mic does not match USB Mic. A failed
  // enumeration is reported like a missing device, and the default is still used.
  const std::vector<Case> cases{
      {std::nullopt, false, "Default Mic", "", ""},
      {std::string(" \t"), false, "Default Mic", "", ""},
      {std::string("  USB Mic\xE2\x80\x83"), false, "USB Mic", "[zerin] using input device \"USB Mic\"", ""},
      {std::string("usb mic"), false, "Default Mic", "",
       "[zerin] preferred input \"usb mic\" not found; falling back to OS default"},
      {std::string("USB Mic"), true, "Default Mic", "",
       "[zerin] preferred input \"USB Mic\" not found; falling back to OS default"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto host = std::make_shared<FakeAudioHost>();
    auto make = [](std::expected<std::string, std::string> name) {
      return std::make_shared<FakeAudioDevice>(FakeAudioDevice::Options{
          .name = std::move(name),
          .input_config = StreamConfig{1, 16'000, SampleFormat::I16},
          .on_start = {std::vector<std::int16_t>{1}}});
    };
    // Its name cannot be read and it stands first in the list, so the search has to pass over it
    // to reach the USB microphone.
    auto unnamed = make(std::unexpected(std::string("no name")));
    auto usb = make(std::string("USB Mic"));
    auto builtin = make(std::string("Default Mic"));
    host->inputs = {unnamed, usb, builtin};
    host->default_input = builtin;
    if (c.enumeration_fails) host->enumeration_error = "enumeration failed";
    auto handle = start_capture(host, c.configured, std::nullopt);
    ASSERT_TRUE(handle);
    stop_capture(std::move(*handle));
    EXPECT_EQ(usb->input_streams_built.load(), c.expected == "USB Mic" ? 1 : 0);
    EXPECT_EQ(builtin->input_streams_built.load(), c.expected == "Default Mic" ? 1 : 0);
    EXPECT_EQ(unnamed->input_streams_built.load(), 0);
    if (!c.out_line.empty()) {
      EXPECT_TRUE(logs.has_out(c.out_line));
    } else {
      EXPECT_FALSE(logs.any("using input device"));
    }
    if (!c.err_line.empty()) {
      EXPECT_TRUE(logs.has_err(c.err_line));
    } else {
      EXPECT_FALSE(logs.any("preferred input"));
    }
  }
}

TEST(Capture, StartFailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    FakeAudioDevice::Options options;
    std::string text;
  };
  // Each accepted format fails to build with its own text, while the I32 and F64 cases set no
  // build error and fail on the format itself.
  auto opts = [](SampleFormat format) {
    return FakeAudioDevice::Options{.input_config = StreamConfig{1, 16'000, format}, .build_error = "busy"};
  };
  std::vector<Case> cases{
      {"config", {.input_config = std::unexpected(std::string("gone"))}, "input config: gone"},
      {"format", {.input_config = StreamConfig{1, 16'000, SampleFormat::I32}}, "unsupported sample format: I32"},
      {"format_f64", {.input_config = StreamConfig{1, 16'000, SampleFormat::F64}}, "unsupported sample format: F64"},
      {"build_f32", opts(SampleFormat::F32), "build f32 stream: busy"},
      {"build_i16", opts(SampleFormat::I16), "build i16 stream: busy"},
      {"build_u16", opts(SampleFormat::U16), "build u16 stream: busy"},
      {"start",
       {.input_config = StreamConfig{1, 16'000, SampleFormat::F32}, .start_error = "Access is denied. (0x80070005)"},
       "play stream: Access is denied. (0x80070005)"},
  };
  for (auto& c : cases) {
    auto host = host_with(c.options);
    auto result = start_capture(host, std::nullopt, std::nullopt);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, CaptureError::Kind::Stream) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
  }
  // A rate the converter cannot take.
  auto zero_rate = host_with({.input_config = StreamConfig{1, 0, SampleFormat::F32}});
  auto result = start_capture(zero_rate, std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("failed to build resampler: ")) << result.error().text();

  // A host without a default device gives its own kind, so callers can tell a missing microphone
  // from one that fails to start.
  auto no_device = std::make_shared<FakeAudioHost>();
  auto none = start_capture(no_device, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, CaptureError::Kind::NoInputDevice);
  EXPECT_EQ(none.error().text(), "no input device");
  EXPECT_EQ(CaptureError::worker_stopped().text(), "capture worker stopped");
}

TEST(Capture, AStartFailureClosesTheLiveChannel) {
  auto host = host_with({.input_config = StreamConfig{1, 16'000, SampleFormat::F32}, .start_error = "nope"});
  auto [live_tx, live_rx] = channel::make_channel<LiveChunk>();
  ASSERT_FALSE(start_capture(host, std::nullopt, std::move(live_tx)));
  // The sender was moved in, and the failed start must have destroyed it by the time it returns; a
  // live consumer would otherwise wait for chunks that never come.
  EXPECT_TRUE(live_rx.senders_gone());
}

TEST(Capture, AMicrophoneThatStaysSilentStillStarts) {
  test::LogCapture logs;
  // No block comes, so start_capture waits for first frames for at least the 1,200 ms checked
  // below, then still returns a working handle.
  auto host = host_with({.input_config = StreamConfig{1, 16'000, SampleFormat::F32}, .on_start = {}});
  const auto began = std::chrono::steady_clock::now();
  auto handle = start_capture(host, std::nullopt, std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(handle);
  EXPECT_GE(waited, 1'200ms);
  EXPECT_TRUE(logs.has_err("[zerin] capture stream playing but no frames yet (continuing; mic may still prime)"));
  EXPECT_TRUE(logs.has_out(
      "[zerin] capture started (device rate 16000 Hz \xE2\x86\x92 16000 Hz mono i16, frames_seen=false, peak=0)"));
  auto audio = stop_capture(std::move(*handle));
  EXPECT_TRUE(audio.samples.empty());
  EXPECT_TRUE(logs.has_out("[zerin] capture stopped (0.000s, 0 samples, frames_seen=false)"));
}

TEST(Capture, StreamErrorsAreLoggedAndCaptureGoesOn) {
  test::LogCapture logs;
  auto host = host_with({.input_config = StreamConfig{1, 16'000, SampleFormat::I16},
                         .input_ranges = k16kRange,
                         .on_start = {std::vector<std::int16_t>{100}}});
  auto handle = start_capture(host, std::nullopt, std::nullopt);
  ASSERT_TRUE(handle);
  // The error arrives between two blocks, and both samples are in the recording, each one step
  // nearer zero: 100 as 99 and 200 as 199.
  ASSERT_TRUE(device_of(host).raise_error("device unplugged"));
  ASSERT_TRUE(device_of(host).feed(std::vector<std::int16_t>{200}));
  EXPECT_EQ(stop_capture(std::move(*handle)).samples, (std::vector<std::int16_t>{99, 199}));
  EXPECT_TRUE(logs.has_err("[zerin] audio input stream error: device unplugged"));
}

TEST(Capture, CancelDiscardsAndDroppingTheHandleEndsTheCapture) {
  test::LogCapture logs;
  for (bool cancel : {true, false}) {
    auto host = host_with({.input_config = StreamConfig{1, 16'000, SampleFormat::I16},
                           .input_ranges = k16kRange,
                           .on_start = {ramp(2'000)}});
    auto [live_tx, live_rx] = channel::make_channel<LiveChunk>();
    {
      auto handle = start_capture(host, std::nullopt, std::move(live_tx));
      ASSERT_TRUE(handle);
      // Without a cancel the handle is still held, and its destructor ends the capture at the
      // closing brace, so the inner block must end before the wait below.
      if (cancel) cancel_capture(std::move(*handle));
    }
    // The worker lets go of the device on its own thread, possibly after the handle is gone, so
    // this waits instead of checking at once.
    EXPECT_TRUE(device_of(host).wait_input_released(5s));
    // The full chunk sent while recording stays; the remainder is never sent.
    auto chunks = drain(live_rx);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].size(), 1'920u);
    EXPECT_TRUE(live_rx.senders_gone());
  }
  EXPECT_FALSE(logs.any("capture stopped"));
}

TEST(Capture, AWorkerThatHasEndedGivesAnEmptyRecordingAtOnce) {
  {
    // The closed receiver plays a worker that has ended: the command cannot be delivered, and
    // stop_capture must return an empty recording that still carries the 16 kHz rate.
    auto [tx, rx] = channel::make_channel<CaptureCommand>();
    rx.close();
    auto audio = stop_capture(CaptureHandle(std::move(tx)));
    EXPECT_TRUE(audio.samples.empty());
    EXPECT_EQ(audio.sample_rate, 16'000u);
  }
  {
    auto [tx, rx] = channel::make_channel<CaptureCommand>();
    rx.close();
    const auto began = std::chrono::steady_clock::now();
    cancel_capture(CaptureHandle(std::move(tx)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  }
  {
    // The worker takes the command but drops the reply: the recording is empty.
    auto [tx, rx] = channel::make_channel<CaptureCommand>();
    // The received command is discarded at once and the means of replying goes with it, which lets
    // stop_capture return. The join below is needed because destroying a std::thread that was not
    // joined ends the program.
    std::thread worker([rx = std::move(rx)]() mutable { rx.recv(); });
    auto audio = stop_capture(CaptureHandle(std::move(tx)));
    worker.join();
    EXPECT_TRUE(audio.samples.empty());
    EXPECT_EQ(audio.sample_rate, 16'000u);
  }
}

TEST(Capture, CancelGivesUpWaitingForAWorkerThatNeverAnswers) {
  test::LogCapture logs;
  auto host = host_with({.input_config = StreamConfig{1, 16'000, SampleFormat::I16},
                         .input_ranges = k16kRange,
                         .on_start = {std::vector<std::int16_t>{1}},
                         .hang_on_release = true});
  auto handle = start_capture(host, std::nullopt, std::nullopt);
  ASSERT_TRUE(handle);
  const auto began = std::chrono::steady_clock::now();
  // With hang_on_release the worker is stuck releasing the stream and cannot answer. The 150 ms
  // given here bounds the wait: the lower check shows that it was used, the upper one that the
  // cancel then gave up.
  cancel_capture(std::move(*handle), 150ms);
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 2s);
  // The worker is still blocked and still holds the device, so it has to be let go and waited for
  // before the test ends.
  device_of(host).release_stream_destruction();
  EXPECT_TRUE(device_of(host).wait_input_released(5s));
}
