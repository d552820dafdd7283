// The speech-to-text token slot. Every recording start asks the maker's service for
// a short-lived token on a thread of its own; the answer decides the recording's
// road: a realtime token for the live session, a direct-upload token for the batch
// router, or none (the maker's dictation endpoint). The slot holds the latest
// outcome; each kind of token is consumed by exactly one reader.
//
// Each prefetch carries a generation: a prefetch that finishes after a newer one was
// started drops its outcome, so a late answer never replaces a newer token (or the
// newer request's pending state). The slot also remembers which recording asked for
// its value: every take names its recording and leaves another recording's value
// alone, so the late work of a stopped or cancelled recording cannot take the token
// meant for the next one. Tokens are secrets: nothing here logs one.
#pragma once

#include "base/clock.hpp"
#include "src/speech/zerin_api.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <utility>

namespace voxkite::stt {

struct SttTokenState {
  enum class Kind { Empty, Pending, Direct, SonioxRt, Unavailable };
  Kind kind = Kind::Empty;
  std::string token;      // Direct and SonioxRt only
  std::string stt_model;  // Direct and SonioxRt only

  static SttTokenState empty() { return {}; }
  static SttTokenState pending() { return {Kind::Pending, {}, {}}; }
  static SttTokenState unavailable() { return {Kind::Unavailable, {}, {}}; }
  static SttTokenState direct(std::string token, std::string model) {
    return {Kind::Direct, std::move(token), std::move(model)};
  }
  static SttTokenState soniox_rt(std::string token, std::string model) {
    return {Kind::SonioxRt, std::move(token), std::move(model)};
  }
  bool operator==(const SttTokenState&) const = default;
};

// Which recording a wait works for, and whether its job was cancelled meanwhile (an
// empty `cancelled`: never). Every wait on a slot for a stopped recording ends as
// soon as its job is cancelled.
struct JobScope {
  std::uint64_t epoch = 0;  // the recording's epoch
  std::function<bool()> cancelled;
  bool is_cancelled() const { return cancelled && cancelled(); }
};

// The registered slot. Its lock is held only to look at, replace or move out the
// value; never across a request, a sleep or a thread start.
class SttTokenSlot {
 public:
  static constexpr std::string_view kStateName = "voxkite_lib::zerin_api::SttTokenSlot";

  // Runs `fn(SttTokenState&)` under the lock.
  template <typename Fn>
  auto with_state(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }
  // Runs `fn(SttTokenState&)` under the lock when the value was asked for by the
  // recording `epoch`; none (and `fn` does not run) when it is another recording's.
  template <typename Fn>
  auto with_state_of(std::uint64_t epoch, Fn&& fn) -> std::optional<decltype(fn(std::declval<SttTokenState&>()))> {
    std::lock_guard lock(mutex_);
    if (owner_ != epoch) return std::nullopt;
    return fn(state_);
  }
  SttTokenState snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // The recording whose prefetch the value belongs to (0 before any prefetch).
  std::uint64_t owner() const {
    std::lock_guard lock(mutex_);
    return owner_;
  }
  // Sets Pending for the recording `epoch` and returns the new prefetch's generation.
  std::uint64_t begin_prefetch(std::uint64_t epoch);
  // Stores a prefetch's outcome when no newer prefetch began since; true when stored.
  bool finish_prefetch(std::uint64_t generation, SttTokenState outcome);

 private:
  mutable std::mutex mutex_;
  SttTokenState state_;
  std::uint64_t generation_ = 0;
  std::uint64_t owner_ = 0;
};

struct SttTokenApp {
  api::ApiApp api;  // its pause() also paces the waits' 40 ms polls
  // The registered slot; null or returning nullptr: not registered.
  std::function<SttTokenSlot*()> slot;
  const Clock* clock = nullptr;  // deadlines of the waits; null: the system clock

  SttTokenSlot* find_slot() const { return slot ? slot() : nullptr; }
};

// {"language": ...}: the active mode's language as stored, "auto" when blank.
std::string stt_token_request_body(const SttTokenApp& app);
// POST /v1/stt-token; Direct, SonioxRt or Unavailable, or the failure.
api::ApiResult<SttTokenState> fetch_stt_token(const SttTokenApp& app);
// The prefetch thread's body for one generation.
void stt_token_job(const SttTokenApp& app, std::uint64_t generation);
// Sets Pending for the recording `epoch` and starts "voxkite-stt-token"; returns at
// once. A missing slot stops the process naming the type.
void prefetch_stt_token(const SttTokenApp& app, std::uint64_t epoch);

enum class LiveTokenWait { NoToken, Ready, StillPending };
struct LiveTokenTake {
  enum class Kind { Taken, NoToken, StillPending };
  Kind kind = Kind::NoToken;
  std::string token;
  std::string stt_model;
};

// Waits up to 4 s while Pending; Ready when a realtime token is there (left in place).
// A slot holding another recording's value (pending or not) gives NoToken at once.
LiveTokenWait wait_live_stt_token(const SttTokenApp& app, std::uint64_t epoch);
// As the wait, but moves a realtime token out (the slot becomes Empty).
LiveTokenTake take_live_stt_token(const SttTokenApp& app, std::uint64_t epoch);
// The batch road's take: waits up to `pending_wait` while the recording's own value
// is Pending, then moves a Direct token out (an Unavailable mark is cleared). None
// when there is no direct token, when the value is another recording's, when the
// wait ran out (logged), or as soon as the job is cancelled.
std::optional<SttTokenState> take_direct_token(const SttTokenApp& app, const JobScope& job,
                                               std::chrono::milliseconds pending_wait);

}  // namespace voxkite::stt
