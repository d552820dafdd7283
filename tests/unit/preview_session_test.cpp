/*
 * Scripted dictations run through the preview session and are judged by what they leave behind:
 * session fields, the JSON state, pasted text, history statuses and a journal of window calls. The
 * usual path is to plan the speech service's answers on a Rig, start the dictation, let the Rig
 * settle, then read the results; some tests write a phase straight into the session instead.
 * Session fields are shared with the code under test, so direct access takes the session mutex.
 */
#include "tests/unit/dictation_rig.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace voxkite;
using namespace voxkite::test;
using preview::ErrorActions;
using preview::ErrorStage;
using preview::PreviewPhase;

namespace {

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Plan the speech service's answers before this call: settle runs the dictation to its outcome,
// and the tests read results as soon as it returns.
void dictate(Rig& rig, audio::CapturedAudio clip = tone(2.0)) {
  preview::begin_preview(rig.app.preview, std::move(clip), false, rig.clock.steady_now(), "cli_abc", 1);
  rig.settle();
}

// A LiveOutcome has three states: a transcript with its model name, built here, a failure with a
// message, built below, and std::nullopt for a dictation without a live session.
preview::LiveOutcome live_result(std::string text, std::string model) {
  return preview::LiveOutcome(preview::LiveSttResult{std::move(text), std::move(model)});
}
preview::LiveOutcome live_failure(std::string message) {
  return preview::LiveOutcome(std::unexpected(failure(std::move(message), ErrorActions::RetryCancel)));
}

// Returns a copy taken under the lock, so a test can check several fields without holding the
// mutex. The copy doesn't follow later changes; call again after a further step.
preview::PreviewSession session(Rig& rig) {
  std::lock_guard lock(rig.app.preview.session->mutex);
  return rig.app.preview.session->session;
}

}  // namespace

// A second claim is refused while the first job runs uncancelled. Once the first job's cancel flag
// is set, the next claim gets through with epoch 2. Closing the preview cancels the running job
// and puts the epoch back to 0.
TEST(PreviewSession, ClaimsAndTheIdlePayload) {
  LogCapture logs;
  Rig rig;
  auto& app = rig.app.preview;
  auto first = preview::claim_transcription(app, {1, 2, 3});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->epoch, 1u);
  EXPECT_EQ(session(rig).pending_recording, (preview::WavBytes{1, 2, 3}));
  EXPECT_FALSE(preview::claim_transcription(app, {}));
  EXPECT_TRUE(has_line(logs.err(), "[zerin] claim_transcription ignored — preview already Transcribing"));
  EXPECT_FALSE(first->cancel.is_set()) << "a refused claim leaves the running job alone";
  first->cancel.set();  // cancelled or superseded: the next claim goes through
  auto second = preview::claim_transcription(app, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->epoch, 2u);
  preview::close_preview(app);
  EXPECT_TRUE(second->cancel.is_set());
  EXPECT_EQ(preview::preview_get_state(app).dump(),
            R"({"state":"idle","transcript":null,"error":null,"error_stage":null,"error_actions":null,)"
            R"("profile_name":null,"stt_model":null,"llm_model":null})");
  EXPECT_EQ(session(rig).epoch, 0u);
  EXPECT_EQ(preview::preview_retry(app).error(), "preview is not in an error state");
}

// The failure's code and message choose the route. Server and connection failures keep the
// recording for a retry; sign-in failures, known by UNAUTHORIZED or by the sentence alone, leave
// the preview idle, drop the recording and pass the message to the settings window. The connection
// case carries ErrorActions::Ok but its payload says retry_cancel, so the action shown isn't
// simply the one in the failure.
TEST(PreviewSession, ErrorsByTheirRoute) {
  const std::string kServer(preview::kServerFailureSentence);
  const std::string kNoConnection(preview::kConnectionFailureSentence);
  struct Case {
    const char* name;
    preview::ApiFailure failure;
    PreviewPhase phase;
    bool kept_recording;
    std::vector<std::string> settings;
    std::string payload;  // "" when closed
  };
  const Case cases[] = {
      {"a server failure offers retry", failure(kServer, ErrorActions::RetryCancel), PreviewPhase::Error, true, {},
       R"({"state":"error","transcript":null,"error":"Something went wrong on our side. Try again.",)"
       R"("error_stage":"transcription","error_actions":"retry_cancel","profile_name":"Default",)"
       R"("stt_model":null,"llm_model":null})"},
      // A request that got no answer costs nothing: the chip offers the same retry.
      {"no connection keeps the recording", failure(kNoConnection, ErrorActions::Ok), PreviewPhase::Error, true, {},
       R"({"state":"error","transcript":null,"error":"No connection. Your recording is kept. Try again.",)"
       R"("error_stage":"transcription","error_actions":"retry_cancel","profile_name":"Default",)"
       R"("stt_model":null,"llm_model":null})"},
      {"a sign-in code goes to the settings window",
       failure("Please sign in again.", ErrorActions::Ok, "UNAUTHORIZED"), PreviewPhase::Idle, false,
       {"auth:Please sign in again."}, ""},
      {"a sign-in sentence without a code too", failure("Sign in to use VoxKite.", ErrorActions::Ok),
       PreviewPhase::Idle, false, {"auth:Sign in to use VoxKite."}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig;
    rig.speech.plan_batch(std::unexpected(c.failure));
    dictate(rig);
    auto s = session(rig);
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.pending_recording.has_value(), c.kept_recording);
    // with() returns matching journal entries without their prefix: settings:auth:... reads
    // auth:... here.
    EXPECT_EQ(rig.journal.with("settings:"), c.settings);
    if (!c.payload.empty()) {
      EXPECT_EQ(preview::preview_get_state(rig.app.preview).dump(), c.payload);
    }
    if (c.phase == PreviewPhase::Error) {
      EXPECT_EQ(rig.journal.count("preview:show:error"), 1u);
      EXPECT_EQ(rig.journal.count("keys:preview:on"), 1u);
      EXPECT_EQ(rig.journal.count("capsule:hide"), 1u);
    }
    EXPECT_TRUE(rig.inserted().empty());
    EXPECT_TRUE(rig.statuses().empty());
  }
}

TEST(PreviewSession, RetryAfterAFailedBatchTranscribesTheKeptRecordingAgain) {
  const preview::ApiFailure failures[] = {
      failure(std::string(preview::kServerFailureSentence), ErrorActions::RetryCancel),
      failure(std::string(preview::kConnectionFailureSentence), ErrorActions::Ok),
  };
  for (const auto& failed : failures) {
    SCOPED_TRACE(failed.message);
    LogCapture logs;
    Rig rig;
    rig.speech.plan_batch(std::unexpected(failed));
    dictate(rig);
    ASSERT_EQ(rig.phase(), PreviewPhase::Error);
    // Drops the first attempt's lines, so the log checks below see the retry alone.
    logs.clear();
    preview::preview_enter_action(rig.app.preview);  // Enter on retry_cancel retries
    rig.settle();
    EXPECT_EQ(rig.inserted(), std::vector<std::string>{"Hello world."});
    EXPECT_EQ(rig.statuses(), std::vector<std::string>{"success"}) << "one history entry";
    auto calls = rig.speech.all_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], calls[1]) << "the same WAV both times";
    // A retry's summary has no client request id.
    auto out = logs.out();
    EXPECT_FALSE(std::any_of(out.begin(), out.end(), [](const std::string& l) { return l.starts_with("[voxkite] Client request id"); }));
    EXPECT_TRUE(has_line(out, "[voxkite] You spoke for 2.0 seconds."));
  }
}

// The live transcript arrived but completing it failed with a retryable error. The retry doesn't
// send that text again: it transcribes the kept clip, so the pasted text is the batch answer and
// not hello there.
TEST(PreviewSession, RetryAfterAFailedLiveCompletionTakesTheBatchRoad) {
  LogCapture logs;
  Rig rig;
  rig.speech.plan_live(live_result("hello there", "stt-rt-v5"));
  rig.speech.plan_complete(std::unexpected(failure(std::string(preview::kServerFailureSentence), ErrorActions::RetryCancel)));
  dictate(rig);
  ASSERT_EQ(rig.phase(), PreviewPhase::Error);
  ASSERT_TRUE(session(rig).pending_clip) << "the clip is kept for the retry";
  ASSERT_TRUE(preview::preview_retry(rig.app.preview));
  rig.settle();
  auto calls = rig.speech.all_calls();
  ASSERT_EQ(calls.size(), 2u);
  // 32000 is the two-second clip's sample count at 16,000 samples a second, the rate that makes a
  // 20 ms frame 320 samples.
  EXPECT_EQ(calls[0], "complete:hello there:32000");
  EXPECT_TRUE(calls[1].starts_with("transcribe:")) << calls[1];
  EXPECT_EQ(rig.inserted(), std::vector<std::string>{"Hello world."});
  EXPECT_EQ(rig.statuses(), std::vector<std::string>{"success"});
}

// One service call settles each case, and its prefix tells the road: complete: for a usable live
// transcript, proxy-fallback: when the live session gave nothing usable, transcribe: when there
// was none. AUTO in capitals still counts as automatic, while under the chosen language ur the
// same letters are accepted.
TEST(PreviewSession, LiveResults) {
  // Twenty letters, two of them U+06D2 and 18 shared with Arabic. That meets the limits probed in
  // TextRules below: eight letters or more, two Urdu ones, and Arabic script in the majority.
  const std::string urdu_like = "\u06D2\u06D2\u0627\u0628\u062A\u062B\u062C\u062D\u062E\u062F\u0630\u0631\u0632\u0633"
                                "\u0634\u0635\u0636\u0637\u0638\u0639";
  struct Case {
    const char* name;
    std::string language;
    preview::LiveOutcome live;
    std::string first_call;  // prefix
    std::string inserted;
    std::string log_line;  // on stderr, empty: none expected
  };
  const Case cases[] = {
      {"a usable transcript is completed and pasted after the warm-up", "auto",
       live_result("hello there", "stt-rt-v5"), "complete:hello there", "hello there! (warmed)", ""},
      {"only an annotation: the batch road decides", "auto", live_result("[music]", "stt-rt-v5"),
       "proxy-fallback:", "Hello world.",
       "[voxkite] live STT returned no speech; using fallback STT if the clip has speech"},
      {"Urdu letters under an automatic language", "AUTO", live_result(urdu_like, "stt-rt-v5"),
       "proxy-fallback:", "Hello world.",
       "[voxkite] live STT used Urdu letters in Automatic (Hindi often lands here); using fallback STT"},
      {"the same letters under a chosen language", "ur", live_result(urdu_like, "stt-rt-v5"),
       "complete:" + urdu_like, urdu_like + "! (warmed)", ""},
      {"a failed live session", "auto", live_failure("socket closed"), "proxy-fallback:",
       "Hello world.", "[voxkite] live STT failed; falling back to batch: socket closed"},
      {"no live session", "auto", std::nullopt, "transcribe:", "Hello world.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig;
    rig.config.with_config([&](ZerinConfig& z) {
      ensure_profiles(z);
      z.profiles[0].language = c.language;
    });
    rig.speech.plan_live(c.live);
    dictate(rig);
    auto calls = rig.speech.all_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].starts_with(c.first_call)) << calls[0];
    EXPECT_EQ(rig.inserted(), std::vector<std::string>{c.inserted});
    if (!c.log_line.empty()) {
      EXPECT_TRUE(has_line(logs.err(), c.log_line));
    }
  }
}

// Either the clip or the service's transcript can lead to the no-voice chip. The first two cases
// bracket the clip's limit: 17 frames of 20 ms are dropped, 18 pass. The other two have an audible
// clip but a transcript without words.
TEST(PreviewSession, DiscardedClipsAndTranscripts) {
  const std::string kNoVoice(preview::kNoVoiceNotice);
  // 10 s of silence with `voiced` 20 ms frames that reach 200.
  auto frames = [](int voiced) {
    auto clip = flat(10.0, 0);
    // One loud sample marks a frame. Steps of 320 × 25 = 8000 samples put the voiced frames half a
    // second apart, so their total counts and not a continuous run. With 18 frames the last index
    // is 17 × 8000 + 7 = 136007, inside the clip's 160000 samples.
    for (int f = 0; f < voiced; ++f) clip.samples[static_cast<std::size_t>(f) * 320 * 25 + 7] = 200;
    return clip;
  };
  struct Case {
    const char* name;
    audio::CapturedAudio clip;
    std::optional<preview::DictateResult> batch;
    std::string chip;  // "" none: the text was inserted
  };
  const Case cases[] = {
      {"17 voiced frames (0.34 s)", frames(17), std::nullopt, kNoVoice},
      {"18 voiced frames (0.36 s)", frames(18), std::nullopt, ""},
      {"a service transcript that is only an annotation", tone(2.0), outcome("(silence)"), kNoVoice},
      {"a blank service transcript", tone(2.0), outcome("  "), kNoVoice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig;
    rig.threads.hold("");  // keeps the chip up: its 2.5 s close is run below
    if (c.batch) rig.speech.plan_batch(*c.batch);
    preview::begin_preview(rig.app.preview, c.clip, false, rig.clock.steady_now(), "cli_abc", 1);
    rig.settle();
    if (c.chip.empty()) {
      EXPECT_EQ(rig.inserted().size(), 1u);
      EXPECT_EQ(rig.statuses(), std::vector<std::string>{"success"});
      continue;
    }
    auto s = session(rig);
    EXPECT_EQ(s.phase, PreviewPhase::Error);
    EXPECT_EQ(s.error, c.chip);
    EXPECT_EQ(s.error_actions, ErrorActions::Auto);
    EXPECT_FALSE(s.pending_recording.has_value()) << "no retry after a no-voice chip";
    EXPECT_EQ(rig.journal.count("preview:show:toast"), 1u);
    // A dropped dictation still gets a history entry, under its own status.
    EXPECT_EQ(rig.statuses(), std::vector<std::string>{"no_voice"});
    EXPECT_TRUE(rig.inserted().empty());
    while (rig.threads.run_held("")) {
    }
    EXPECT_EQ(rig.phase(), PreviewPhase::Idle) << "the chip closes itself";
  }
}

TEST(PreviewSession, TheAutoChip) {
  LogCapture logs;
  Rig rig;
  auto& app = rig.app.preview;
  preview::show_auto_error(app, "first");  // idle: a toast instead
  EXPECT_EQ(rig.toasts(), std::vector<std::string>{"first"});
  EXPECT_EQ(rig.phase(), PreviewPhase::Idle);

  rig.threads.hold("");
  // Leaves the idle phase, so the two messages below show as chips and not as toasts.
  ASSERT_TRUE(preview::claim_transcription(app, {}));
  preview::show_auto_error(app, "first");
  preview::show_auto_error(app, "second");
  // Each chip has its own close timer; the first finds another text and leaves it.
  std::vector<PreviewPhase> after_each;
  while (rig.threads.run_held("")) after_each.push_back(rig.phase());
  // Held in order: the first chip's re-sent state and timer, then the second's.
  auto closed_at = std::find(after_each.begin(), after_each.end(), PreviewPhase::Idle) - after_each.begin();
  // The held tasks have indices 0 to 3, with the timers at 1 and 3. Idle first seen at 3 means the
  // first timer left the second chip open. If the preview stayed open, find would return end and
  // the result would be the vector's size.
  EXPECT_EQ(closed_at, 3);
}

// Both error chips close on either key. A running dictation ignores both keys, and a running
// selection polish yields to Escape but not to Enter. The phases are written straight into the
// session, with no job behind them.
TEST(PreviewSession, EnterAndEscape) {
  struct Case {
    const char* name;
    PreviewPhase phase;
    std::optional<ErrorActions> actions;
    bool written_polish;
    bool enter_closes;
    bool escape_closes;
    preview::PreviewMode window;  // the size a re-placement gives the window
  };
  using M = preview::PreviewMode;
  const Case cases[] = {
      {"ok error", PreviewPhase::Error, ErrorActions::Ok, false, true, true, M::ErrorChip},
      {"auto chip", PreviewPhase::Error, ErrorActions::Auto, false, true, true, M::ToastChip},
      {"dictation transcribing", PreviewPhase::Transcribing, std::nullopt, false, false, false, M::Compact},
      {"selection polish running", PreviewPhase::Polishing, std::nullopt, true, false, true, M::Compact},
  };
  for (const auto& c : cases) {
    for (bool enter : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (enter ? " / Enter" : " / Escape"));
      // Each key gets a new Rig, because a key that closes the preview would leave nothing for the
      // other to act on.
      Rig rig;
      {
        std::lock_guard lock(rig.app.preview.session->mutex);
        auto& s = rig.app.preview.session->session;
        s.phase = c.phase;
        s.error_actions = c.actions;
        s.written_polish = c.written_polish;
        if (c.actions) s.error_stage = ErrorStage::Transcription;
      }
      EXPECT_EQ(preview::placement_mode(rig.app.preview), c.window);
      if (enter)
        preview::preview_enter_action(rig.app.preview);
      else
        preview::preview_escape_action(rig.app.preview);
      rig.settle();
      EXPECT_EQ(rig.phase() == PreviewPhase::Idle, enter ? c.enter_closes : c.escape_closes);
    }
  }
}

// The Polish stage with written_polish sends the retry to the selection polish, with the
// transcript field as input, and not to a transcription. The journal entry exists when
// preview_retry returns, so no settle is needed.
TEST(PreviewSession, RetryOfAFailedSelectionPolishPolishesTheSameTextAgain) {
  Rig rig;
  {
    std::lock_guard lock(rig.app.preview.session->mutex);
    auto& s = rig.app.preview.session->session;
    s.phase = PreviewPhase::Error;
    s.error_stage = ErrorStage::Polish;
    s.error_actions = ErrorActions::RetryCancel;
    s.written_polish = true;
    s.transcript = "teh selected text";
  }
  ASSERT_TRUE(preview::preview_retry(rig.app.preview));
  EXPECT_EQ(rig.journal.with("written-polish:"), std::vector<std::string>{"teh selected text"});
}

TEST(PreviewPipeline, TextRules) {
  // Two U+06D2 and five other letters make seven, one too few; a sixth makes eight and passes. One
  // U+06D2 and seven others also make eight, so there the missing second Urdu letter decides. In
  // the last check two letters stand against 17 Latin ones.
  EXPECT_FALSE(preview::uses_urdu_letters("\u06D2\u06D2\u0627\u0628\u062A\u062B\u062C")) << "7 letters";
  EXPECT_TRUE(preview::uses_urdu_letters("\u06D2\u06D2\u0627\u0628\u062A\u062B\u062C\u062D"));
  EXPECT_FALSE(preview::uses_urdu_letters("\u06D2\u0627\u0628\u062A\u062B\u062C\u062D\u062E")) << "one Urdu letter";
  EXPECT_FALSE(preview::uses_urdu_letters("\u06D2\u06D2 hello world and more")) << "Arabic letters are the minority";

  struct Case {
    const char* name;
    std::string polished, instructions, transcript;
    bool language_fallback;
    std::string text;
    bool fell_back;
  };
  const Case cases[] = {
      {"language fallback keeps the polished text", "Hola", "Translate to Spanish", "hello", true, "Hola", true},
      {"a plain result", "Hello there.", "Fix grammar", "hello there", false, "Hello there.", false},
      {"an echo of the instructions is replaced by the transcript", "Memorandum", "Write it as a formal memorandum",
       "  hello there ", false, "hello there", true},
  };
  for (const auto& c : cases) {
    // fell_back is true for two different outcomes: a language fallback keeps the polished text,
    // while an echo gives way to the transcript with its outer spaces removed. Memorandum is an
    // echo because it repeats a word of the instructions, letter case aside.
    auto r = preview::choose_inserted_text(c.polished, c.instructions, c.transcript, c.language_fallback);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.fell_back, c.fell_back) << c.name;
  }
}
