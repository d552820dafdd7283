/*
 * Picks the road for one finished clip and runs it to an outcome. The direct road chains two
 * requests, the upload and then the completion of its transcript, and one result stands for both,
 * so that a failure of either reaches the same fallback test.
 */
#include "src/speech/stt_route.hpp"

#include "base/log.hpp"

#include <optional>
#include <utility>

namespace voxkite::route {

namespace {

constexpr auto kPendingWait = std::chrono::milliseconds(800);

}  // namespace

api::ApiResult<api::DictateOutcome> transcribe_clip(const BatchSttApp& app, std::span<const unsigned char> wav,
                                                    const Profile& profile, const stt::JobScope& job) {
  const api::ApiApp& api_app = app.tokens.api;
  std::optional<stt::SttTokenState> token = stt::take_direct_token(app.tokens, job, kPendingWait);
  // A job cancelled while it waited for the token sends nothing: its result would be dropped.
  if (job.is_cancelled()) return std::unexpected(api::server_failure());
  if (!token) return api::dictate_via_proxy(api_app, wav, profile, false);

  api::ApiResult<api::DictateOutcome> outcome = [&]() -> api::ApiResult<api::DictateOutcome> {
    auto scribe = direct::transcribe_with_scribe(wav, profile, token->token, token->stt_model, app.direct);
    if (!scribe) return std::unexpected(std::move(scribe.error()));
    auto completed = api::complete_dictation(api_app, profile, scribe->transcript, scribe->sample_count,
                                             scribe->audio_duration_seconds, scribe->request_ms, token->stt_model,
                                             false);
    // complete_dictation is not given the conversion time, so it is copied over from the upload's
    // result.
    if (completed) completed->convert_ms = scribe->convert_ms;
    return completed;
  }();
  // Success, and failures that the other road cannot cure, leave here. Otherwise the same WAV goes
  // out again through the proxy, even when only the completion step failed.
  if (outcome || !api::allows_stt_fallback(outcome.error())) return outcome;
  log::err("[voxkite] direct STT failed; falling back to /v1/dictate: {}", outcome.error().message);
  return api::dictate_via_proxy(api_app, wav, profile, true);
}

}  // namespace voxkite::route
