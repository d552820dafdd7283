/*
 * Plays presses, releases, toggles and cancels against the recording code and checks what is left
 * behind: flags, epoch, toasts, history, pasted text and open captures. Each case builds a fresh
 * Rig, whose fakes write what they are asked to do into one journal that the checks read back by
 * prefix. Opening the microphone and handling the finished clip happen on background threads, so a
 * test waits for a named state before its next event, or holds a thread by name and runs it
 * itself. A hold has to be placed before the event that starts the thread, and settle() has to
 * come before the final checks.
 */
#include "tests/unit/dictation_rig.hpp"
#include "platform/fake/fake_key_hook.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace voxkite;
using namespace voxkite::test;
using recording::ClipVerdict;

namespace {

// The vocabulary of the case tables. The first four values are user events; the others fix the
// moment at which background work runs or is waited for, so that one list of steps stands for one
// order of events.
enum class Step {
  Press,
  Release,
  Toggle,
  Cancel,
  RunBegin,        // runs the held begin thread on the test thread
  RunLimit,        // runs the held limit watcher on the test thread
  AwaitRecording,  // the begin thread finished: capture runs, capsule shows
  AwaitBatchHeld,  // a batch transcription waits at the fake's gate
  ReleaseBatch,
  Settle,  // every background step has ended
};

// A failed ASSERT leaves only this function, not the test that called it: the caller's loop goes
// on with the next step. When several failures are printed for one case, the first is the one to
// read.
void run(Rig& rig, Step step) {
  switch (step) {
    case Step::Press: recording::on_ptt_press(rig.app); break;
    case Step::Release: recording::on_ptt_release(rig.app); break;
    case Step::Toggle: recording::toggle_recording(rig.app); break;
    case Step::Cancel: recording::cancel_recording(rig.app); break;
    // Works only if the case's setup held this thread before the press. There is no wait, because
    // the thread must already be held when the press returns.
    case Step::RunBegin: ASSERT_TRUE(rig.threads.run_held("zerin-begin-recording")); break;
    case Step::RunLimit:
      // The watcher can turn up a little after the step before this one, and run_held would then
      // find nothing to run, so its arrival is awaited first.
      ASSERT_TRUE(await([&] { return rig.threads.held_count("voxkite-recording-limit") > 0; }));
      ASSERT_TRUE(rig.threads.run_held("voxkite-recording-limit"));
      break;
    case Step::AwaitRecording:
      // Capture runs, the capsule shows and the begin thread has finished its last step.
      ASSERT_TRUE(await([&] { return rig.recording_running(); })) << "recording never started";
      break;
    case Step::AwaitBatchHeld: ASSERT_TRUE(await([&] { return rig.speech.batch_waiting(); })); break;
    case Step::ReleaseBatch: rig.speech.release_batch(); break;
    case Step::Settle: rig.settle(); break;
  }
}

}  // namespace

TEST(RecordingStateMachine, EventSequences) {
  using S = Step;
  const std::string kLonger(preview::kHoldLongerNotice);
  const std::string kNoVoice(preview::kNoVoiceNotice);
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::vector<Step> steps;
    // The count expected after the last step. A begun recording adds one and its stop or cancel
    // adds another, so press and release give 2 and two full recordings give 4. A press whose
    // microphone fails adds only its own one: failed press 1, next press 2, release 3.
    std::uint64_t epoch;
    std::vector<std::string> toasts;
    std::vector<std::string> history;  // statuses, newest first
    std::vector<std::string> inserted;
    // Counts attempts, so a microphone that fails to open is included: the failing case expects 2
    // for its two presses. Where the begin thread is held until after the cancel or release, 0 is
    // expected: the late thread must see that it is no longer wanted before it touches the
    // microphone.
    int mic_starts;
    // Captures thrown away. A normal stop takes the clip from the capture and does not count here,
    // so only the cancel made during a running capture expects 1.
    int mic_cancels;
  };
  // The two rejected clips show the order of the rules. 0.99 s is under one second and gives the
  // notice to hold longer; 2.0 s at -63 is long enough, but its peak of 63 is below 64 and gives
  // the no-voice notice. Both still leave a "no_voice" entry in the history and insert nothing.
  const Case cases[] = {
      {"press and release", {}, {S::Press, S::AwaitRecording, S::Release, S::Settle}, 2, {}, {"success"},
       {"Hello world."}, 1, 0},
      {"toggle twice", {}, {S::Toggle, S::AwaitRecording, S::Toggle, S::Settle}, 2, {}, {"success"},
       {"Hello world."}, 1, 0},
      {"a clip under a second", [](Rig& r) { r.mic->plan(tone(0.99)); },
       {S::Press, S::AwaitRecording, S::Release, S::Settle}, 2, {kLonger}, {"no_voice"}, {}, 1, 0},
      {"a silent clip", [](Rig& r) { r.mic->plan(flat(2.0, -63)); },
       {S::Press, S::AwaitRecording, S::Release, S::Settle}, 2, {kNoVoice}, {"no_voice"}, {}, 1, 0},
      {"cancel while the begin thread has not run", [](Rig& r) { r.threads.hold("zerin-begin-recording"); },
       {S::Press, S::Cancel, S::RunBegin, S::Settle}, 2, {}, {}, {}, 0, 0},
      {"release before capture runs", [](Rig& r) { r.threads.hold("zerin-begin-recording"); },
       {S::Press, S::Release, S::RunBegin, S::Settle}, 2, {}, {}, {}, 0, 0},
      {"cancel while recording", {}, {S::Press, S::AwaitRecording, S::Cancel, S::Settle}, 2, {}, {}, {}, 1, 1},
      {"a press while the last clip is transcribed starts anew; the old result is dropped",
       [](Rig& r) {
         // Results are handed out in the order planned, and only the first request is held at the
         // gate. By the time it is let go the second recording has been started and stopped, so
         // the first result is out of date: one history entry and one inserted text remain.
         r.speech.plan_batch(outcome("first take"));
         r.speech.plan_batch(outcome("second take"));
         r.speech.hold_next_batch();
       },
       {S::Press, S::AwaitRecording, S::Release, S::AwaitBatchHeld, S::Press, S::AwaitRecording, S::Release,
        S::ReleaseBatch, S::Settle},
       4, {}, {"success"}, {"second take"}, 2, 0},
      {"the ten-minute limit stops and keeps the dictation", {},
       {S::Press, S::AwaitRecording, S::RunLimit, S::Settle}, 2,
       {std::string(recording::kLimitFirstNotice), std::string(recording::kLimitSecondNotice),
        std::string(recording::kLimitReachedNotice)},
       {"success"}, {"Hello world."}, 1, 0},
      {"a microphone that fails to open leaves the next press free",
       [](Rig& r) { r.mic->plan(std::unexpected(audio::CaptureError::no_input_device())); },
       {S::Press, S::Settle, S::Press, S::AwaitRecording, S::Release, S::Settle}, 3, {}, {"success"},
       {"Hello world."}, 2, 0},
      {"not signed in", [](Rig& r) { r.signed_in = false; }, {S::Press, S::Settle}, 1, {}, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the Rig and therefore destroyed after it, so lines logged while the Rig is
    // torn down are still captured.
    LogCapture logs;
    Rig rig;
    // The limit watcher only runs where a case asks for it; elsewhere its sleeps
    // would race the test's own steps on the shared manual clock.
    rig.threads.hold("voxkite-recording-limit");
    // An empty std::function is skipped, since calling one throws. The setup has to run before the
    // first step because it plans clips and holds threads that the press will use.
    if (c.setup) c.setup(rig);
    for (Step s : c.steps) run(rig, s);
    EXPECT_TRUE(rig.idle());
    EXPECT_EQ(rig.phase(), preview::PreviewPhase::Idle);
    EXPECT_EQ(rig.epoch.load(), c.epoch);
    EXPECT_EQ(rig.toasts(), c.toasts);
    // The limit's notices stay 7 s, every other notice 3.2 s.
    std::vector<std::string> durations;
    // The expected time is derived from how a notice begins, so rewording a limit notice means
    // changing these prefixes as well. The limit case expects 7000 three times, a clip that is too
    // short a single 3200.
    for (const auto& t : c.toasts) durations.push_back(t.starts_with("10-") || t.starts_with("30 ") || t.starts_with("Almost") ? "7000" : "3200");
    EXPECT_EQ(rig.journal.with("toast-ms:"), durations);
    EXPECT_EQ(rig.statuses(), c.history);
    EXPECT_EQ(rig.inserted(), c.inserted);
    EXPECT_EQ(rig.mic->starts.load(), c.mic_starts);
    EXPECT_EQ(rig.mic->cancels.load(), c.mic_cancels);
    EXPECT_EQ(rig.mic->open.load(), 0) << "a capture was left open";
    // Every recording that showed the capsule returns it to idle, and no cancel
    // shortcut stays registered.
    EXPECT_EQ(rig.journal.count("keys:cancel:on") > 0 ? rig.journal.with("keys:cancel:").back() : "off", "off");
    // A case refused early may have no tray entry at all. Where there is one, the last must be
    // "start", the entry that goes with no recording; "stop" goes with a running one.
    if (!rig.journal.with("tray:").empty()) {
      EXPECT_EQ(rig.journal.with("tray:").back(), "start");
    }
  }
}

// Unlike the table case, the second recording is still running when the first result arrives. The
// result has to be dropped because a newer recording exists, not because a newer text was
// inserted.
TEST(RecordingStateMachine, ASupersededBatchResultIsLoggedAndDropped) {
  LogCapture logs;
  Rig rig;
  rig.threads.hold("voxkite-recording-limit");
  rig.speech.plan_batch(outcome("first take"));
  rig.speech.hold_next_batch();
  for (Step s : {Step::Press, Step::AwaitRecording, Step::Release, Step::AwaitBatchHeld, Step::Press,
                 Step::AwaitRecording})
    run(rig, s);
  rig.speech.release_batch();
  // The held job goes on in its own thread, so its log line is awaited. The line names epoch 1,
  // the first recording's, although a stop and a second press have come since.
  ASSERT_TRUE(await([&] {
    auto e = logs.err();
    return std::any_of(e.begin(), e.end(), [](const std::string& l) {
      return l == "[zerin] dictate aborted before result applied (epoch=1)";
    });
  }));
  // The second recording is cancelled and never yields a text, so an empty list of insertions
  // proves that "first take" was dropped.
  recording::cancel_recording(rig.app);
  rig.settle();
  EXPECT_TRUE(rig.inserted().empty());
  EXPECT_TRUE(rig.idle());
  EXPECT_EQ(rig.mic->open.load(), 0);
}

// The microphone takes longer to open than a stop waits; the user presses again
// meanwhile. The first start-up, once its microphone opens, finds itself stale: it
// closes its own capture and live attach and leaves the new recording alone.
TEST(RecordingStateMachine, AStaleStartUpLeavesTheNextRecordingAlone) {
  LogCapture logs;
  Rig rig;
  rig.threads.hold("voxkite-recording-limit");
  // Only the next start stops at the gate; the second press opens its capture unhindered while the
  // first is still waiting.
  rig.mic->hold_next_start();
  recording::on_ptt_press(rig.app);
  // Without this wait the release could come before the begin thread reaches the microphone, which
  // is a different case: that thread would then give up without opening anything.
  ASSERT_TRUE(await([&] { return rig.mic->waiting_at_gate(); }));
  recording::on_ptt_release(rig.app);  // gives up waiting for the first capture
  ASSERT_TRUE(rig.idle());
  recording::on_ptt_press(rig.app);
  // The first begin thread is still at the gate, so the second start-up is recognised by its own
  // traces: a stored capture handle, read under its mutex, and the cancel shortcut registered
  // once.
  auto second_runs = [&] {
    std::lock_guard lock(rig.app.capture->mutex);
    return rig.app.capture->handle.has_value() && rig.journal.count("keys:cancel:on") == 1;
  };
  ASSERT_TRUE(await(second_runs));
  // The flags stand in the order recording, starting, stopping, so this means recording and
  // nothing else.
  ASSERT_EQ(rig.flags(), (Flags{true, false, false}));
  const auto epoch = rig.epoch.load();
  rig.mic->open_gate();
  // The checks below ask what the stale start-up left untouched, which can be told only after its
  // thread has ended.
  ASSERT_TRUE(await([&] { return rig.threads.all_ended("zerin-begin-recording"); }));
  EXPECT_EQ(rig.flags(), (Flags{true, false, false}));
  EXPECT_EQ(rig.epoch.load(), epoch);
  EXPECT_EQ(rig.journal.with("tray:").back(), "stop");
  EXPECT_EQ(rig.journal.with("capsule:").back(), "recording:" + std::to_string(epoch));
  EXPECT_EQ(rig.journal.with("keys:cancel:").back(), "on");
  EXPECT_EQ(rig.journal.count("live:cancel"), 0u);
  // One live attach has ended, the stale one's. A second entry would mean that the running
  // recording had lost its own.
  EXPECT_EQ(rig.journal.with("live:end:"), std::vector<std::string>{"1"});
  EXPECT_EQ(rig.mic->cancels.load(), 1);  // the stale capture, and only it
  EXPECT_EQ(rig.mic->open.load(), 1);
  // The second recording ends as any other.
  recording::on_ptt_release(rig.app);
  rig.settle();
  EXPECT_EQ(rig.inserted(), std::vector<std::string>{"Hello world."});
  EXPECT_TRUE(rig.idle());
  EXPECT_EQ(rig.mic->open.load(), 0);
}

// The next press comes while the last result is being pasted: the old job's closing
// leaves the new recording's capsule and keys alone, and both texts land in order.
TEST(RecordingStateMachine, APressWhileTheLastResultIsPastedKeepsTheNewRecording) {
  LogCapture logs;
  Rig rig;
  rig.threads.hold("voxkite-recording-limit");
  rig.speech.plan_batch(outcome("first take"));
  rig.speech.plan_batch(outcome("second take"));
  // exchange returns the old value, so only the first paste presses the key. Without it the paste
  // of "second take" would start a third recording. It is atomic because the paste does not run on
  // the test's thread.
  std::atomic<bool> pressed{false};
  rig.while_pasting = [&] {
    if (pressed.exchange(true)) return;
    recording::on_ptt_press(rig.app);
    EXPECT_TRUE(await([&] { return rig.recording_running(); }));
  };
  for (Step s : {Step::Press, Step::AwaitRecording, Step::Release}) run(rig, s);
  // Both halves are needed: the first text has landed and the recording begun during its paste is
  // running. Either alone could be true too early.
  ASSERT_TRUE(await([&] { return rig.inserted().size() == 1 && rig.recording_running(); }));
  // The first job's pipeline thread, its closing included, has ended; the second
  // recording runs on (it has no thread of its own until it stops).
  rig.settle();
  const auto epoch = rig.epoch.load();
  EXPECT_EQ(rig.journal.with("capsule:").back(), "recording:" + std::to_string(epoch));
  EXPECT_EQ(rig.journal.with("keys:cancel:").back(), "on");
  EXPECT_EQ(rig.flags(), (Flags{true, false, false}));
  run(rig, Step::Release);
  rig.settle();
  EXPECT_EQ(rig.inserted(), (std::vector<std::string>{"first take", "second take"}));
  EXPECT_TRUE(rig.idle());
  EXPECT_EQ(rig.mic->open.load(), 0);
}

// Sets the flags by hand, with no capture or thread behind them, to show which events are turned
// away. The flags must come out as they went in.
TEST(RecordingStateMachine, FlagsRefuseOrIgnoreEventsWhileAStopRuns) {
  struct Case {
    const char* name;
    Flags before;
    Step step;
    Flags after;
    // Whether the refusal is logged. A toggle during a stop writes one line; a press during a stop
    // is refused without that line.
    bool toggle_line;
  };
  const Case cases[] = {
      {"release with nothing running", {false, false, false}, Step::Release, {false, false, false}, false},
      {"release while only stopping", {false, false, true}, Step::Release, {false, false, true}, false},
      {"press while stopping", {false, false, true}, Step::Press, {false, false, true}, false},
      {"toggle while stopping", {false, false, true}, Step::Toggle, {false, false, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig;
    {
      // The flags are written under the state's mutex, and the block ends before the step so that
      // the recording code finds the mutex free.
      std::lock_guard lock(rig.app.state->mutex);
      rig.app.state->recording = c.before.recording;
      rig.app.state->starting = c.before.starting;
      rig.app.state->stopping = c.before.stopping;
    }
    run(rig, c.step);
    rig.settle();
    EXPECT_EQ(rig.flags(), c.after);
    // An ignored event must not move the epoch, since a job still finishing would then take its
    // own result for out of date.
    EXPECT_EQ(rig.epoch.load(), 0u);
    EXPECT_EQ(rig.mic->starts.load(), 0);
    auto err = logs.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), "[zerin] toggle ignored — stop already in progress"),
              c.toggle_line ? 1 : 0);
    EXPECT_EQ(recording::recording_busy(rig.app), c.after.recording || c.after.starting || c.after.stopping);
  }
}

TEST(RecordingStateMachine, ToggleWhileAPreviewShowsClosesItAndBegins) {
  LogCapture logs;
  Rig rig;
  rig.threads.hold("voxkite-recording-limit");
  // The claim is kept because its cancel token is what the test looks at later: closing the
  // preview has to set it, so that work still holding the token knows it is no longer wanted.
  auto claim = preview::claim_transcription(rig.app.preview, {});
  ASSERT_TRUE(claim);
  preview::enter_error(rig.app.preview, preview::ErrorStage::Transcription,
                       std::string(preview::kServerFailureSentence), preview::ErrorActions::RetryCancel);
  ASSERT_EQ(rig.phase(), preview::PreviewPhase::Error);
  recording::toggle_recording(rig.app);
  EXPECT_TRUE(claim->cancel.is_set());
  EXPECT_EQ(rig.phase(), preview::PreviewPhase::Idle);
  run(rig, Step::AwaitRecording);
  recording::toggle_recording(rig.app);
  rig.settle();
  EXPECT_EQ(rig.inserted(), std::vector<std::string>{"Hello world."});
}

TEST(RecordingStateMachine, JudgingTheClip) {
  // Builds a silent clip with one loud sample in the middle, which shows that a single sample
  // decides the loudness. The check for an empty clip keeps the index in range.
  auto with_peak = [](double secs, std::int16_t peak) {
    auto clip = flat(secs, 0);
    if (!clip.samples.empty()) clip.samples[clip.samples.size() / 2] = peak;
    return clip;
  };
  struct Case {
    const char* name;
    audio::CapturedAudio clip;
    ClipVerdict verdict;
  };
  // Two seconds of tone without a sample rate have no length that could be worked out, so the clip
  // counts as too short, and the rate must not be divided by.
  audio::CapturedAudio no_rate = tone(2.0);
  no_rate.sample_rate = 0;
  // The limits are inclusive: one second and a peak of 64 pass. Length is judged before loudness,
  // so 15,999 samples at 16,000 a second are too short even with a peak of 9000. -32768 has no
  // positive counterpart in 16 bits, so its size has to be taken in a wider type to count as loud.
  const Case cases[] = {
      {"exactly one second with a peak of 64", with_peak(1.0, 64), ClipVerdict::Good},
      {"exactly one second with a peak of 63", with_peak(1.0, 63), ClipVerdict::NoVoice},
      {"a peak of -63", with_peak(2.0, -63), ClipVerdict::NoVoice},
      {"only -32768 is loud", with_peak(2.0, -32768), ClipVerdict::Good},
      {"one sample short of a second", with_peak(15'999.0 / 16'000, 9000), ClipVerdict::TooShort},
      {"empty", audio::CapturedAudio{}, ClipVerdict::TooShort},
      {"a rate of zero", no_rate, ClipVerdict::TooShort},
  };
  for (const auto& c : cases) EXPECT_EQ(recording::judge_clip(c.clip), c.verdict) << c.name;
}

TEST(RecordingStart, FailuresReturnEverythingToIdle) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    bool privacy_page;
    std::string log_line;  // on stderr, empty: none expected
    // Only the capsule case expects 1: there the microphone is already open when showing the
    // capsule fails, so the capture must be thrown away. In the other cases no capture was opened.
    int mic_cancels;
  };
  const Case cases[] = {
      {"access denied in the stream error, although the consent store allows it",
       [](Rig& r) { r.mic->plan(std::unexpected(audio::CaptureError::stream("WASAPI error 0x80070005"))); }, true,
       "[zerin] FR-D-05 capture failed: WASAPI error 0x80070005", 0},
      {"access blocked before start", [](Rig& r) { r.mic_allowed = false; }, true, "", 0},
      {"a stream error with access allowed",
       [](Rig& r) { r.mic->plan(std::unexpected(audio::CaptureError::stream("Invalid device"))); }, false,
       "[zerin] FR-D-05 capture failed: Invalid device", 0},
      {"the capsule cannot be shown", [](Rig& r) { r.overlay_error = "no window"; }, false,
       "[zerin] failed to show recording indicator: no window", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig;
    c.setup(rig);
    recording::on_ptt_press(rig.app);
    rig.settle();
    EXPECT_TRUE(rig.idle());
    EXPECT_EQ(rig.mic->open.load(), 0);
    EXPECT_EQ(rig.mic->cancels.load(), c.mic_cancels);
    // The privacy page and the notice about the blocked microphone go together. Any other failure
    // shows no toast here and is found only in the log.
    EXPECT_EQ(rig.journal.count("privacy-page"), c.privacy_page ? 1u : 0u);
    EXPECT_EQ(rig.toasts(), c.privacy_page ? std::vector<std::string>{std::string(audio::kMicrophoneBlockedNotice)}
                                           : std::vector<std::string>{});
    if (!c.log_line.empty()) {
      auto err = logs.err();
      EXPECT_NE(std::find(err.begin(), err.end(), c.log_line), err.end());
    }
    EXPECT_EQ(rig.journal.with("capsule:").back(), "idle");
    EXPECT_TRUE(rig.statuses().empty());
  }
}

TEST(RecordingStart, TheInputDeviceSettingIsTrimmedAndBlankMeansTheDefault) {
  struct Case {
    const char* setting;
    const char* device;
  };
  // The blanks and the tab around "USB Mic" are cut off. Three blanks leave nothing, and the fake
  // then notes "<default>" instead of a device with an empty name.
  for (const auto& c : {Case{"  USB Mic \t", "USB Mic"}, Case{"   ", "<default>"}}) {
    Rig rig;
    rig.threads.hold("voxkite-recording-limit");
    rig.config.with_config([&](ZerinConfig& z) { z.input_device = c.setting; });
    recording::on_ptt_press(rig.app);
    run(rig, Step::AwaitRecording);
    recording::cancel_recording(rig.app);
    rig.settle();
    EXPECT_EQ(rig.mic->devices, std::vector<std::string>{c.device});
  }
}

TEST(RecordingStart, RequestIdTheLogLineAndTheTimingSummaryOfOneDictation) {
  LogCapture logs;
  Rig rig;
  rig.threads.hold("voxkite-recording-limit");
  recording::on_ptt_press(rig.app);
  run(rig, Step::AwaitRecording);
  recording::on_ptt_release(rig.app);
  rig.settle();
  // The manual clock starts at 1,700,000,000 s after the Unix epoch.
  const std::string id = "cli_" + fmt::format("{:x}", 1'700'000'000'000'000'000ULL);
  // The id is the time in nanoseconds since the Unix epoch, in lower-case hex after "cli_"; 1.7e18
  // fits in 64 bits. A time before the epoch is taken as zero and does not wrap round to a huge
  // number.
  EXPECT_EQ(recording::make_request_id(std::chrono::system_clock::time_point{std::chrono::seconds(1'700'000'000)}),
            id);
  EXPECT_EQ(recording::make_request_id(std::chrono::system_clock::time_point{} - std::chrono::seconds(5)), "cli_0");
  auto out = logs.out();
  EXPECT_NE(std::find(out.begin(), out.end(), "[voxkite] Request id: " + id + " (hotkey press)."), out.end());
  auto first = std::find(out.begin(), out.end(), "[voxkite] --- this dictation ---");
  ASSERT_NE(first, out.end());
  // The closing line is included, so counted from the end it is the last entry, the client's id
  // the second last and the server's id the third last.
  std::vector<std::string> summary(first, std::find(first, out.end(), "[voxkite] ---") + 1);
  ASSERT_GE(summary.size(), 8u);
  EXPECT_EQ(summary[1], "[voxkite] You spoke for 2.0 seconds.");
  EXPECT_EQ(summary[summary.size() - 3], "[voxkite] Request id: req_server_1.");
  EXPECT_EQ(summary[summary.size() - 2], "[voxkite] Client request id: " + id + ".");
  EXPECT_NE(std::find(summary.begin(), summary.end(),
                      "[voxkite] Speech-to-text: elevenlabs/scribe_v2. Polish: openai/gpt-4.1. Audio went through "
                      "VoxKite, then to the speech-to-text provider."),
            summary.end());
  EXPECT_EQ(rig.journal.with("tag:"), std::vector<std::string>{id});
  EXPECT_EQ(rig.journal.with("trace:begin:"), std::vector<std::string>{id});
  EXPECT_EQ(rig.journal.with("trace:server:"), std::vector<std::string>{"req_server_1"});
  EXPECT_EQ(rig.journal.count("cue:start"), 1u);
  auto entries = rig.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].transcript_native, "hello world");
  EXPECT_EQ(entries[0].polished_text, "Hello world.");
  EXPECT_EQ(entries[0].kind, "dictation");
}

TEST(RecordingStateMachine, TheEventWorkerCarriesOutTheActionsInOrder) {
  LogCapture logs;
  Rig rig;
  rig.threads.hold("voxkite-recording-limit");
  std::atomic<int> polishes{0};
  {
    // The inner block ends the key worker before the Rig and the counter that its actions refer
    // to.
    ptt::Ptt keys(recording::make_ptt_actions(rig.app, [&] { ++polishes; }),
                  std::make_shared<platform::fake::FakeKeyHook>());
    keys.ensure_ptt_worker();
    keys.send(ptt::PttEvent::Press);
    keys.send(ptt::PttEvent::Polish);  // dropped: a recording is starting
    ASSERT_TRUE(await([&] { return rig.recording_running(); }));
    keys.send(ptt::PttEvent::Release);
    ASSERT_TRUE(await([&] { return rig.inserted().size() == 1; })) << ::testing::PrintToString(rig.journal.all()) << ::testing::PrintToString(logs.err());
    // While anything of the dictation is still running, a Polish event could be dropped like the
    // first one, so everything has to end before the second is sent.
    rig.settle();
    keys.send(ptt::PttEvent::Polish);
    ASSERT_TRUE(await([&] { return polishes.load() == 1; }));
  }
  EXPECT_EQ(rig.inserted(), std::vector<std::string>{"Hello world."});
  // Two Polish events were sent and one was counted, which shows that the first was dropped and
  // not merely delayed.
  EXPECT_EQ(polishes.load(), 1);
}
