// The live session: while the user speaks, the current recording's audio is
// transcribed by the realtime client, so that its text is ready moments after the
// key is released.
//
// At every recording start the begin thread hands the capture's live chunk stream
// to `spawn_live_stt_attach`. The attach thread "voxkite-live-stt-attach" waits for
// the realtime token, listens until it hears speech (18 consecutive 20 ms windows
// whose peak reaches 200), then opens the realtime session with the last 0.5 s of
// audio before that moment; the forwarding thread "voxkite-live-pcm-forward" passes
// every later chunk on unchanged. After the stop, `take_live_stt_result` gives the
// pipeline the session's transcript, a failure, or nothing (transcribe in batch).
// The text shown while the user spoke is never the result by itself: a session
// that failed part-way is a failure, and the pipeline sends the whole clip to batch.
//
// The slot (`LiveSttSlot`) is registered once with `Idle`. Its lock is held only to
// read or replace the value, never across a wait, a request or a thread start, and
// never together with the settings lock. The attaching state and the session carry
// the recording epoch they were set for, so an attach thread that is late cannot bind
// its session to the next recording (it finds another epoch there and cancels its
// session), and the pipeline of a stopped recording takes, waits for and clears only
// its own recording's value: the next recording's attach and session are left alone,
// and every wait ends as soon as the job is cancelled.
#pragma once

#include "base/channel.hpp"
#include "src/settings/config.hpp"
#include "src/speech/soniox_rt.hpp"
#include "src/speech/stt_token.hpp"
#include "src/speech/zerin_api.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace voxkite::live {

using AudioReceiver = channel::Receiver<std::vector<std::int16_t>>;

struct Idle {};
struct Attaching {
  std::uint64_t epoch = 0;  // the recording the attach thread works for
};
struct Session {
  soniox::LiveSession session;
  std::string stt_model;
  std::uint64_t epoch = 0;  // the recording the session was opened for
};
using LiveSttState = std::variant<Idle, Attaching, Session>;

class LiveSttSlot {
 public:
  static constexpr std::string_view kStateName = "voxkite_lib::live_stt::LiveSttSlot";
  // Runs `fn(LiveSttState&)` under the lock.
  template <typename Fn>
  auto with_state(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }

 private:
  std::mutex mutex_;
  LiveSttState state_ = Idle{};
};

struct LiveSttResult {
  std::string transcript;
  std::string stt_model;
  bool operator==(const LiveSttResult&) const = default;
};
// Nothing (no live result to use), a failure, or the live text.
using LiveTake = std::optional<std::expected<LiveSttResult, api::ApiFailure>>;

// Every wait of the live session; tests shorten them.
struct LiveTimings {
  std::chrono::milliseconds listen_wait{250};       // one wait for a chunk before speech
  std::chrono::milliseconds token_refresh{90'000};  // a fresh token while the user stays silent
  std::chrono::milliseconds attach_deadline{4'000}; // the pipeline waits this long for Attaching
  std::chrono::milliseconds attach_poll{20};
  std::chrono::milliseconds settle_wait{1'500};     // for the session's done flag
  std::chrono::milliseconds settle_poll{10};
  std::chrono::milliseconds outcome_wait{3'000};    // for the session's outcome
};

// The application handle of the live session; copies are moved into its threads.
struct LiveSttApp {
  stt::SttTokenApp tokens;                       // the token slot, its waits and the prefetch
  std::function<LiveSttSlot*()> slot;            // null or returning nullptr: not registered
  std::function<ConfigState*()> config_state;    // null or returning nullptr: not registered
  soniox::Options realtime;
  LiveTimings timings;

  LiveSttSlot* find_slot() const { return slot ? slot() : nullptr; }
};

inline constexpr std::size_t kPreRollSamples = 8'000;   // 0.5 s at 16 kHz
inline constexpr std::size_t kSpeechWindow = 320;        // 20 ms
inline constexpr std::int32_t kSpeechPeak = 200;
inline constexpr std::uint32_t kSpeechWindows = 18;      // 360 ms in a row

// The running peak test: feeds one chunk, true once speech has been heard.
// `speech_run` carries the count of loud windows across chunks.
bool detect_speech(std::span<const std::int16_t> chunk, std::uint32_t& speech_run);

// Cancels a session left from an earlier recording, marks the slot Attaching for
// `epoch` and starts the attach thread; returns at once.
void spawn_live_stt_attach(const LiveSttApp& app, AudioReceiver audio, std::uint64_t epoch);
// The attach thread's body.
void run_live_stt_attach(const LiveSttApp& app, AudioReceiver audio, std::uint64_t epoch);
// Idle if, and only if, the slot is Attaching for this epoch.
void end_live_attach(const LiveSttApp& app, std::uint64_t epoch);
// The realtime session fed with the pre-roll first and then the stream, through
// the forwarding thread.
soniox::LiveSession start_live_stt_session(std::string token, std::string stt_model, std::string language,
                                           std::vector<std::int16_t> pre_roll, AudioReceiver audio,
                                           const soniox::Options& options);
// Idle; a session held there is cancelled. Harmless with nothing to cancel.
void cancel_live_stt(const LiveSttApp& app);
using stt::JobScope;
// Blocking, at most about 4 s + 1.5 s + 3 s; once per stopped recording, for the
// recording `job.epoch`. Another recording's attach or session gives nothing at once
// and stays as it is; the attach deadline clears only this recording's Attaching.
// A cancelled job stops waiting, gives nothing and ends its own attach or session.
LiveTake take_live_stt_result(const LiveSttApp& app, const JobScope& job);
std::expected<LiveSttResult, api::ApiFailure> await_live_stt_result(soniox::LiveSession session, std::string stt_model,
                                                                    const LiveTimings& timings = {},
                                                                    const JobScope& job = {});
void cancel_live_session(soniox::LiveSession session);
// Waits for the outcome at most `outcome_wait`, and no longer once the job is
// cancelled (the session is then cancelled and the server failure returned).
soniox::Outcome take_live_session_result(soniox::LiveSession session, const LiveTimings& timings = {},
                                         const JobScope& job = {});

}  // namespace voxkite::live
