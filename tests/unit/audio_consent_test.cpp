// The microphone consent check, the privacy-page throttle and notice, the warm-up,
// and the input device list.
#include "platform/fake/fake_audio_device.hpp"
#include "platform/fake/fake_consent.hpp"
#include "src/audio/audio.hpp"
#include "base/json.hpp"
#include "tests/unit/audio_test_util.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace voxkite;
using namespace voxkite::audio;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioDevice;
using platform::fake::FakeAudioHost;
using platform::fake::FakeMicrophoneConsent;
using namespace std::chrono_literals;

namespace {

// Runs the consent check, the throttled opening of the privacy page, the microphone warm-up and
// the device list against fake platform objects, so no real microphone or settings page is
// involved. A warm-up refused for lack of access leads to the notice, which asks the throttle to
// open the page and shows a toast only if it did. The throttle carries the time of the last
// opening from call to call, so the tests that check it build their own on a hand-moved clock. The
// toast callback points back to its recorder, which must therefore outlive it.
struct Toasts {
  std::vector<std::pair<std::string, std::uint64_t>> shown;
  ToastFn fn() {
    return [this](const std::string& m, std::uint64_t ms) { shown.emplace_back(m, ms); };
  }
};

}  // namespace

TEST(MicrophoneConsent, OnlyAnExactDenyBlocksAccess) {
  struct Case {
    std::optional<std::string> access, desktop_apps;
    bool allowed;
    std::string line;
  };
  // Either value alone is enough to block, but only when it reads exactly "Deny": other case or a
  // trailing space lets access through, and so does a missing value.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, true, ""},
      {"Allow", "Allow", true, ""},
      {"deny", "Deny ", true, ""},
      {"Allow", "Deny", false,
       "[voxkite] microphone denied by Windows consent store (access=Some(\"Allow\"), desktop_apps=Some(\"Deny\"))"},
      {"Deny", std::nullopt, false,
       "[voxkite] microphone denied by Windows consent store (access=Some(\"Deny\"), desktop_apps=None)"},
      {std::nullopt, "Deny", false,
       "[voxkite] microphone denied by Windows consent store (access=None, desktop_apps=Some(\"Deny\"))"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    FakeMicrophoneConsent consent;
    consent.permission = {c.access, c.desktop_apps};
    EXPECT_EQ(microphone_access_allowed(consent), c.allowed);
    // Allowed access is silent; a refusal logs one line showing both values, with None for a
    // missing one.
    if (c.line.empty()) {
      EXPECT_TRUE(logs.out().empty());
    } else {
      EXPECT_EQ(logs.out(), std::vector<std::string>{c.line});
    }
  }
}

TEST(PrivacyPage, OpensAtMostOncePer3000ms) {
  struct Case {
    std::vector<int> gaps_ms;  // before each call after the first
    std::vector<bool> expected;
  };
  // In the third row the calls come at 0, 1,000, 2,999 and 3,999 ms. The last one opens because it
  // is measured from 0; had the refusal at 2,999 restarted the wait, only 1,000 ms would have
  // passed. In the fourth they come at 0, 0, 5,000, 7,999 and 8,000, and the wait runs anew from
  // the opening at 5,000.
  const std::vector<Case> cases{
      {{2'999}, {true, false}},
      {{3'000}, {true, true}},
      {{1'000, 1'999, 1'000}, {true, false, false, true}},  // a held-back call does not restart the wait
      {{0, 5'000, 2'999, 1}, {true, false, true, false, true}},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    ManualClock clock;
    clock.advance(123'456ms);  // the first call opens whatever the time
    PrivacyPageThrottle throttle(clock);
    FakeMicrophoneConsent consent;
    // The braces make a list of one element, the result of the first call, which is why `expected`
    // is one longer than `gaps_ms`.
    std::vector<bool> got{open_microphone_privacy_settings(consent, throttle)};
    for (int gap : c.gaps_ms) {
      clock.advance(std::chrono::milliseconds(gap));
      got.push_back(open_microphone_privacy_settings(consent, throttle));
    }
    EXPECT_EQ(got, c.expected);
    const auto opened = std::count(c.expected.begin(), c.expected.end(), true);
    // The return value, the platform call and the log line must agree: one of each per true.
    EXPECT_EQ(consent.opened.load(), opened);
    EXPECT_EQ(logs.out(), std::vector<std::string>(opened, "[zerin] opened Windows microphone privacy settings"));
  }
}

TEST(PrivacyPage, AFailedStartStillCountsAsAnOpening) {
  test::LogCapture logs;
  ManualClock clock;
  PrivacyPageThrottle throttle(clock);
  FakeMicrophoneConsent consent;
  consent.open_result = std::unexpected(std::string("The system cannot find the file specified."));
  // The result says that the throttle let the attempt through, not that the page appeared; the
  // failure shows only in the error log.
  EXPECT_TRUE(open_microphone_privacy_settings(consent, throttle));
  EXPECT_EQ(logs.err(), std::vector<std::string>{
                            "[zerin] failed to open Windows privacy settings: The system cannot find the file specified."});
  // Well inside the 3,000 ms wait, so the refusal below proves that the failed attempt was
  // recorded as an opening.
  clock.advance(1'000ms);
  EXPECT_FALSE(open_microphone_privacy_settings(consent, throttle));
}

TEST(PrivacyPage, ConcurrentCallersOpenItOnce) {
  ManualClock clock;
  PrivacyPageThrottle throttle(clock);
  FakeMicrophoneConsent consent;
  test::LogCapture logs;
  std::atomic<int> opened{0};
  std::vector<std::thread> callers;
  // The clock stands still, so whichever thread comes first shuts out the other seven. This holds
  // only if the throttle checks and records the time as one step; otherwise two threads could both
  // find no earlier opening.
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { opened += open_microphone_privacy_settings(consent, throttle) ? 1 : 0; });
  // All threads are joined before the counts are read, and before the locals they hold by
  // reference go away.
  for (auto& t : callers) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(consent.opened.load(), 1);
}

TEST(PrivacyPage, TheNoticeFollowsTheOpening) {
  test::LogCapture logs;
  ManualClock clock;
  PrivacyPageThrottle throttle(clock);
  FakeMicrophoneConsent consent;
  Toasts toasts;
  notify_microphone_blocked(consent, toasts.fn(), throttle);
  // Still within the wait after the first notice, so the second call opens nothing and must show
  // no toast either.
  clock.advance(2'000ms);
  notify_microphone_blocked(consent, toasts.fn(), throttle);
  ASSERT_EQ(toasts.shown.size(), 1u);
  EXPECT_EQ(toasts.shown[0].first,
            "Microphone access is off for VoxKite \xE2\x80\x94 enable it in Windows Settings, then try again.");
  EXPECT_EQ(toasts.shown[0].second, 3'200u);
}

TEST(MicWarmup, HoldsTheMicrophoneBrieflyOrExplainsWhyNot) {
  struct Case {
    const char* name;
    std::optional<FakeAudioDevice::Options> device;  // none: no input device at all
    std::string line;
    bool on_stderr;
    bool notice;
  };
  // A notice is given only when the error text points to denied access, here "Access is denied."
  // or the code 0x80070005. The lower-case variant without the full stop and a missing device are
  // logged as skipped, with no toast and no page. The log prefix names the step that failed:
  // building the stream, with its sample format, or starting it.
  const std::vector<Case> cases{
      {"success",
       FakeAudioDevice::Options{.input_config = StreamConfig{1, 16'000, SampleFormat::I16},
                                .on_start = {std::vector<std::int16_t>{1}}},
       "[zerin] mic warm-up complete", false, false},
      {"access denied",
       FakeAudioDevice::Options{.input_config = StreamConfig{1, 16'000, SampleFormat::I16},
                                .build_error = "Access is denied."},
       "[zerin] mic warm-up skipped: build i16 stream: Access is denied.", true, true},
      {"hresult",
       FakeAudioDevice::Options{.input_config = StreamConfig{1, 16'000, SampleFormat::F32},
                                .start_error = "error 0x80070005"},
       "[zerin] mic warm-up skipped: play stream: error 0x80070005", true, true},
      {"other stream error",
       FakeAudioDevice::Options{.input_config = StreamConfig{1, 16'000, SampleFormat::F32},
                                .start_error = "access is denied"},
       "[zerin] mic warm-up skipped: play stream: access is denied", true, false},
      {"no device", std::nullopt, "[zerin] mic warm-up skipped: no input device", true, false},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    FakeAudioHost host;
    std::shared_ptr<FakeAudioDevice> device;
    // The test keeps its own reference to the device so that its stream can be checked once the
    // job has returned.
    if (c.device) {
      device = std::make_shared<FakeAudioDevice>(*c.device);
      host.inputs = {device};
      host.default_input = device;
    }
    FakeMicrophoneConsent consent;
    ManualClock clock;
    PrivacyPageThrottle throttle(clock);
    Toasts toasts;
    // Called directly, not on a thread, so the results are ready on return. The 1 ms hold keeps
    // the test short, and a fresh throttle per case stops one case's opening from suppressing the
    // notice of the next.
    mic_warmup_job(host, consent, toasts.fn(), std::nullopt, {.hold = 1ms, .throttle = &throttle});
    EXPECT_EQ(c.on_stderr ? logs.has_err(c.line) : logs.has_out(c.line), true) << c.name;
    EXPECT_EQ(toasts.shown.size(), c.notice ? 1u : 0u) << c.name;
    EXPECT_EQ(consent.opened.load(), c.notice ? 1 : 0) << c.name;
    // The microphone must be released on success and after a failed build or start alike.
    if (device) {
      EXPECT_FALSE(device->input_running()) << c.name;
    }
  }
}

TEST(MicWarmup, NoNoticeWhenThePageWasJustOpened) {
  test::LogCapture logs;
  FakeAudioHost host;
  host.default_input = std::make_shared<FakeAudioDevice>(FakeAudioDevice::Options{
      .input_config = StreamConfig{1, 16'000, SampleFormat::F32}, .start_error = "Access is denied."});
  FakeMicrophoneConsent consent;
  ManualClock clock;
  PrivacyPageThrottle throttle(clock);
  ASSERT_TRUE(open_microphone_privacy_settings(consent, throttle));
  // With 2,500 ms gone since the opening above, the throttle still refuses. The denied warm-up
  // therefore stays quiet, and the count of openings remains 1.
  clock.advance(2'500ms);
  Toasts toasts;
  mic_warmup_job(host, consent, toasts.fn(), std::nullopt, {.hold = 1ms, .throttle = &throttle});
  EXPECT_TRUE(toasts.shown.empty());
  EXPECT_EQ(consent.opened.load(), 1);
}

TEST(MicWarmup, RunsOnItsOwnThreadWithTheConfiguredDevice) {
  // The detached thread may still be returning from its last log line when the test
  // ends: the sink outlives the test.
  static test::LogCapture logs;
  // Host and devices are held by shared pointers because the detached thread may use them after
  // this function has returned.
  auto host = std::make_shared<FakeAudioHost>();
  auto usb = std::make_shared<FakeAudioDevice>(FakeAudioDevice::Options{
      .name = std::string("USB"), .input_config = StreamConfig{1, 16'000, SampleFormat::I16},
      .on_start = {std::vector<std::int16_t>{1}}});
  host->inputs = {usb};
  // A second, different device as default: the log line and the build count on `usb` then prove
  // that the configured name was used and not the default.
  host->default_input = std::make_shared<FakeAudioDevice>(FakeAudioDevice::Options{});
  spawn_mic_warmup(host, std::make_shared<FakeMicrophoneConsent>(), nullptr, std::string("USB"));
  // A detached thread cannot be joined, so the log is polled for its last line. The five-second
  // deadline turns a warm-up that never finishes into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!logs.has_out("[zerin] mic warm-up complete") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.has_out("[zerin] using input device \"USB\""));
  EXPECT_TRUE(logs.has_out("[zerin] mic warm-up complete"));
  EXPECT_EQ(usb->input_streams_built.load(), 1);
}

TEST(DeviceList, NamesInLayerOrderWithTheDefaultMarked) {
  // Takes an expected, so that a device whose name cannot be read is built the same way as a named
  // one.
  auto named = [](std::expected<std::string, std::string> name) {
    return std::make_shared<FakeAudioDevice>(FakeAudioDevice::Options{.name = std::move(name)});
  };
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<FakeAudioDevice>> inputs;
    std::shared_ptr<FakeAudioDevice> default_input;
    bool enumeration_fails;
    std::vector<AudioInputDevice> expected;
  };
  auto mic = named(std::string("Mic"));
  // The default is matched by name, not by object: `mic` is not itself in the first list, yet both
  // entries called "Mic" are marked. A default whose name is unreadable or empty marks nothing. A
  // device with an unreadable name is dropped while the others keep their order.
  const std::vector<Case> cases{
      {"two with the same name", {named(std::string("USB")), named(std::string("Mic")), named(std::string("Mic"))},
       mic, false,
       {{"USB", "USB", false}, {"Mic", "Mic", true}, {"Mic", "Mic", true}}},
      {"unreadable name left out", {named(std::unexpected(std::string("x"))), named(std::string("Mic"))}, mic, false,
       {{"Mic", "Mic", true}}},
      {"no default", {named(std::string("Mic"))}, nullptr, false, {{"Mic", "Mic", false}}},
      {"default without a name", {named(std::string("Mic"))}, named(std::unexpected(std::string("x"))), false,
       {{"Mic", "Mic", false}}},
      {"empty default name", {named(std::string(""))}, named(std::string("")), false, {{"", "", false}}},
      {"no devices", {}, nullptr, false, {}},
      {"enumeration fails", {named(std::string("Mic"))}, mic, true, {}},
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    host.inputs = c.inputs;
    host.default_input = c.default_input;
    // The host still holds a device here, so the empty list expected comes from the error and not
    // from a lack of devices.
    if (c.enumeration_fails) host.enumeration_error = "failed";
    EXPECT_EQ(list_audio_input_devices(host), c.expected) << c.name;
  }
  // Compares the exact text, which fixes the key names and their order as well as the values.
  EXPECT_EQ(json::dump_compact(to_json(std::vector<AudioInputDevice>{{"Mic", "Mic", true}})),
            R"([{"id":"Mic","name":"Mic","is_default":true}])");
}
