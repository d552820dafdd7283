// A stopped recording's pipeline that the user cancels by starting the next one: its
// late waits must not take what the next recording's start-up prepared (the live
// session, the direct token); and a retry whose focus hand-back the user interrupts
// does nothing further.
#include "tests/unit/dictation_rig.hpp"

#include "src/speech/live_stt.hpp"
#include "src/speech/stt_token.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace voxkite;
using namespace voxkite::test;

namespace {

// What each recording's take came away with ("-": nothing), by recording epoch.
class Takes {
 public:
  void add(std::uint64_t epoch, std::string what) {
    std::lock_guard lock(mutex_);
    taken_[epoch] = std::move(what);
  }
  void started() { ++started_; }
  int started_count() const { return started_.load(); }
  std::map<std::uint64_t, std::string> all() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::string> taken_;
  std::atomic<int> started_{0};
};

// The first recording stops and its pipeline waits (held at `gate`); the user presses
// again, which cancels that pipeline and begins the next recording, whose start-up
// `prepare`s what its pipeline will take; once the first pipeline's thread `waiter`
// has ended, the next recording stops.
void press_during_the_wait(Rig& rig, Takes& takes, const std::string& waiter, const std::function<void()>& prepare) {
  recording::on_ptt_press(rig.app);
  ASSERT_TRUE(await([&] { return rig.recording_running(); }));
  recording::on_ptt_release(rig.app);
  ASSERT_TRUE(await([&] { return takes.started_count() == 1; })) << "the first pipeline never waited";
  recording::on_ptt_press(rig.app);
  ASSERT_TRUE(await([&] { return rig.recording_running(); }));
  prepare();
  ASSERT_TRUE(await([&] { return rig.threads.all_ended(waiter); })) << "the cancelled pipeline kept waiting";
  recording::on_ptt_release(rig.app);
  rig.settle();
}

TEST(NextRecording, TheCancelledPipelineLeavesTheNextRecordingsLiveSession) {
  LogCapture logs;
  Rig rig;
  rig.threads.hold("voxkite-recording-limit");
  live::LiveSttSlot slot;
  live::LiveSttApp live_app;
  live_app.slot = [&] { return &slot; };
  // Only a cancel (or the awaited attach) can end these waits within the test.
  live_app.timings.attach_deadline = std::chrono::minutes(10);
  live_app.timings.settle_wait = std::chrono::minutes(10);
  live_app.timings.outcome_wait = std::chrono::minutes(10);
  std::uint64_t attached = 0;  // the latest recording's epoch, as its attach got it
  rig.app.hooks.spawn_live_stt_attach = [&](audio::LiveReceiver, std::uint64_t epoch) {
    // The attach thread itself is left out: the slot stays Attaching until the test stores a session.
    live::cancel_live_stt(live_app);
    slot.with_state([&](live::LiveSttState& s) { s = live::Attaching{epoch}; });
    attached = epoch;
  };
  Takes takes;
  rig.speech.take_live = [&](const preview::JobScope& job) {
    takes.started();
    auto take = live::take_live_stt_result(live_app, job);
    takes.add(job.epoch, take && *take ? (*take)->transcript : "-");
    return take;
  };
  // The next recording's attach hears speech and stores its session, which has ended.
  auto [outcome_tx, outcome_rx] = channel::make_channel<soniox::Outcome>();
  soniox::LiveSession second;
  second.results = std::move(outcome_rx);
  second.done->store(true);
  outcome_tx.send(std::string("second words"));
  auto second_cancel = second.cancel;
  press_during_the_wait(rig, takes, "zerin-begin-preview", [&] {
    slot.with_state([&](live::LiveSttState& s) { s = live::Session{std::move(second), "stt-rt-v5", attached}; });
  });

  EXPECT_EQ(takes.all(), (std::map<std::uint64_t, std::string>{{1, "-"}, {attached, "second words"}}));
  EXPECT_FALSE(second_cancel->load());
  // The next recording took the live road, not the batch one.
  EXPECT_EQ(rig.inserted(), std::vector<std::string>{"second words! (warmed)"});
  for (const auto& call : rig.speech.all_calls()) EXPECT_FALSE(call.starts_with("transcribe:")) << call;
}

TEST(NextRecording, TheCancelledBatchRoadLeavesTheNextRecordingsDirectToken) {
  LogCapture logs;
  Rig rig;
  rig.threads.hold("voxkite-recording-limit");
  stt::SttTokenSlot slot;
  stt::SttTokenApp tokens;
  tokens.slot = [&] { return &slot; };
  ManualClock still;  // never advanced: only a cancel (or the token) ends the 800 ms wait
  tokens.clock = &still;
  tokens.api.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
  std::uint64_t first = 0;
  rig.app.hooks.prefetch_stt_token = [&](std::uint64_t epoch) {
    if (first == 0) {
      first = epoch;
      (void)slot.begin_prefetch(epoch);  // the first recording's request is still on its way
    } else {
      slot.finish_prefetch(slot.begin_prefetch(epoch), stt::SttTokenState::direct("d-" + std::to_string(epoch), "m"));
    }
  };
  Takes takes;
  rig.speech.take_direct = [&](const preview::JobScope& job) {
    takes.started();
    auto token = stt::take_direct_token(tokens, job, 800ms);
    takes.add(job.epoch, token ? token->token : "-");
    return token.has_value();
  };
  press_during_the_wait(rig, takes, "zerin-stt-transcribe", [] {});

  const std::uint64_t second = rig.epoch.load() - 1;  // the stop advanced it once more
  EXPECT_EQ(takes.all(), (std::map<std::uint64_t, std::string>{{first, "-"}, {second, "d-" + std::to_string(second)}}));
  EXPECT_EQ(rig.inserted(), std::vector<std::string>{"Hello world."});
}

TEST(NextRecording, ARetryInterruptedDuringItsFocusHandBackDoesNothingMore) {
  struct Case {
    const char* name;
    bool new_dictation;  // a press begins the next dictation (else Escape closes the chip)
  };
  for (const Case& c : {Case{"Escape", false}, Case{"a new dictation", true}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig;
    rig.threads.hold("voxkite-recording-limit");
    rig.speech.plan_batch(std::unexpected(failure(std::string(preview::kServerFailureSentence),
                                                  preview::ErrorActions::RetryCancel)));
    recording::on_ptt_press(rig.app);
    ASSERT_TRUE(await([&] { return rig.recording_running(); }));
    recording::on_ptt_release(rig.app);
    rig.settle();
    ASSERT_EQ(rig.phase(), preview::PreviewPhase::Error);
    ASSERT_EQ(rig.journal.count("preview:show:error"), 1u);

    rig.app.preview.hooks.return_focus_from_chip = [&] {
      if (c.new_dictation)
        recording::on_ptt_press(rig.app);
      else
        preview::preview_cancel(rig.app.preview);
    };
    ASSERT_TRUE(preview::preview_retry(rig.app.preview));
    rig.settle();
    if (c.new_dictation) {
      ASSERT_TRUE(await([&] { return rig.recording_running(); }));
      recording::on_ptt_release(rig.app);
      rig.settle();
      EXPECT_EQ(rig.inserted(), std::vector<std::string>{"Hello world."});
    }
    EXPECT_EQ(rig.phase(), preview::PreviewPhase::Idle);
    EXPECT_EQ(rig.journal.count("preview:show:error"), 1u);  // no error after the user moved on
    const auto err = logs.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), "[zerin] run_transcription_pipeline: no pending audio"), 0);
    EXPECT_EQ(rig.speech.all_calls().size(), c.new_dictation ? 2u : 1u);  // the first clip is not sent again
  }
}

}  // namespace
