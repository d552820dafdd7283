/*
 * Carries one recording's live transcription between the attach thread, which opens a realtime
 * session once it hears speech, and the pipeline, which collects the result after the stop. They
 * meet in the slot: the start marks it Attaching, the attach thread swaps that for a Session, and
 * the taker leaves Idle. Whoever moves a session out of the slot owns it and must await or cancel
 * it. Audio passes from the attach thread to the forwarding thread, which closes the session's
 * input when the recording ends.
 */
#include "src/speech/live_stt.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

namespace voxkite::live {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kTokenStillPending =
    "[voxkite] Live speech-to-text token still pending after 4s; this clip will transcribe after you stop.";

std::string active_language(const LiveSttApp& app) {
  ConfigState* config = app.config_state ? app.config_state() : nullptr;
  if (!config) return "auto";
  return config->with_config([](const ZerinConfig& c) { return active_profile(c).language; });
}

}  // namespace

bool detect_speech(std::span<const std::int16_t> chunk, std::uint32_t& speech_run) {
  for (std::size_t start = 0; start < chunk.size(); start += kSpeechWindow) {
    // Windows restart with each chunk, so a short tail counts as a full window: 500 samples make
    // one of 320 and one of 180.
    const std::size_t end = std::min(chunk.size(), start + kSpeechWindow);
    std::int32_t peak = 0;
    // Widened to 32 bits before abs, since -32768 has no positive 16-bit counterpart; the result
    // is then capped at 32767.
    for (std::size_t i = start; i < end; ++i) peak = std::max(peak, std::min<std::int32_t>(std::abs(std::int32_t{chunk[i]}), 32767));
    if (peak < kSpeechPeak) {
      // One quiet window after 17 loud ones starts the count again from zero.
      speech_run = 0;
    } else if (++speech_run >= kSpeechWindows) {
      return true;
    }
  }
  return false;
}

void end_live_attach(const LiveSttApp& app, std::uint64_t epoch) {
  LiveSttSlot* slot = app.find_slot();
  if (!slot) return;
  slot->with_state([&](LiveSttState& state) {
    if (auto* a = std::get_if<Attaching>(&state); a && a->epoch == epoch) state = Idle{};
  });
}

void cancel_live_session(soniox::LiveSession session) { session.cancel->store(true); }

void cancel_live_stt(const LiveSttApp& app) {
  LiveSttSlot* slot = app.find_slot();
  if (!slot) return;
  // The state is swapped out under the lock and the session cancelled after it. A dropped
  // Attaching needs no more: its thread will find its epoch gone and cancel what it opens.
  LiveSttState taken = slot->with_state([](LiveSttState& state) { return std::exchange(state, Idle{}); });
  if (auto* s = std::get_if<Session>(&taken)) cancel_live_session(std::move(s->session));
}

void spawn_live_stt_attach(const LiveSttApp& app, AudioReceiver audio, std::uint64_t epoch) {
  cancel_live_stt(app);
  // Marked before the thread starts; otherwise a quick thread could finish before its Attaching
  // exists, and the mark would then outlive it.
  if (LiveSttSlot* slot = app.find_slot())
    slot->with_state([&](LiveSttState& state) { state = Attaching{epoch}; });
  auto owned = std::make_shared<AudioReceiver>(std::move(audio));
  // A failure to start leaves Attaching until a cancel or the pipeline's deadline clears it.
  (void)threads::spawn_detached("voxkite-live-stt-attach",
                                [app, owned, epoch] { run_live_stt_attach(app, std::move(*owned), epoch); });
}

// Waits for a token, listens for speech, takes the token, then opens and stores the session. Each
// exit before the session opens clears this epoch's Attaching, so that the pipeline stops waiting
// and goes on without a live result.
void run_live_stt_attach(const LiveSttApp& app, AudioReceiver audio, std::uint64_t epoch) {
  switch (stt::wait_live_stt_token(app.tokens, epoch)) {
    case stt::LiveTokenWait::NoToken:
      end_live_attach(app, epoch);
      return;
    case stt::LiveTokenWait::StillPending:
      end_live_attach(app, epoch);
      log::err_line(kTokenStillPending);
      return;
    case stt::LiveTokenWait::Ready:
      break;
  }

  std::vector<std::int16_t> pre_roll;
  std::uint32_t speech_run = 0;
  auto token_checked_at = SteadyClock::now();
  for (bool speech = false; !speech;) {
    // The timed receive below returns even with no audio, so this check keeps running through
    // silence.
    if (SteadyClock::now() - token_checked_at >= app.timings.token_refresh) {
      // The realtime token is not taken yet: keep a fresh one while the user is silent.
      stt::prefetch_stt_token(app.tokens, epoch);
      token_checked_at = SteadyClock::now();
    }
    auto chunk = audio.recv_for(app.timings.listen_wait);
    // A last chunk can arrive between the timeout and the sender's end, so the queue is tried once
    // more before giving up.
    if (!chunk && audio.senders_gone()) chunk = audio.try_recv();
    if (!chunk) {
      if (!audio.senders_gone()) continue;
      // The recording ended before any speech: no connection is opened.
      end_live_attach(app, epoch);
      return;
    }
    speech = detect_speech(*chunk, speech_run);
    pre_roll.insert(pre_roll.end(), chunk->begin(), chunk->end());
    // The chunk that completed the run is already included. Going over the limit drops the oldest
    // samples: 8,220 lose their first 220. The 18 loud windows need up to 5,760 samples, so some
    // quieter audio from before them can fit as well.
    if (pre_roll.size() > kPreRollSamples)
      pre_roll.erase(pre_roll.begin(), pre_roll.end() - static_cast<std::ptrdiff_t>(kPreRollSamples));
  }

  // The earlier Ready does not settle this, because the loop may have asked for a new token since.
  stt::LiveTokenTake take = stt::take_live_stt_token(app.tokens, epoch);
  if (take.kind != stt::LiveTokenTake::Kind::Taken) {
    end_live_attach(app, epoch);
    if (take.kind == stt::LiveTokenTake::Kind::StillPending) log::err_line(kTokenStillPending);
    return;
  }

  const std::string language = active_language(app);
  log::out("[voxkite] speech detected; opening Soniox live WS ({})", take.stt_model);
  soniox::LiveSession session = start_live_stt_session(std::move(take.token), take.stt_model, language,
                                                       std::move(pre_roll), std::move(audio), app.realtime);

  LiveSttSlot* slot = app.find_slot();
  std::optional<soniox::LiveSession> unwanted;
  if (!slot) {
    unwanted = std::move(session);
  } else {
    slot->with_state([&](LiveSttState& state) {
      if (auto* a = std::get_if<Attaching>(&state); a && a->epoch == epoch)
        state = Session{std::move(session), take.stt_model, epoch};
      else
        unwanted = std::move(session);  // discarded, cancelled, given up on, or the next recording's
    });
  }
  if (unwanted) cancel_live_session(std::move(*unwanted));
}

soniox::LiveSession start_live_stt_session(std::string token, std::string stt_model, std::string language,
                                           std::vector<std::int16_t> pre_roll, AudioReceiver audio,
                                           const soniox::Options& options) {
  auto [forward_tx, forward_rx] = channel::make_channel<std::vector<std::int16_t>>();
  // Queued before the forwarding thread exists, so the pre-roll reaches the session ahead of the
  // later chunks.
  if (!pre_roll.empty()) forward_tx.send(std::move(pre_roll));
  soniox::LiveSession session = soniox::spawn_soniox_session(std::move(token), std::move(stt_model),
                                                             std::move(language), std::move(forward_rx), options);
  struct Forward {
    AudioReceiver audio;
    channel::Sender<std::vector<std::int16_t>> forward;
  };
  auto job = std::make_shared<Forward>(Forward{std::move(audio), std::move(forward_tx)});
  (void)threads::spawn_detached("voxkite-live-pcm-forward", [job] {
    while (auto chunk = job->audio.recv())
      if (!job->forward.send(std::move(*chunk))) break;  // the session has ended
    // Closing the forward channel tells the session that the recording has ended.
    job->forward.reset();
    job->audio.close();
  });
  return session;
}

soniox::Outcome take_live_session_result(soniox::LiveSession session, const LiveTimings& timings,
                                         const JobScope& job) {
  const auto deadline = SteadyClock::now() + timings.outcome_wait;
  for (;;) {
    if (job.is_cancelled()) break;
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) break;
    // Short slices while a job could be cancelled, so that its cancel is seen soon.
    const auto slice = job.cancelled ? std::min<SteadyClock::duration>(left, timings.settle_poll) : left;
    if (auto outcome = session.results.recv_for(slice)) return std::move(*outcome);
    if (session.results.senders_gone()) break;
  }
  // Reached on a cancel, on a timeout or when the sender went without an outcome; the flag stops a
  // session that may still be running.
  session.cancel->store(true);
  return std::unexpected(api::server_failure());
}

std::expected<LiveSttResult, api::ApiFailure> await_live_stt_result(soniox::LiveSession session, std::string stt_model,
                                                                    const LiveTimings& timings, const JobScope& job) {
  const auto deadline = SteadyClock::now() + timings.settle_wait;
  // Running out of time here is no failure; the outcome still gets its own wait afterwards, so the
  // defaults add up to 4.5 s.
  while (!session.done->load() && !job.is_cancelled() && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(timings.settle_poll);
  if (job.is_cancelled()) {
    cancel_live_session(std::move(session));
    return std::unexpected(api::server_failure());
  }
  // The session's own outcome decides, never the text it showed on the way: a
  // session that failed part-way holds only the words before the failure.
  auto outcome = take_live_session_result(std::move(session), timings, job);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return LiveSttResult{std::move(*outcome), std::move(stt_model)};
}

LiveTake take_live_stt_result(const LiveSttApp& app, const JobScope& job) {
  LiveSttSlot* slot = app.find_slot();
  if (!slot) return std::nullopt;
  const auto deadline = SteadyClock::now() + app.timings.attach_deadline;
  for (;;) {
    // Both are read once per pass, so clearing the slot under the lock and the decision to return
    // after it rest on the same answers.
    const bool cancelled = job.is_cancelled();
    const bool past = SteadyClock::now() >= deadline;
    // Only this recording's value is looked at. At the deadline (or once the job is
    // cancelled) its Attaching is cleared, so a late attach finds the slot no longer
    // Attaching for it and cancels the session it opens; a session already stored
    // for a cancelled job is cancelled here.
    std::optional<Session> session;
    bool attaching = false;
    slot->with_state([&](LiveSttState& state) {
      if (auto* s = std::get_if<Session>(&state); s && s->epoch == job.epoch) {
        // Moved out so that the long waits below run without the lock, and a second take for this
        // recording finds nothing.
        session = std::move(*s);
        state = Idle{};
      } else if (auto* a = std::get_if<Attaching>(&state); a && a->epoch == job.epoch) {
        attaching = true;
        if (past || cancelled) state = Idle{};
      }
    });
    if (session && cancelled) {
      cancel_live_session(std::move(session->session));
      return std::nullopt;
    }
    if (session) {
      auto result = await_live_stt_result(std::move(session->session), std::move(session->stt_model), app.timings, job);
      // A cancel during the wait turns text and failure alike into nothing.
      if (job.is_cancelled()) return std::nullopt;
      return result;
    }
    // Without Attaching there is nothing to wait for: the slot is Idle or holds another
    // recording's state.
    if (!attaching || past || cancelled) return std::nullopt;
    std::this_thread::sleep_for(app.timings.attach_poll);
  }
}

}  // namespace voxkite::live
