/*
 * Runs the one dictation session from transcription through polish to idle or an error, and builds
 * the timing summary at the end. A claim sets the earlier job's cancel token, makes a fresh one
 * and advances the epoch; a job's failure is shown only if its token and epoch still fit the
 * session. As a rule an operation locks the session mutex for a short read or write and releases
 * it before it runs hooks or starts threads, since several of those paths lock the same mutex
 * again. Errors stay in the session with the kept recording, so that a retry can claim a new job
 * from it. finish_job must come before close_finished_job, which compares the epoch and recording
 * count noted there.
 */
#include "src/dictation/preview.hpp"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "src/account/auth.hpp"

namespace voxkite::preview {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The test subtracts instead of adding because kMax - b cannot wrap, while a + b could. With a =
// kMax - 1 and b = 5, a is above kMax - 5, so the result is kMax rather than 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Rounded to the nearest whole number; a negative or not-a-number value counts as 0
// and a value beyond the range as the largest one.
std::uint64_t rounded_ms(double secs) {
  double p = std::round(secs * 1000.0);
  // Written as a negated comparison so that a not-a-number value, which compares false with
  // everything, also ends here.
  if (!(p > 0)) return 0;
  // The literal is 2 to the 64th, one more than kMax, which a double cannot hold exactly.
  // Converting a double this large to the integer type would be undefined, so the test must come
  // before the cast.
  if (p >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(p);
}

std::string route_note(const std::string& route) {
  if (route == "proxy") return "Audio went through VoxKite, then to the speech-to-text provider.";
  if (route == "soniox_rt") return "Audio streamed to Soniox while you spoke.";
  if (route == "direct") return "Audio went from this Mac straight to ElevenLabs.";
  // An unknown or empty route adds no sentence to the summary line.
  return "";
}

}  // namespace

std::string describe_duration(std::uint64_t ms) {
  // From 50 ms on, one decimal shows at least 0.1; below that it would read "0.0 seconds". So 49
  // gives the phrase, 50 gives "0.1 seconds" and 1234 gives "1.2 seconds".
  if (ms < 50) return "less than 0.1 seconds";
  return fmt::format("{:.1f} seconds", static_cast<double>(ms) / 1000.0);
}

std::vector<std::string> dictation_timing_lines(const DictationTiming& t, std::chrono::steady_clock::time_point now) {
  std::uint64_t total = 0;
  // A stored total wins over the clock. Without one the time since release is used, and it stays 0
  // when `now` is not later, because a negative count cast to unsigned would become huge.
  if (t.total_ms) {
    total = *t.total_ms;
  } else if (now > t.released_at) {
    total = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - t.released_at).count());
  }
  std::vector<std::string> lines;
  lines.push_back("[voxkite] --- this dictation ---");
  if (t.recording_secs) lines.push_back(fmt::format("[voxkite] You spoke for {:.1f} seconds.", *t.recording_secs));
  using insertion::Landing;
  // Both tables are indexed by the numeric value of the landing, so their entries must keep the
  // order of that enum, and a new landing needs an entry in each.
  static constexpr std::string_view kEnds[] = {"the text was pasted in", "the paste keys were sent in",
                                               "the text was put on the clipboard in"};
  static constexpr std::string_view kUntil[] = {"until paste", "until the paste keys", "until the text was on the clipboard"};
  const auto end = static_cast<std::size_t>(t.landing);
  lines.push_back(fmt::format("[voxkite] After you released the hotkey, {} {}.", kEnds[end], describe_duration(total)));
  if (t.wav_ready_ms)
    lines.push_back(fmt::format("[voxkite] Encoding the recording to WAV took {}.", describe_duration(*t.wav_ready_ms)));
  if (t.convert_ms && t.route != "soniox_rt")
    lines.push_back(
        fmt::format("[voxkite] Writing the PCM file for Scribe took {}.", describe_duration(*t.convert_ms)));
  if (t.stt_ms) {
    std::string d = describe_duration(*t.stt_ms);
    if (t.route == "direct")
      lines.push_back(fmt::format("[voxkite] Uploading the audio and waiting for Scribe took {}.", d));
    else if (t.route == "soniox_rt")
      lines.push_back(fmt::format("[voxkite] Waiting for Soniox to finalize took {}.", d));
    else
      lines.push_back(fmt::format("[voxkite] Uploading the audio and waiting for speech-to-text took {}.", d));
  }
  // A polish time of 0 is treated like an absent one and gets no line.
  if (t.polish_ms && *t.polish_ms != 0)
    lines.push_back(fmt::format("[voxkite] Polishing the transcript took {}.", describe_duration(*t.polish_ms)));
  std::uint64_t steps = 0;
  // Absent steps count as 0, and the sum stops at the largest value instead of wrapping to a small
  // one, which would inflate the remainder.
  for (const auto& part : {t.wav_ready_ms, t.convert_ms, t.stt_ms, t.polish_ms}) steps = saturating_add(steps, part.value_or(0));
  // What the measured steps do not explain. With a total of 2000 and steps of 100, 1200 and 400,
  // 300 ms remain; steps that add up to more than the total give 0 instead of an unsigned wrap.
  std::uint64_t remaining = steps > total ? 0 : total - steps;
  lines.push_back(
      fmt::format("[voxkite] Waiting on VoxKite and pasting took the remaining {}.", describe_duration(remaining)));
  // The total starts at the release of the hotkey, so the speaking time is added to cover the
  // whole dictation: 5.0 seconds of speech and a total of 1500 ms give 6500 ms, shown as "6.5
  // seconds".
  if (t.recording_secs)
    lines.push_back(fmt::format("[voxkite] From when you started talking {}, this took {}.", kUntil[end],
                                describe_duration(saturating_add(total, rounded_ms(*t.recording_secs)))));
  if (!t.stt_label.empty() || !t.polish_label.empty())
    lines.push_back(fmt::format("[voxkite] Speech-to-text: {}. Polish: {}. {}", t.stt_label.empty() ? "-" : t.stt_label,
                                t.polish_label.empty() ? "-" : t.polish_label, route_note(t.route)));
  if (!t.server_request_id.empty()) lines.push_back(fmt::format("[voxkite] Request id: {}.", t.server_request_id));
  // The client's id is shown only when it adds something to the server's id above.
  if (!t.client_request_id.empty() && t.client_request_id != t.server_request_id)
    lines.push_back(fmt::format("[voxkite] Client request id: {}.", t.client_request_id));
  lines.push_back("[voxkite] ---");
  return lines;
}

void log_dictation_timings(const DictationTiming& timing, const Clock& clock) {
  for (const auto& line : dictation_timing_lines(timing, clock.steady_now())) log::out_line(line);
}


// ---------------------------------------------------------------------------
// Names and the payload

std::string_view phase_page_name(PreviewPhase phase) {
  switch (phase) {
    case PreviewPhase::Idle: return "idle";
    case PreviewPhase::Transcribing: return "transcribing";
    case PreviewPhase::Polishing: return "polishing";
    case PreviewPhase::Error: return "error";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new phase has no name here.
  return "idle";
}

std::string_view phase_log_name(PreviewPhase phase) {
  switch (phase) {
    case PreviewPhase::Idle: return "Idle";
    case PreviewPhase::Transcribing: return "Transcribing";
    case PreviewPhase::Polishing: return "Polishing";
    case PreviewPhase::Error: return "Error";
  }
  return "Idle";
}

std::string_view stage_name(ErrorStage stage) { return stage == ErrorStage::Polish ? "polish" : "transcription"; }

// Takes no lock, so the caller must hold the session mutex. Absent values are written as explicit
// nulls, which gives the page the same keys in the same order whatever the phase.
json::ordered_json preview_snapshot(const PreviewSession& s) {
  json::ordered_json j = json::ordered_json::object();
  j["state"] = phase_page_name(s.phase);
  j["transcript"] = s.transcript.empty() ? json::ordered_json(nullptr) : json::ordered_json(s.transcript);
  j["error"] = s.error ? json::ordered_json(*s.error) : json::ordered_json(nullptr);
  j["error_stage"] = s.error_stage ? json::ordered_json(stage_name(*s.error_stage)) : json::ordered_json(nullptr);
  j["error_actions"] =
      s.error_actions ? json::ordered_json(actions_name(*s.error_actions)) : json::ordered_json(nullptr);
  j["profile_name"] = s.profile ? json::ordered_json(s.profile->name) : json::ordered_json(nullptr);
  j["stt_model"] = nullptr;
  j["llm_model"] = nullptr;
  return j;
}

// ---------------------------------------------------------------------------
// The application handle

const Clock& PreviewApp::clock_ref() const { return clock ? *clock : SystemClock::instance(); }

void PreviewApp::sleep_for(std::chrono::milliseconds d) const {
  if (sleep)
    sleep(d);
  else
    std::this_thread::sleep_for(d);
}

// The body runs on another thread, possibly after the caller has returned, so it must own what it
// uses; the callers here capture the app by value. The name is not moved, because the failure
// message below still needs it.
void PreviewApp::start(std::string name, std::function<void()> body) const {
  auto started = spawn ? spawn(name, std::move(body)) : threads::spawn_detached(name, std::move(body));
  if (!started) {
    // Without its thread the job could neither finish nor be dropped: stop here.
    log::err("[zerin] failed to start thread {}: {}", name.empty() ? "(unnamed)" : name, started.error());
    std::abort();
  }
}

namespace {

// Must be called without the session mutex, which emit_preview_state locks. The caller has already
// stored the error, so the state sent last describes the chip just shown. A failed or timed-out
// show is ignored, and the keys and the state still follow.
void show_chip(const PreviewApp& app, PreviewMode mode) {
  call_hook(app.hooks.hide_capsule);
  if (app.hooks.show_preview_and_wait) (void)app.hooks.show_preview_and_wait(mode);
  call_hook(app.hooks.register_preview_keys);
  emit_preview_state(app);
}

}  // namespace

std::uint64_t millis_since(const Clock& clock, std::chrono::steady_clock::time_point since) {
  auto now = clock.steady_now();
  // Guards the cast below: a negative duration would turn into a huge unsigned number.
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// ---------------------------------------------------------------------------
// Session operations

namespace {

// The claim itself, with the session lock held.
std::optional<TranscriptionClaim> claim_locked(PreviewSession& s, WavBytes recording) {
  // A busy session refuses the claim only while its token is unset. A job already cancelled may be
  // replaced at once, without waiting for its background steps to notice.
  if ((s.phase == PreviewPhase::Transcribing || s.phase == PreviewPhase::Polishing) && !s.cancel.is_set()) {
    log::err("[zerin] claim_transcription ignored — preview already {}", phase_log_name(s.phase));
    return std::nullopt;
  }
  // The steps of the earlier job hold copies of this token, so setting it tells them to give up.
  // It has to happen before the next line, which drops the session's hold on that flag.
  s.cancel.set();
  // A set token cannot be cleared, so the new job needs its own.
  s.cancel = CancelToken();
  ++s.epoch;
  s.phase = PreviewPhase::Transcribing;
  // Copied here and moved into the claim below: the session keeps one for a retry while the
  // pipeline consumes the other. The target, the profile and any captured clip are left as they
  // are.
  s.pending_recording = recording;
  s.transcript.clear();
  s.error.reset();
  s.written_polish = false;
  s.error_stage.reset();
  s.error_actions.reset();
  return TranscriptionClaim{s.cancel, s.epoch, std::move(recording)};
}

bool kept_recording(const PreviewSession& s) {
  // An empty byte vector does not count as a recording; a claim can store one when the clip could
  // not be turned into WAV.
  return (s.pending_recording && !s.pending_recording->empty()) || s.pending_clip;
}

// Still the error that a retry was asked for (same job, recording still kept)?
bool same_error(const PreviewSession& s, std::uint64_t epoch) {
  return s.phase == PreviewPhase::Error && s.epoch == epoch && kept_recording(s);
}

// Transcribes the kept recording again. With `error_epoch`, only while the session
// still shows that job's error with its recording kept: a user who cancelled (or
// began another dictation) meanwhile is left alone.
void transcribe_kept(const PreviewApp& app, std::optional<std::uint64_t> error_epoch) {
  WavBytes kept;
  std::shared_ptr<const audio::CapturedAudio> clip;
  bool noise_removal = false;
  {
    // Copies are taken under the lock so that the conversion below can run without it. The shared
    // pointer keeps the clip alive even if the session is closed meanwhile.
    std::lock_guard lock(app.session->mutex);
    const auto& s = app.session->session;
    if (error_epoch && !same_error(s, *error_epoch)) return;
    kept = s.pending_recording.value_or(WavBytes{});
    clip = s.pending_clip;
    noise_removal = s.pending_clip_noise_removal;
  }
  // The live road kept its clip as captured: it becomes the WAV the batch road sends.
  if (kept.empty() && clip) {
    // If the conversion fails, `kept` stays empty and the claim goes ahead with an empty
    // recording.
    if (auto wav = audio::clip_to_wav_bytes(audio::prepare_clip(*clip, noise_removal))) kept = std::move(*wav);
  }
  std::optional<TranscriptionClaim> claim;
  {
    std::lock_guard lock(app.session->mutex);
    auto& s = app.session->session;
    // The session may have changed while the lock was released, so the error is checked again.
    // Check and claim share one lock, which leaves no gap for a cancel or another job.
    if (error_epoch && !same_error(s, *error_epoch)) return;
    claim = claim_locked(s, std::move(kept));
  }
  if (!claim) return;
  DictationTiming timing;
  // A retry is timed from here, not from the original release of the hotkey, so the time the error
  // stood on screen is not counted.
  timing.released_at = app.clock_ref().steady_now();
  if (auto pcm = audio::wav_to_pcm16(claim->recording)) {
    // Two bytes per sample at 16,000 samples a second: 96,000 bytes are 48,000 samples, or 3.0
    // seconds. A result of zero leaves the field absent, and the summary then omits its speaking
    // lines.
    double secs = static_cast<double>(pcm->size() / 2) / 16'000.0;
    if (secs > 0) timing.recording_secs = secs;
  }
  {
    std::lock_guard lock(app.session->mutex);
    app.session->session.timing = std::move(timing);
  }
  run_transcription_pipeline(app, claim->cancel, claim->epoch, std::move(claim->recording), false);
}

}  // namespace

std::optional<TranscriptionClaim> claim_transcription(const PreviewApp& app, WavBytes recording) {
  std::lock_guard lock(app.session->mutex);
  return claim_locked(app.session->session, std::move(recording));
}

void enter_error(const PreviewApp& app, ErrorStage stage, const std::string& message, ErrorActions actions) {
  // A message recognised as a sign-in problem goes to the settings notice instead of a chip; the
  // session is not changed here.
  if (classify_error_message(message)) {
    log::err("[zerin] routing error to Settings (Auth): {}", message);
    call_hook(app.hooks.open_settings_with_notice, std::string("auth"), message);
    return;
  }
  {
    std::lock_guard lock(app.session->mutex);
    auto& s = app.session->session;
    // An idle session has been closed or has finished, so a late error must not bring a chip back.
    if (s.phase == PreviewPhase::Idle) {
      log::err("[zerin] enter_error ignored — session already idle ({})", message);
      return;
    }
    s.phase = PreviewPhase::Error;
    s.error_stage = stage;
    s.error = message;
    s.error_actions = actions;
    // That error offers no retry: the recording it names is gone.
    if (actions == ErrorActions::Ok && message == kConnectionFailureSentence) {
      // Both forms of the recording must go, since kept_recording accepts either one.
      s.pending_recording.reset();
      s.pending_clip.reset();
    }
  }
  call_hook(app.hooks.end_dictation_trace);
  show_chip(app, PreviewMode::ErrorChip);
}

ApiFailure keep_recording_on_connection_failure(ApiFailure failure) {
  // All three conditions must hold; a failure that carries a code passes through unchanged.
  // Changing the sentence and the actions also keeps enter_error from dropping the recording, as
  // it does for the original pair.
  if (failure.actions == ErrorActions::Ok && failure.message == kConnectionFailureSentence && !failure.code)
    return ApiFailure{std::string(kConnectionLostKeptSentence), std::nullopt, ErrorActions::RetryCancel};
  return failure;
}

void route_dictate_error(const PreviewApp& app, const CancelToken& cancel, std::uint64_t epoch,
                         const ApiFailure& given) {
  // A cheap early exit only. The token is read again under the lock, together with the epoch and
  // the phase.
  if (cancel.is_set()) return;
  const ApiFailure failure = keep_recording_on_connection_failure(given);
  {
    std::lock_guard lock(app.session->mutex);
    const auto& s = app.session->session;
    // The failure counts only while its own job is still transcribing; otherwise it is dropped
    // without a word to the user.
    if (cancel.is_set() || s.epoch != epoch || s.phase != PreviewPhase::Transcribing) return;
  }
  // This check also looks at the failure's code, which enter_error never sees, as it judges by the
  // message alone.
  if (!classify_api_error(failure.message, failure.code)) {
    enter_error(app, ErrorStage::Transcription, failure.message, failure.actions);
    return;
  }
  log::err("[zerin] routing error to Settings (Auth, code {}): {}",
           failure.code ? fmt::format("Some(\"{}\")", *failure.code) : std::string("None"), failure.message);
  call_hook(app.hooks.open_settings_with_notice, std::string("auth"), failure.message);
}

void show_auto_error(const PreviewApp& app, const std::string& message) {
  {
    // A unique_lock, so that the idle branch can release it before it calls the toast hook.
    std::unique_lock lock(app.session->mutex);
    auto& s = app.session->session;
    if (s.phase == PreviewPhase::Idle) {
      lock.unlock();
      call_hook(app.hooks.emit_toast, message, kNoticeMs);
      return;
    }
    s.error_stage = ErrorStage::Transcription;
    s.phase = PreviewPhase::Error;
    s.error = message;
    s.error_actions = ErrorActions::Auto;
    // Nothing is kept for a retry, which fits a chip that closes by itself.
    s.pending_recording.reset();
    s.pending_clip.reset();
  }
  show_chip(app, PreviewMode::ToastChip);
  app.start("", [app, message] {
    app.sleep_for(std::chrono::milliseconds(2'500));
    bool same;
    {
      std::lock_guard lock(app.session->mutex);
      const auto& s = app.session->session;
      // The chip is closed only if this same automatic error is still showing. If the user has
      // closed it or another job has begun, the session is left alone. The lock ends with this
      // block because close_preview takes it again.
      same = s.phase == PreviewPhase::Error && s.error_actions == ErrorActions::Auto && s.error == message;
    }
    if (same) close_preview(app);
  });
}

void emit_preview_state(const PreviewApp& app) {
  json::ordered_json payload;
  {
    // Only the snapshot is made under the lock; the hook runs after its release, so a slow window
    // or a hook that reads the session cannot block on it.
    std::lock_guard lock(app.session->mutex);
    payload = preview_snapshot(app.session->session);
  }
  if (!app.hooks.emit_preview_state) return;
  app.hooks.emit_preview_state(payload);
  // Once more a moment later, for a view that was still loading.
  app.start("", [app, payload] {
    app.sleep_for(std::chrono::milliseconds(40));
    app.hooks.emit_preview_state(payload);
  });
}

void close_preview(const PreviewApp& app) {
  {
    std::lock_guard lock(app.session->mutex);
    // The token must be set before the record is replaced: the new record brings its own token,
    // and a running job would otherwise never learn that it was cancelled. The epoch goes back to
    // 0 too, as do the target, the timing and the kept recording.
    app.session->session.cancel.set();
    app.session->session = PreviewSession{};
  }
  call_hook(app.hooks.end_dictation_trace);
  call_hook(app.hooks.unregister_preview_keys);
  call_hook(app.hooks.hide_preview_window);
  call_hook(app.hooks.set_phase_idle);
  emit_preview_state(app);
}

void note_recording_begun(const PreviewApp& app) {
  if (!app.session) return;
  std::lock_guard lock(app.session->mutex);
  ++app.session->recordings_begun;
}

void close_finished_job(const PreviewApp& app) {
  {
    std::lock_guard lock(app.session->mutex);
    const auto& state = *app.session;
    // Suppose finish_job moved the epoch to 8 and noted 3 recordings. A later claim makes the
    // epoch 9, a new recording makes the count 4, and either difference leaves the session to its
    // new owner.
    if (state.session.epoch != state.finished_epoch || state.recordings_begun != state.finished_recordings) return;
  }
  close_preview(app);
}

void retry_from_error(const PreviewApp& app) {
  std::string transcript;
  ErrorStage stage;
  bool written;
  {
    std::lock_guard lock(app.session->mutex);
    const auto& s = app.session->session;
    // Pressing retry twice is harmless once the first has moved the session out of the error.
    if (s.phase != PreviewPhase::Error || !s.error_stage) return;
    transcript = s.transcript;
    stage = *s.error_stage;
    written = s.written_polish;
  }
  auto again_from_recording = [&] {
    bool kept;
    std::uint64_t epoch;
    {
      std::lock_guard lock(app.session->mutex);
      // The epoch is read together with the recording, before the focus wait, so that
      // transcribe_kept can tell whether this is still the same job's error afterwards.
      kept = kept_recording(app.session->session);
      epoch = app.session->session.epoch;
    }
    if (!kept) {
      // Without a recording nothing can be repeated, so the user gets a general error in place of
      // a silent no-op.
      enter_error(app, ErrorStage::Transcription, std::string(kServerFailureSentence), ErrorActions::RetryCancel);
      return;
    }
    // The focus hand-back waits a while, during which the user may cancel.
    call_hook(app.hooks.return_focus_from_chip);
    transcribe_kept(app, epoch);
  };
  if (stage == ErrorStage::Transcription) {
    again_from_recording();
    return;
  }
  // A failed polish with no text has nothing to repeat; the error stays on screen.
  if (text::is_blank(transcript)) return;
  // A dictation whose polish failed starts again from its recording. Only a selection polish is
  // repeated from its stored text.
  if (!written) {
    again_from_recording();
    return;
  }
  std::optional<FocusToken> target;
  std::optional<Profile> profile;
  {
    std::lock_guard lock(app.session->mutex);
    target = app.session->session.target;
    profile = app.session->session.profile;
  }
  // Guarantees a value for the dereference below. The session lock is already released, since
  // current_profile takes the settings lock and the two are not held together.
  if (!profile) profile = current_profile(app);
  call_hook(app.hooks.start_written_polish, transcript, target, *profile);
}

// No error epoch is given, so the session need not be showing an error; the only bar left is a job
// that is still busy.
void start_transcription(const PreviewApp& app) { transcribe_kept(app, std::nullopt); }

bool preview_is_active(const PreviewApp& app) {
  if (!app.session) return false;
  std::lock_guard lock(app.session->mutex);
  return app.session->session.phase != PreviewPhase::Idle;
}

PreviewMode placement_mode(const PreviewApp& app) {
  std::lock_guard lock(app.session->mutex);
  const auto& s = app.session->session;
  if (s.phase != PreviewPhase::Error) return PreviewMode::Compact;
  return s.error_actions == ErrorActions::Auto ? PreviewMode::ToastChip : PreviewMode::ErrorChip;
}

void preview_enter_action(const PreviewApp& app) {
  PreviewPhase phase;
  std::optional<ErrorActions> actions;
  {
    std::lock_guard lock(app.session->mutex);
    phase = app.session->session.phase;
    actions = app.session->session.error_actions;
  }
  if (phase != PreviewPhase::Error) return;
  // Ok and Auto errors offer no retry, so Enter closes them; any other value retries.
  bool dismiss = actions == ErrorActions::Ok || actions == ErrorActions::Auto;
  // Run on a thread of its own because a retry waits for the focus to return and then transcribes,
  // which would hold up the key handler.
  app.start("", [app, dismiss] {
    if (dismiss)
      close_preview(app);
    else
      retry_from_error(app);
  });
}

void preview_escape_action(const PreviewApp& app) {
  PreviewPhase phase;
  bool written;
  {
    std::lock_guard lock(app.session->mutex);
    phase = app.session->session.phase;
    written = app.session->session.written_polish;
  }
  // Escape does not cancel a dictation's transcription, only a selection polish.
  if (phase == PreviewPhase::Error || (phase != PreviewPhase::Idle && written))
    app.start("", [app] { close_preview(app); });
}

json::ordered_json preview_get_state(const PreviewApp& app) {
  std::lock_guard lock(app.session->mutex);
  return preview_snapshot(app.session->session);
}

std::expected<void, std::string> preview_retry(const PreviewApp& app) {
  {
    std::lock_guard lock(app.session->mutex);
    // The lock ends with this block, as retry_from_error locks the same mutex. Success means only
    // that an error was showing; how the retry went is seen in the session state.
    if (app.session->session.phase != PreviewPhase::Error) return std::unexpected(std::string(kNotInErrorState));
  }
  retry_from_error(app);
  return {};
}

void preview_cancel(const PreviewApp& app) { close_preview(app); }

std::optional<std::optional<FocusToken>> finish_job(const PreviewApp& app) {
  std::lock_guard lock(app.session->mutex);
  auto& s = app.session->session;
  // Lets one caller through: the phase changes under the same lock, so a second call, or one after
  // a cancel, gets the outer none and must not insert the text.
  if (s.phase != PreviewPhase::Polishing) return std::nullopt;
  s.phase = PreviewPhase::Idle;
  s.error.reset();
  s.error_stage.reset();
  s.error_actions.reset();
  // The finished job's epoch no longer matches the session, and the new value is what
  // close_finished_job looks for, so it has to be noted after this step.
  ++s.epoch;
  app.session->finished_epoch = s.epoch;
  app.session->finished_recordings = app.session->recordings_begun;
  auto target = std::move(s.target);
  // A moved-from optional still holds a value, so it is emptied explicitly. The timing record is
  // left in place for log_dictation_summary.
  s.target.reset();
  // The optional is wrapped as it is: a job without a target returns an outer value with an empty
  // inner one, which differs from the none returned above.
  return target;
}

void enter_finished_error(const PreviewApp& app, const std::string& message) {
  {
    std::lock_guard lock(app.session->mutex);
    auto& s = app.session->session;
    // There is no idle test as in enter_error, because finish_job has already set the phase to
    // Idle by the time the clipboard fails.
    s.phase = PreviewPhase::Error;
    s.error_stage = ErrorStage::Polish;
    s.error = message;
    s.error_actions = ErrorActions::RetryCancel;
  }
  call_hook(app.hooks.end_dictation_trace);
  show_chip(app, PreviewMode::ErrorChip);
}

std::optional<FocusToken> session_target(const PreviewApp& app) {
  std::lock_guard lock(app.session->mutex);
  return app.session->session.target;
}

void set_session_target(const PreviewApp& app, std::optional<FocusToken> target) {
  std::lock_guard lock(app.session->mutex);
  app.session->session.target = std::move(target);
}

// ---------------------------------------------------------------------------
// Timing

void set_preview_result(const PreviewApp& app, DictationTiming& timing, const DictateOutcome& outcome) {
  // Fills only what the services report. The recording length, the release time, the WAV time and
  // the client's request id are left as the caller set them.
  timing.stt_ms = outcome.stt_ms;
  timing.polish_ms = outcome.polish_ms;
  timing.convert_ms = outcome.convert_ms;
  timing.route = outcome.route;
  timing.stt_label = outcome.stt_provider + "/" + outcome.stt_model;
  timing.polish_label = outcome.llm_provider + "/" + outcome.llm_model;
  timing.server_request_id = outcome.request_id;
  // Runs while the caller holds the session lock, so this hook must not call back into an
  // operation that locks the session.
  call_hook(app.hooks.set_server_request_id, outcome.request_id);
}

void log_dictation_summary(const PreviewApp& app, insertion::Landing how) {
  std::optional<DictationTiming> timing;
  {
    std::lock_guard lock(app.session->mutex);
    // Taken out and cleared under the lock, so each record is summarised once and a second call
    // finds none.
    timing = std::move(app.session->session.timing);
    app.session->session.timing.reset();
  }
  if (timing) {
    timing->landing = how;
    // Measured now, at the end of the insertion, and stored before the lines are built, so they do
    // not depend on when they are printed.
    timing->total_ms = millis_since(app.clock_ref(), timing->released_at);
    log_dictation_timings(*timing, app.clock_ref());
  }
  // Runs even without a timing record, so the trace is closed either way.
  call_hook(app.hooks.end_dictation_trace);
}

}  // namespace voxkite::preview
