#include "src/speech/stt_route.hpp"

#include "base/log.hpp"

#include <optional>
#include <utility>

namespace voxkite::route {

namespace {

using stt::SttTokenState;
constexpr auto kPendingWait = std::chrono::milliseconds(800);
constexpr auto kPoll = std::chrono::milliseconds(40);

// The direct token, when the slot holds one (taken out: it is single-use).
std::optional<SttTokenState> take_direct_token(const BatchSttApp& app) {
  stt::SttTokenSlot* slot = app.tokens.find_slot();
  if (!slot) return std::nullopt;
  const Clock& clock = app.tokens.clock ? *app.tokens.clock : SystemClock::instance();
  const auto deadline = clock.steady_now() + kPendingWait;
  for (;;) {
    bool pending = false;
    std::optional<SttTokenState> direct = slot->with_state([&](SttTokenState& s) -> std::optional<SttTokenState> {
      switch (s.kind) {
        case SttTokenState::Kind::Pending:
          pending = true;
          return std::nullopt;
        case SttTokenState::Kind::Direct:
          return std::exchange(s, SttTokenState::empty());
        case SttTokenState::Kind::Unavailable:
          s = SttTokenState::empty();
          return std::nullopt;
        case SttTokenState::Kind::Empty:
        case SttTokenState::Kind::SonioxRt:  // left for the live session
          return std::nullopt;
      }
      return std::nullopt;
    });
    if (!pending) return direct;
    if (clock.steady_now() >= deadline) {
      log::err("[voxkite] stt-token still pending after {}ms; using /v1/dictate", kPendingWait.count());
      return std::nullopt;
    }
    app.tokens.api.pause(kPoll);
  }
}

}  // namespace

api::ApiResult<api::DictateOutcome> transcribe_clip(const BatchSttApp& app, std::span<const unsigned char> wav,
                                                    const Profile& profile) {
  const api::ApiApp& api_app = app.tokens.api;
  std::optional<SttTokenState> token = take_direct_token(app);
  if (!token) return api::dictate_via_proxy(api_app, wav, profile, false);

  api::ApiResult<api::DictateOutcome> outcome = [&]() -> api::ApiResult<api::DictateOutcome> {
    auto scribe = direct::transcribe_with_scribe(wav, profile, token->token, token->stt_model, app.direct);
    if (!scribe) return std::unexpected(std::move(scribe.error()));
    auto completed = api::complete_dictation(api_app, profile, scribe->transcript, scribe->sample_count,
                                             scribe->audio_duration_seconds, scribe->request_ms, token->stt_model,
                                             false);
    if (completed) completed->convert_ms = scribe->convert_ms;
    return completed;
  }();
  if (outcome || !api::allows_stt_fallback(outcome.error())) return outcome;
  log::err("[voxkite] direct STT failed; falling back to /v1/dictate: {}", outcome.error().message);
  return api::dictate_via_proxy(api_app, wav, profile, true);
}

}  // namespace voxkite::route
