// The transcription pipeline: from a stopped recording to the text handed to
// insertion, through the live transcript when it is usable, else the batch road.
#include "src/dictation/preview.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <limits>
#include <locale.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "src/speech/polish.hpp"

namespace voxkite::preview {
namespace {

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Both roads use this one test, so a transcript with nothing worth inserting is judged the same
// way wherever it came from.
bool no_speech_in(std::string_view transcript) {
  return text::is_blank(transcript) || audio::is_non_speech_transcript(transcript);
}

// Code points of a UTF-8 text; a malformed byte stands for itself.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = text::utf8_sequence_length(s, i);
    auto b0 = static_cast<unsigned char>(s[i]);
    // A length of zero marks a byte that starts no valid sequence. Stepping over exactly one byte
    // keeps the loop moving and lets decoding resume at the next byte.
    if (n == 0) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // The mask strips the length bits from the lead byte, then each following byte adds six bits.
    // For 0xD9 0xB9, 0xD9 & 0x1F is 0x19; shifted by six and joined with 0x39 it gives 0x0679. The
    // loop has no bounds check of its own, so it relies on the returned length fitting inside the
    // text.
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool is_unicode_alphabetic(char32_t cp) {
  // Created once on first use and kept for the life of the process, so the answer does not depend
  // on the locale the program runs in. If it cannot be created, only ASCII letters count in
  // uses_urdu_letters, which then returns false.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  return iswalpha_l(static_cast<wint_t>(cp), utf8) != 0;
}

bool in_arabic_blocks(char32_t cp) {
  return (cp >= 0x0600 && cp <= 0x06FF) || (cp >= 0x0750 && cp <= 0x077F) || (cp >= 0x08A0 && cp <= 0x08FF) ||
         (cp >= 0xFB50 && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF);
}

// Accepts a transcribed result: stores it, moves the session on to Polishing, records
// it and hands the text to insertion. False when the job was superseded meanwhile.
bool accept_result(const PreviewApp& app, const CancelToken& cancel, std::uint64_t epoch,
                   const DictateOutcome& outcome, const Profile& profile, std::optional<PasteWarmup> warmup,
                   bool log_stale) {
  bool first_entry = false;
  {
    std::lock_guard lock(app.session->mutex);
    auto& s = app.session->session;
    // The test and the move to Polishing happen under one lock. A second result for the same epoch
    // therefore finds the phase changed and is refused, and nothing can supersede the job between
    // the check and the writes.
    if (cancel.is_set() || s.epoch != epoch || s.phase != PreviewPhase::Transcribing) {
      if (log_stale) log::err("[zerin] dictate result dropped (stale epoch {}, current {})", epoch, s.epoch);
      return false;
    }
    s.transcript = outcome.transcript_native;
    // Read and set under the lock, but acted on after it is released, so the history is not
    // written while the session is held.
    first_entry = !s.history_recorded;
    s.history_recorded = true;
    if (s.timing) set_preview_result(app, *s.timing, outcome);
    s.phase = PreviewPhase::Polishing;
    // An earlier attempt may have left an error with its actions; an accepted result clears all
    // three fields together so that no stale error is shown beside it.
    s.error.reset();
    s.error_stage.reset();
    s.error_actions.reset();
  }
  emit_preview_state(app);
  auto chosen = choose_inserted_text(outcome.polished_english, profile.prompt_template, outcome.transcript_native,
                                     outcome.unknown_language_fallback);
  // One dictation, one entry: a retry after the text could not be inserted
  // transcribes the same clip again but does not record it twice.
  if (first_entry) record_history_entry(app, profile, outcome.transcript_native, chosen.text, "dictation");
  std::optional<std::string> instructions;
  // Instructions travel with the text only when the choice fell back; otherwise the insertion hook
  // receives none.
  if (chosen.fell_back) instructions = profile.prompt_template;
  call_hook(app.insertion.apply_result, chosen.text, std::move(warmup), std::move(instructions));
  return true;
}

// The live road's clip, kept as captured so that every retry it may offer (a
// failed completion, a text that could not be inserted) can take the batch road;
// the WAV bytes are made only if a retry comes.
void keep_clip_for_retry(const PreviewApp& app, const CancelToken& cancel, std::uint64_t epoch,
                         std::shared_ptr<const audio::CapturedAudio> clip, bool noise_removal) {
  std::lock_guard lock(app.session->mutex);
  auto& s = app.session->session;
  // A superseded job must not leave its clip in a newer dictation's session, where a retry would
  // transcribe the wrong recording.
  if (cancel.is_set() || s.epoch != epoch) return;
  s.pending_clip = std::move(clip);
  s.pending_clip_noise_removal = noise_removal;
}

// Holds everything the job needs by value, since begin_preview returns before the job has
// finished. `epoch` is compared with the session to detect a superseded job, while
// `recording_epoch` goes into the scope given to the speech hooks.
struct BeginJob {
  PreviewApp app;
  audio::CapturedAudio audio;
  CancelToken cancel;
  std::uint64_t epoch;
  std::uint64_t recording_epoch;
  bool noise_removal;
};

void begin_preview_job(BeginJob job) {
  const auto& app = job.app;
  const auto& cancel = job.cancel;
  call_hook(app.hooks.unregister_preview_keys);
  call_hook(app.hooks.hide_preview_window);
  call_hook(app.hooks.set_phase_processing);
  emit_preview_state(app);
  if (cancel.is_set()) return;

  // Taken before the live result is requested, so the reported milliseconds include the time spent
  // waiting for it.
  auto asked_at = app.clock_ref().steady_now();
  LiveOutcome live = app.speech.take_live_stt_result
                         ? app.speech.take_live_stt_result(job_scope(cancel, job.recording_epoch))
                         : LiveOutcome{};
  if (cancel.is_set()) return;
  bool live_attempted = false;
  // There are three cases: no live result at all, a live failure, and a live transcript. Only the
  // first leaves live_attempted false, which later decides the hook that transcribe_job calls.
  if (live && !*live) {
    log::err("[voxkite] live STT failed; falling back to batch: {}", live->error().message);
    live_attempted = true;
  } else if (live) {
    const LiveSttResult* result = &**live;
    live_attempted = true;
    std::uint64_t live_ms = millis_since(app.clock_ref(), asked_at);
    log::out("[voxkite] live STT finished in {}ms ({} chars, {})", live_ms, text::char_count(result->transcript),
             result->stt_model);
    if (no_speech_in(result->transcript)) {
      log::err("[voxkite] live STT returned no speech; using fallback STT if the clip has speech");
    } else if (live_transcript_needs_fallback(app, result->transcript)) {
      log::err("[voxkite] live STT used Urdu letters in Automatic (Hindi often lands here); using fallback STT");
    } else {
      // The captured audio is moved away here, so this branch has to return: the batch steps below
      // need the same clip.
      apply_live_transcript(app, cancel, job.epoch, std::move(job.audio), result->transcript, result->stt_model,
                            live_ms, job.noise_removal);
      return;
    }
  }

  auto cleaned = audio::prepare_clip(std::move(job.audio), job.noise_removal);
  if (cancel.is_set()) return;
  double speech = speech_seconds(cleaned);
  // Speech is measured on the prepared clip in steps of 20 ms, so 17 voiced frames (0.34 s) are
  // discarded and 18 (0.36 s) go on. Testing the sample rate here also keeps a clip without one
  // from being encoded.
  if (cleaned.samples.empty() || cleaned.sample_rate == 0 || speech < 0.35) {
    if (cancel.is_set()) return;
    double secs = cleaned.sample_rate == 0 ? 0.0
                                           : static_cast<double>(cleaned.samples.size()) / cleaned.sample_rate;
    log::out("[zerin] discarded clip — no speech content ({:.2f}s)", secs);
    record_no_voice(app);
    show_auto_error(app, std::string(kNoVoiceNotice));
    return;
  }
  auto wav = audio::clip_to_wav_bytes(cleaned);
  if (!wav) {
    // A clip that cannot be encoded gets its own notice, unless the job was cancelled, in which
    // case it ends silently.
    if (!cancel.is_set()) {
      record_no_voice(app);
      show_auto_error(app, std::string(kHoldLongerNotice));
    }
    return;
  }
  if (cancel.is_set()) return;
  {
    std::lock_guard lock(app.session->mutex);
    auto& s = app.session->session;
    // Checked again under the lock because preparing and encoding the clip take time, during which
    // another dictation may have claimed the session.
    if (s.epoch != job.epoch || cancel.is_set()) return;
    // The session gets a copy to keep; the original bytes are moved into the pipeline below, so
    // this must come first.
    s.pending_recording = *wav;
    if (s.timing) s.timing->wav_ready_ms = millis_since(app.clock_ref(), s.timing->released_at);
  }
  run_transcription_pipeline(app, cancel, job.epoch, std::move(*wav), live_attempted);
}

// The profile is a snapshot taken when the job is created, so a settings change during
// transcription does not affect how this result is polished or recorded.
struct TranscribeJob {
  PreviewApp app;
  WavBytes wav;
  Profile profile;
  CancelToken cancel;
  std::uint64_t epoch;
  std::uint64_t recording_epoch;
  bool live_attempted;
};

void transcribe_job(const TranscribeJob& job) {
  const auto& app = job.app;
  if (job.cancel.is_set()) return;
  // Starts as a failure so that an unset hook ends in the ordinary error path instead of needing a
  // case of its own.
  DictateResult result = std::unexpected(ApiFailure{std::string(kServerFailureSentence), std::nullopt,
                                                    ErrorActions::RetryCancel});
  // After a live attempt the clip goes through the proxy hook, which receives no job scope; a
  // cancellation during that call is noticed only once it returns. The other hook gets a scope it
  // can query while working.
  if (job.live_attempted) {
    if (app.speech.dictate_via_proxy) result = app.speech.dictate_via_proxy(job.wav, job.profile, true);
  } else if (app.speech.transcribe_clip) {
    result = app.speech.transcribe_clip(job.wav, job.profile, job_scope(job.cancel, job.recording_epoch));
  }
  if (job.cancel.is_set()) {
    log::err("[zerin] dictate aborted before result applied (epoch={})", job.epoch);
    return;
  }
  if (!result) {
    // The failure is adjusted before it is logged and routed, so the log names the same actions
    // that the error handling receives.
    const ApiFailure failure = keep_recording_on_connection_failure(std::move(result.error()));
    log::err("[zerin] dictate failed (epoch={}): {} [{}]", job.epoch, failure.message, actions_name(failure.actions));
    route_dictate_error(app, job.cancel, job.epoch, failure);
    return;
  }
  const auto& outcome = *result;
  log::out("[voxkite] Profile \"{}\". Transcript {} characters, polished {} characters.", job.profile.name,
           text::char_count(outcome.transcript_native), text::char_count(outcome.polished_english));
  if (no_speech_in(outcome.transcript_native)) {
    log::err("[zerin] STT non-speech transcript discarded: {}", quoted(text::trim(outcome.transcript_native)));
    record_no_voice(app);
    show_auto_error(app, std::string(kNoVoiceNotice));
    return;
  }
  accept_result(app, job.cancel, job.epoch, outcome, job.profile, std::nullopt, true);
}

}  // namespace

JobScope job_scope(const CancelToken& cancel, std::uint64_t recording_epoch) {
  // The closure keeps its own copy of the token, so the scope can outlive the reference passed in.
  return JobScope{recording_epoch, [cancel] { return cancel.is_set(); }};
}

Profile current_profile(const PreviewApp& app) {
  // Without a configuration store, the profile comes from a default configuration, so callers
  // always get one.
  if (!app.config) return active_profile(ZerinConfig{});
  return app.config->with_config([](const ZerinConfig& c) { return active_profile(c); });
}

void record_no_voice(const PreviewApp& app) {
  if (!app.history) return;
  history::record_no_voice(*app.history, app.history_path, current_profile(app), app.clock_ref());
}

void record_history_entry(const PreviewApp& app, const Profile& profile, const std::string& transcript,
                          const std::string& text, const std::string& kind) {
  if (!app.history) return;
  auto entry = history::history_entry_for_profile(profile, "success", app.clock_ref());
  entry.transcript_native = transcript;
  entry.polished_text = text;
  entry.kind = kind;
  history::append_history_entry(*app.history, app.history_path, std::move(entry), app.clock_ref());
}

double speech_seconds(const audio::CapturedAudio& clip) {
  if (clip.sample_rate == 0 || clip.samples.empty()) return 0.0;
  // A frame is a fiftieth of a second, 320 samples at 16000 Hz. The minimum of 1 keeps the outer
  // loop advancing when the rate is below 50.
  std::size_t frame = std::max<std::size_t>(clip.sample_rate / 50, 1);
  std::size_t voiced = 0;
  for (std::size_t start = 0; start < clip.samples.size(); start += frame) {
    // The last frame may be short but counts as a full 20 ms when voiced: 330 loud samples at
    // 16000 Hz make two frames, or 0.04 s.
    std::size_t end = std::min(start + frame, clip.samples.size());
    int peak = 0;
    for (std::size_t i = start; i < end; ++i) {
      int v = clip.samples[i];
      // Mapping -32768 to 32767 keeps the peak within the positive 16-bit range.
      peak = std::max(peak, v == -32768 ? 32767 : (v < 0 ? -v : v));
    }
    // One sample reaching 200 is enough to make the whole frame voiced; this is a peak test, not
    // an average.
    if (peak >= 200) ++voiced;
  }
  return static_cast<double>(voiced) * 20.0 / 1000.0;
}

bool uses_urdu_letters(std::string_view s) {
  auto cps = code_points(s);
  std::size_t letters = 0, arabic = 0, urdu = 0;
  for (char32_t cp : cps) {
    // ASCII letters are recognised directly and the locale is asked only from 0xAA up, so digits,
    // spaces and punctuation in ASCII do not dilute the share of Arabic letters.
    bool letter = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= 0xAA && is_unicode_alphabetic(cp));
    if (letter) {
      ++letters;
      if (in_arabic_blocks(cp)) ++arabic;
    }
    switch (cp) {
      case 0x0679: case 0x0688: case 0x0691: case 0x06BA: case 0x06BE: case 0x06D2: case 0x06C1: case 0x06A9:
        ++urdu;
        break;
      default: break;
    }
  }
  // Short texts are not judged, and at least half of the letters must be Arabic: with 10 letters,
  // 5 pass and 4 do not.
  if (letters < 8 || 2 * arabic < letters) return false;
  // Occurrences are counted, not distinct letters, so the same listed letter appearing twice is
  // enough.
  return urdu >= 2;
}

bool live_transcript_needs_fallback(const PreviewApp& app, std::string_view transcript) {
  // A missing configuration counts as automatic. So does a blank language or "auto" in any case,
  // but not "auto" with spaces around it, because the length must be exactly four.
  std::string language = app.config ? current_profile(app).language : std::string("auto");
  bool automatic = text::is_blank(language) || (language.size() == 4 && text::ascii_lower(language) == "auto");
  return automatic && uses_urdu_letters(transcript);
}

InsertedText choose_inserted_text(const std::string& polished, std::string_view instructions,
                                  const std::string& transcript, bool language_fallback) {
  // The flag in the result means "fell back", not "text replaced": here the polished text is kept
  // and still flagged.
  if (language_fallback) return {polished, true};
  if (!polish::echoes_instruction_words(polished, instructions, transcript)) return {polished, false};
  auto trimmed = text::trim(transcript);
  // When the polished text echoes the instructions, the trimmed transcript replaces it. If that is
  // empty, the polished text is returned after all, flagged, rather than nothing.
  if (!trimmed.empty()) return {std::string(trimmed), true};
  return {polished, true};
}

void begin_preview(const PreviewApp& app, audio::CapturedAudio audio, bool noise_removal,
                   std::chrono::steady_clock::time_point released_at, const std::string& request_id,
                   std::uint64_t recording_epoch) {
  auto claim = claim_transcription(app, {});
  // Without a claim nothing has been touched yet, so the running session keeps its timing and
  // retry state.
  if (!claim) return;
  DictationTiming timing;
  if (audio.sample_rate != 0) {
    double secs = static_cast<double>(audio.samples.size()) / audio.sample_rate;
    // The length stays unset for an empty clip or one without a sample rate, instead of being
    // stored as zero.
    if (secs > 0) timing.recording_secs = secs;
  }
  timing.released_at = released_at;
  timing.client_request_id = request_id;
  {
    std::lock_guard lock(app.session->mutex);
    auto& s = app.session->session;
    s.timing = std::move(timing);
    s.recording_epoch = recording_epoch;
    // A new dictation: nothing of the last one's retry state carries over.
    s.pending_clip.reset();
    s.history_recorded = false;
  }
  call_hook(app.hooks.begin_dictation_trace, request_id);
  // The job is shared so that the closure stays copyable, yet its contents are moved out when it
  // runs; the closure is therefore good for one run only. The session is filled in above before
  // the start, so the job finds its own timing there.
  auto job = std::make_shared<BeginJob>(
      BeginJob{app, std::move(audio), claim->cancel, claim->epoch, recording_epoch, noise_removal});
  app.start("zerin-begin-preview", [job] { begin_preview_job(std::move(*job)); });
}

void run_transcription_pipeline(const PreviewApp& app, const CancelToken& cancel, std::uint64_t epoch, WavBytes wav,
                                bool live_attempted) {
  if (wav.empty()) {
    log::err("[zerin] run_transcription_pipeline: no pending audio");
    enter_error(app, ErrorStage::Transcription, std::string(kServerFailureSentence), ErrorActions::RetryCancel);
    return;
  }
  // begin_preview_job has already made these calls, but this function can also be entered
  // directly, so it puts the window and keys into the processing state itself.
  call_hook(app.hooks.unregister_preview_keys);
  call_hook(app.hooks.hide_preview_window);
  call_hook(app.hooks.set_phase_processing);
  emit_preview_state(app);
  log::out("[voxkite] preview TRANSCRIBING ({} bytes, epoch={}) — waiting on STT…", wav.size(), epoch);
  // Read before the session lock is taken, so the configuration is not accessed while the session
  // mutex is held.
  Profile profile = current_profile(app);
  std::uint64_t recording_epoch = 0;
  {
    std::lock_guard lock(app.session->mutex);
    auto& s = app.session->session;
    // If the session has moved on, its profile is left alone and recording_epoch stays 0. The job
    // still starts, but accept_result refuses its result because the epoch differs.
    if (s.epoch == epoch) {
      s.profile = profile;
      recording_epoch = s.recording_epoch;
    }
  }
  auto job = std::make_shared<TranscribeJob>(
      TranscribeJob{app, std::move(wav), std::move(profile), cancel, epoch, recording_epoch, live_attempted});
  app.start("zerin-stt-transcribe", [job] { transcribe_job(*job); });
}

void apply_live_transcript(const PreviewApp& app, const CancelToken& cancel, std::uint64_t epoch,
                           audio::CapturedAudio captured, const std::string& transcript,
                           const std::string& stt_model, std::uint64_t live_ms, bool noise_removal) {
  if (cancel.is_set()) return;
  // Shared ownership lets the session keep the clip for a retry while this function goes on
  // reading its size and rate, without copying the samples.
  auto clip = std::make_shared<const audio::CapturedAudio>(std::move(captured));
  const audio::CapturedAudio& audio = *clip;
  // begin_preview_job sends such transcripts to the batch road before getting here; for a direct
  // caller this ends with the notice and no second transcription.
  if (no_speech_in(transcript)) {
    log::err("[zerin] live STT non-speech transcript discarded: {}", quoted(text::trim(transcript)));
    record_no_voice(app);
    show_auto_error(app, std::string(kNoVoiceNotice));
    return;
  }
  // Must come before the completion call, so that the clip is already in the session if that call
  // fails and a retry is offered.
  keep_clip_for_retry(app, cancel, epoch, clip, noise_removal);
  Profile profile = current_profile(app);
  std::optional<PasteWarmup> warmup;
  // Started before the completion so that it can proceed alongside it; the handle is passed to
  // insertion with the accepted text, or dropped if the completion fails.
  if (app.insertion.start_paste_warmup) warmup = app.insertion.start_paste_warmup();
  // The count is forced into 1 to 4294967295, so an empty clip reports one sample and a huge one
  // does not wrap around. The duration below uses the real size.
  auto samples = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(audio.samples.size(), 1, std::numeric_limits<std::uint32_t>::max()));
  double duration = audio.sample_rate == 0 ? 0.0 : static_cast<double>(audio.samples.size()) / audio.sample_rate;
  DictateResult result = std::unexpected(ApiFailure{std::string(kServerFailureSentence), std::nullopt,
                                                    ErrorActions::RetryCancel});
  if (app.speech.complete_live_dictation)
    result = app.speech.complete_live_dictation(profile, transcript, samples, duration, stt_model, live_ms, false);
  if (!result) {
    route_dictate_error(app, cancel, epoch, result.error());
    return;
  }
  accept_result(app, cancel, epoch, *result, profile, std::move(warmup), false);
}

}  // namespace voxkite::preview
