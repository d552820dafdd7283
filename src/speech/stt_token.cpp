/*
 * Fetches a speech token in the background and hands it to the reader it suits. A prefetch marks
 * the slot Pending, a detached thread makes the request and stores the outcome, and readers poll
 * the slot until it settles. One mutex guards the value together with its generation, which
 * filters late writers, and its owner, which filters readers.
 */
#include "src/speech/stt_token.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "shell/state_registry.hpp"


namespace voxkite::stt {

using json::Node;

// Value, owner and generation change under one lock, so no reader sees the new owner beside the
// old token. An unused token of the previous recording is discarded here. The first call returns
// 1.
std::uint64_t SttTokenSlot::begin_prefetch(std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  state_ = SttTokenState::pending();
  owner_ = epoch;
  return ++generation_;
}

// With prefetches 1 and 2 started, the late answer of 1 finds generation_ at 2 and is dropped,
// while that of 2 is stored. The owner stays as begin_prefetch set it.
bool SttTokenSlot::finish_prefetch(std::uint64_t generation, SttTokenState outcome) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return false;
  state_ = std::move(outcome);
  return true;
}

namespace {

struct SttTokenResponse {
  std::string mode;
  std::string token;
  std::string stt_model;
};

std::expected<SttTokenResponse, std::string> read_token_response(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return std::unexpected(root.error().message);
  SttTokenResponse r;
  auto read = json::read_object(*root, "struct SttTokenResponse", {"mode", "token", "stt_model"},
                                [&](std::string_view key, const Node& v) -> std::expected<void, json::Error> {
                                  return json::read_string_into(
                                      v, key == "mode" ? r.mode : key == "token" ? r.token : r.stt_model);
                                });
  if (!read) return std::unexpected(read.error().message);
  return r;
}

const Clock& clock_of(const SttTokenApp& app) { return app.clock ? *app.clock : SystemClock::instance(); }

constexpr auto kLiveWait = std::chrono::seconds(4);
constexpr auto kPoll = std::chrono::milliseconds(40);

// Polls the recording's own value while it is Pending; `settle` looks at a settled
// value under the lock. Another recording's value, or a cancelled job, gives
// `no_token` at once.
template <typename Result, typename Settle>
Result poll_slot(const SttTokenApp& app, const JobScope& job, std::chrono::milliseconds wait, Result no_token,
                 Result still_pending, Settle settle) {
  SttTokenSlot* slot = app.find_slot();
  if (!slot) return no_token;
  const auto deadline = clock_of(app).steady_now() + wait;
  for (;;) {
    // Tested before each look, so that a job already cancelled takes no token out of the slot.
    if (job.is_cancelled()) return no_token;
    // Two layers of optional come back: the outer is empty when the slot belongs to another
    // recording, the inner while the value is Pending. `settle` may move the token out because it
    // runs under the lock.
    auto look = slot->with_state_of(job.epoch, [&](SttTokenState& s) -> std::optional<Result> {
      if (s.kind == SttTokenState::Kind::Pending) return std::nullopt;
      return settle(s);
    });
    if (!look) return no_token;  // the next recording's prefetch has replaced ours
    if (*look) return std::move(**look);
    // The deadline is tested after the look, so even a wait of zero looks once, and a value that
    // arrives during the last pause is still found. A wait of 800 ms allows about 20 pauses of 40
    // ms.
    if (clock_of(app).steady_now() >= deadline) return still_pending;
    app.api.pause(kPoll);
  }
}

}  // namespace

std::string stt_token_request_body(const SttTokenApp& app) {
  std::string language = "auto";
  if (ConfigState* config = app.api.config_state ? app.api.config_state() : nullptr) {
    std::string stored = config->with_config([](const ZerinConfig& c) { return active_profile(c).language; });
    if (!text::is_blank(stored)) language = std::move(stored);
  }
  // The replace handler turns invalid UTF-8 in the stored language into U+FFFD, where the default
  // handler would throw.
  nlohmann::json body{{"language", language}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

api::ApiResult<SttTokenState> fetch_stt_token(const SttTokenApp& app) {
  const std::string url = app.api.url("/v1/stt-token");
  const std::string body = stt_token_request_body(app);
  auto reply = api::authorised_exchange(app.api, api::ExchangeRules{.status_retry = true},
                                        [&](const std::string& token) {
                                          return api::send_json(token, url, http::Method::Post, body);
                                        });
  if (!reply) return std::unexpected(reply.error());
  auto parsed = read_token_response(reply->body);
  if (!parsed) return std::unexpected(api::server_failure());
  // Tested before the mode: a reply that says "direct" but has an empty token counts as
  // Unavailable.
  if (parsed->token.empty()) return SttTokenState::unavailable();
  if (parsed->mode == "direct")
    return SttTokenState::direct(std::move(parsed->token), api::or_default_text(parsed->stt_model, "scribe_v2"));
  if (parsed->mode == "soniox_rt")
    return SttTokenState::soniox_rt(std::move(parsed->token), api::or_default_text(parsed->stt_model, "stt-rt-v5"));
  return SttTokenState::unavailable();
}

// A failed request is stored as Unavailable too, so that readers stop at their next poll instead
// of waiting until their deadline.
void stt_token_job(const SttTokenApp& app, std::uint64_t generation) {
  auto outcome = fetch_stt_token(app);
  SttTokenState state = SttTokenState::unavailable();
  if (outcome)
    state = std::move(*outcome);
  else
    log::err("[voxkite] stt-token prefetch: {}", outcome.error().message);
  if (SttTokenSlot* slot = app.find_slot()) (void)slot->finish_prefetch(generation, std::move(state));
}

void prefetch_stt_token(const SttTokenApp& app, std::uint64_t epoch) {
  SttTokenSlot* slot = app.find_slot();
  if (!slot) shell::unmanaged_state(shell::type_name<SttTokenSlot>());
  // Pending is set before the thread starts, so a reader that comes right after this call finds
  // its own epoch and waits. The thread works on a copy of `app`, since it can outlive the
  // caller's.
  const std::uint64_t generation = slot->begin_prefetch(epoch);
  (void)threads::spawn_detached("voxkite-stt-token", [app, generation] { stt_token_job(app, generation); });
}

LiveTokenWait wait_live_stt_token(const SttTokenApp& app, std::uint64_t epoch) {
  return poll_slot(app, JobScope{epoch, {}}, kLiveWait, LiveTokenWait::NoToken, LiveTokenWait::StillPending,
                   [](SttTokenState& s) {
                     return s.kind == SttTokenState::Kind::SonioxRt ? LiveTokenWait::Ready : LiveTokenWait::NoToken;
                   });
}

LiveTokenTake take_live_stt_token(const SttTokenApp& app, std::uint64_t epoch) {
  using K = LiveTokenTake::Kind;
  return poll_slot(app, JobScope{epoch, {}}, kLiveWait, LiveTokenTake{K::NoToken, {}, {}},
                   LiveTokenTake{K::StillPending, {}, {}}, [](SttTokenState& s) {
                     if (s.kind != SttTokenState::Kind::SonioxRt) return LiveTokenTake{K::NoToken, {}, {}};
                     LiveTokenTake t{K::Taken, std::move(s.token), std::move(s.stt_model)};
                     // Emptied under the same lock as the move, so a second take gets NoToken.
                     s = SttTokenState::empty();
                     return t;
                   });
}

std::optional<SttTokenState> take_direct_token(const SttTokenApp& app, const JobScope& job,
                                               std::chrono::milliseconds pending_wait) {
  // Tells a wait that ran out (`pending`) from the quiet cases, so that only the former is logged.
  struct Look {
    bool pending = false;
    std::optional<SttTokenState> direct;
  };
  const auto taken = poll_slot(app, job, pending_wait, Look{}, Look{true, std::nullopt}, [](SttTokenState& s) {
    switch (s.kind) {
      case SttTokenState::Kind::Direct: return Look{false, std::exchange(s, SttTokenState::empty())};
      case SttTokenState::Kind::Unavailable: s = SttTokenState::empty(); return Look{};
      case SttTokenState::Kind::Pending:
      case SttTokenState::Kind::Empty:
      case SttTokenState::Kind::SonioxRt:  // left for the live session
        return Look{};
    }
    return Look{};
  });
  if (taken.pending)
    log::err("[voxkite] stt-token still pending after {}ms; using /v1/dictate", pending_wait.count());
  return taken.direct;
}

}  // namespace voxkite::stt
