// The preview session: what the program is doing with the latest dictation after the
// recording stopped (transcribing, polishing or inserting, showing an error), the job
// identity that lets late background results be dropped, the transcription pipeline
// that turns a finished clip into inserted text, and the per-dictation timing record
// with the summary written once the text was pasted or left on the clipboard.
//
// Threads: every operation may be called from any thread except where noted. The
// session mutex is held only for short reads and writes, never across a window call,
// an event, a request or another lock. Background steps run on their own named
// threads ("zerin-begin-preview", "zerin-stt-transcribe") and give up silently as soon
// as their job's cancel token is set or the session moved on to another job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "src/audio/audio.hpp"
#include "src/settings/config.hpp"
#include "src/history/history.hpp"
#include "src/dictation/insertion.hpp"
#include "src/speech/live_stt.hpp"
#include "src/speech/zerin_api.hpp"

namespace voxkite::preview {

// From the moment the recording stopped until the text was inserted. Optional
// fields start absent, texts empty.
struct DictationTiming {
  std::optional<double> recording_secs;     // samples / rate; a retry: WAV PCM bytes / 2 / 16000
  std::optional<std::uint64_t> wav_ready_ms;  // released_at until the WAV bytes were ready
  std::optional<std::uint64_t> convert_ms;    // converting the clip for the direct upload
  std::optional<std::uint64_t> total_ms;      // released_at until the summary
  std::optional<std::uint64_t> stt_ms;
  std::optional<std::uint64_t> polish_ms;
  std::string route;         // "proxy", "direct" or "soniox_rt"
  std::string stt_label;     // provider/model
  std::string polish_label;  // provider/model
  std::string server_request_id;
  std::string client_request_id;  // empty for a retry
  std::chrono::steady_clock::time_point released_at{};
  // What the summary says of the end: "pasted" only when the text went in.
  insertion::Landing landing = insertion::Landing::Pasted;
};

// "less than 0.1 seconds" below 50 ms, else "{:.1} seconds" of ms / 1000.
std::string describe_duration(std::uint64_t ms);

// The summary lines, in order. `now` stands in for total_ms when that is absent.
std::vector<std::string> dictation_timing_lines(const DictationTiming& timing,
                                                std::chrono::steady_clock::time_point now);

// Writes the summary lines to standard output.
void log_dictation_timings(const DictationTiming& timing, const Clock& clock = SystemClock::instance());

// ---------------------------------------------------------------------------
// Sentences

inline constexpr std::string_view kServerFailureSentence = "Something went wrong on our side. Try again.";
inline constexpr std::string_view kConnectionFailureSentence = "No connection. Your recording was discarded.";
// A dictation whose request never got an answer keeps its recording for a retry.
inline constexpr std::string_view kConnectionLostKeptSentence = "No connection. Your recording is kept. Try again.";
inline constexpr std::string_view kNoVoiceNotice = "No voice found in recording";
inline constexpr std::string_view kHoldLongerNotice = "Hold a little longer, then try again.";
inline constexpr std::string_view kSignInNotice = "Sign in to use VoxKite.";
inline constexpr std::string_view kNotInErrorState = "preview is not in an error state";
inline constexpr std::uint64_t kNoticeMs = 3'200;

// ---------------------------------------------------------------------------
// The session record

enum class PreviewPhase : std::uint8_t { Idle = 0, Transcribing = 1, Polishing = 2, Error = 3 };
enum class ErrorStage : std::uint8_t { Transcription = 0, Polish = 1 };
// Auto is the self-closing chip; the service client never asks for it.
using ErrorActions = api::ErrorActions;
using api::actions_name;
// The size the preview window is shown at.
enum class PreviewMode : std::uint8_t { Compact = 0, ErrorChip = 1, ToastChip = 2 };

std::string_view phase_page_name(PreviewPhase phase);  // "idle", "transcribing", ...
std::string_view phase_log_name(PreviewPhase phase);   // "Idle", "Transcribing", ...
std::string_view stage_name(ErrorStage stage);         // "transcription", "polish"

// Set once, never cleared; every job gets a fresh one, so a set token means the job
// was cancelled or superseded. Copies share the flag.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { flag_->store(true); }
  bool is_set() const { return flag_->load(); }
  bool same_as(const CancelToken& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The dictation target: the window in front when the recording began and its focus.
using FocusToken = insertion::FocusToken;

using WavBytes = std::vector<unsigned char>;

struct PreviewSession {
  std::optional<FocusToken> target;
  std::optional<DictationTiming> timing;
  std::string transcript;  // of the current job; a selection polish: the selected text
  std::optional<WavBytes> pending_recording;  // kept for a retry
  // The live road's clip as captured, kept for a retry and made into WAV bytes only
  // when one asks for it (the live road never needs them otherwise).
  std::shared_ptr<const audio::CapturedAudio> pending_clip;
  bool pending_clip_noise_removal = false;
  // This dictation's history entry has been written: its retries write no other.
  bool history_recorded = false;
  std::optional<std::string> error;
  std::optional<Profile> profile;  // the mode of the current job
  CancelToken cancel;
  std::uint64_t epoch = 0;  // advanced by every claim
  // The recording this dictation's clip came from: its token and live session are
  // the only ones its jobs take.
  std::uint64_t recording_epoch = 0;
  bool written_polish = false;
  std::optional<ErrorStage> error_stage;
  PreviewPhase phase = PreviewPhase::Idle;
  std::optional<ErrorActions> error_actions;
};

// The registered session: one per process, behind one mutex.
struct PreviewSessionState {
  static constexpr std::string_view kStateName = "voxkite_lib::preview::PreviewSession";
  std::mutex mutex;
  PreviewSession session;
  // Every recording's begin counts here; a job that `finish_job` ended notes the
  // count and the session's epoch, so that its closing can tell whether the session
  // is still its own.
  std::uint64_t recordings_begun = 0;
  std::uint64_t finished_epoch = 0;
  std::uint64_t finished_recordings = 0;
};

// The payload of "preview:state" and of the command preview_get_state.
json::ordered_json preview_snapshot(const PreviewSession& session);

struct TranscriptionClaim {
  CancelToken cancel;
  std::uint64_t epoch = 0;
  WavBytes recording;
};

// ---------------------------------------------------------------------------
// What the session uses of the speech services, insertion and the windows. The
// program plugs in the real ones; tests plug in stand-ins.

using ApiFailure = api::ApiFailure;
using DictateOutcome = api::DictateOutcome;
using LiveSttResult = live::LiveSttResult;
// What the live session left for a stopped recording: nothing, a failure or a result.
using LiveOutcome = live::LiveTake;
// The recording a job's waits are for, and the job's cancel token.
using JobScope = stt::JobScope;
JobScope job_scope(const CancelToken& cancel, std::uint64_t recording_epoch);

using DictateResult = std::expected<DictateOutcome, ApiFailure>;

struct SpeechServices {
  // The live result of the recording `job.epoch`; waits end when the job is cancelled.
  std::function<LiveOutcome(const JobScope& job)> take_live_stt_result;
  // Batch routing: the recording's prefetched direct token when there is one, else
  // the dictation endpoint.
  std::function<DictateResult(const WavBytes& wav, const Profile& profile, const JobScope& job)> transcribe_clip;
  std::function<DictateResult(const WavBytes& wav, const Profile& profile, bool prefer_fallback)> dictate_via_proxy;
  std::function<DictateResult(const Profile& profile, const std::string& transcript, std::uint32_t sample_count,
                              double duration_seconds, const std::string& stt_model, std::uint64_t stt_ms,
                              bool skip_polish)>
      complete_live_dictation;
};

// The one-shot signal of the paste warm-up (the target window is back in front).
using PasteWarmup = insertion::WarmupReceiver;

struct InsertionHooks {
  std::function<PasteWarmup()> start_paste_warmup;
  // Pastes or copies the text and ends the job (summary, done cue, close_preview).
  std::function<void(const std::string& text, std::optional<PasteWarmup> warmup,
                     std::optional<std::string> instructions)>
      apply_result;
};

struct PreviewHooks {
  // Crash-report trace of one dictation.
  std::function<void(const std::string& request_id)> begin_dictation_trace;
  std::function<void()> end_dictation_trace;
  std::function<void(const std::string& server_request_id)> set_server_request_id;
  // Capsule.
  std::function<void()> hide_capsule;
  std::function<void()> set_phase_idle;
  std::function<void()> set_phase_processing;
  // Preview window: show (waits at most 3 s for the main thread) and hide.
  std::function<std::expected<void, std::string>(PreviewMode mode)> show_preview_and_wait;
  std::function<void()> hide_preview_window;
  // Before a retry transcribes again: hides the error chip and waits (bounded) until
  // the window it took the keyboard focus from has it back, so that the result can
  // go there. Empty: nothing to wait for.
  std::function<void()> return_focus_from_chip;
  // Enter and Escape while the preview shows an error.
  std::function<void()> register_preview_keys;
  std::function<void()> unregister_preview_keys;
  // "preview:state" to the window "preview", then to every window.
  std::function<void(const json::ordered_json& payload)> emit_preview_state;
  std::function<void(const std::string& message, std::uint64_t duration_ms)> emit_toast;
  // Closes the preview, then shows the settings window with the notice (kind "auth").
  std::function<void(const std::string& kind, const std::string& message)> open_settings_with_notice;
  // Polishes the selected text again (a retry of a failed selection polish).
  std::function<void(const std::string& selection, std::optional<FocusToken> target, const Profile& profile)>
      start_written_polish;
};

using SpawnFn = std::function<std::expected<void, std::string>(std::string name, std::function<void()> body)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Everything the session and the pipeline reach; copied into every background step
// (a clone of the application handle). The pointed-to states live as long as the program.
struct PreviewApp {
  std::shared_ptr<PreviewSessionState> session;
  ConfigState* config = nullptr;                 // null: not registered
  history::HistoryState* history = nullptr;      // null: not registered (nothing recorded)
  history::HistoryPath history_path;
  PreviewHooks hooks;
  SpeechServices speech;
  InsertionHooks insertion;
  const Clock* clock = nullptr;  // null: the system clock
  SleepFn sleep;                 // empty: this thread sleeps
  SpawnFn spawn;                 // empty: a detached named thread

  const Clock& clock_ref() const;
  void sleep_for(std::chrono::milliseconds d) const;
  // Starts a background step; a thread that cannot be started ends the program.
  void start(std::string name, std::function<void()> body) const;
};

// ---------------------------------------------------------------------------
// Session operations

// Starts a new job unless one is transcribing or polishing with its token unset.
std::optional<TranscriptionClaim> claim_transcription(const PreviewApp& app, WavBytes recording);
void enter_error(const PreviewApp& app, ErrorStage stage, const std::string& message, ErrorActions actions);
void route_dictate_error(const PreviewApp& app, const CancelToken& cancel, std::uint64_t epoch,
                         const ApiFailure& failure);
// The failure a dictation shows: the services' connection failure (no answer, a
// time-out) becomes the one that keeps the recording and offers Retry, since the
// session still holds what the user said; every other failure is returned as it is.
ApiFailure keep_recording_on_connection_failure(ApiFailure failure);
// A self-closing chip (2.5 s) for discarded recordings; a toast when the session is idle.
void show_auto_error(const PreviewApp& app, const std::string& message);
void emit_preview_state(const PreviewApp& app);
// Cancels the job and returns everything to the initial value.
void close_preview(const PreviewApp& app);
// A recording begins: the close of a job finished before it leaves the session alone.
void note_recording_begun(const PreviewApp& app);
// The close at the end of a job that `finish_job` ended: `close_preview`, unless a
// recording has begun or another job has been claimed since (the session, the
// capsule and the keys are that one's now).
void close_finished_job(const PreviewApp& app);
// Re-runs the failed step. A transcription retry hands the focus back from the chip
// first and goes on only if the session still shows that error with its recording
// kept (the user may have cancelled or begun another dictation meanwhile).
void retry_from_error(const PreviewApp& app);
void start_transcription(const PreviewApp& app);
bool preview_is_active(const PreviewApp& app);
// The size the preview window has now: ToastChip for an automatic error, ErrorChip
// for any other error, Compact otherwise.
PreviewMode placement_mode(const PreviewApp& app);
void preview_enter_action(const PreviewApp& app);
void preview_escape_action(const PreviewApp& app);

// Page commands.
json::ordered_json preview_get_state(const PreviewApp& app);
std::expected<void, std::string> preview_retry(const PreviewApp& app);
void preview_cancel(const PreviewApp& app);

// What insertion does to the session when a job's text is ready: when the phase is
// Polishing, moves it to Idle, clears the error, advances the job epoch and takes the
// target out (inner none: there was none). Outer none: the job had already ended.
std::optional<std::optional<FocusToken>> finish_job(const PreviewApp& app);
// A job that finished but whose text could not be put on the clipboard: the preview
// shows the polish-stage error with retry and cancel.
void enter_finished_error(const PreviewApp& app, const std::string& message);
std::optional<FocusToken> session_target(const PreviewApp& app);
void set_session_target(const PreviewApp& app, std::optional<FocusToken> target);

// Fills the timing record from an accepted result and tags the crash reports with the
// server's request id. Called with the session lock held.
void set_preview_result(const PreviewApp& app, DictationTiming& timing, const DictateOutcome& outcome);
// Takes the timing record out of the session and writes the summary; closes the trace.
void log_dictation_summary(const PreviewApp& app, insertion::Landing how = insertion::Landing::Pasted);

// ---------------------------------------------------------------------------
// The transcription pipeline

// Called by the stop once the clip of the recording `recording_epoch` passed its
// length and loudness checks.
void begin_preview(const PreviewApp& app, audio::CapturedAudio audio, bool noise_removal,
                   std::chrono::steady_clock::time_point released_at, const std::string& request_id,
                   std::uint64_t recording_epoch);
// Batch transcription of a WAV clip (also the retry, with live_attempted false).
void run_transcription_pipeline(const PreviewApp& app, const CancelToken& cancel, std::uint64_t epoch, WavBytes wav,
                                bool live_attempted);
// Completion of a usable realtime transcript.
void apply_live_transcript(const PreviewApp& app, const CancelToken& cancel, std::uint64_t epoch,
                           audio::CapturedAudio audio, const std::string& transcript,
                           const std::string& stt_model, std::uint64_t live_ms, bool noise_removal);

bool live_transcript_needs_fallback(const PreviewApp& app, std::string_view transcript);
bool uses_urdu_letters(std::string_view text);
// 20 ms frames whose peak reaches 200, times 0.02 s.
double speech_seconds(const audio::CapturedAudio& clip);

struct InsertedText {
  std::string text;
  bool fell_back = false;
};
InsertedText choose_inserted_text(const std::string& polished, std::string_view instructions,
                                  const std::string& transcript, bool language_fallback);
void record_history_entry(const PreviewApp& app, const Profile& profile, const std::string& transcript,
                          const std::string& text, const std::string& kind);
// A "no_voice" entry for the active mode.
void record_no_voice(const PreviewApp& app);
// The active mode, copied under the settings lock (a fresh stock mode without settings).
Profile current_profile(const PreviewApp& app);

// Runs a hook when one is plugged in (an empty hook is a neighbour not built yet).
template <typename Fn, typename... Args>
void call_hook(const Fn& fn, Args&&... args) {
  if (fn) fn(std::forward<Args>(args)...);
}
// Whole milliseconds from `since` to now; 0 when the clock reads earlier.
std::uint64_t millis_since(const Clock& clock, std::chrono::steady_clock::time_point since);

}  // namespace voxkite::preview
