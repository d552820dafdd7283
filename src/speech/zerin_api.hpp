// The client of the maker's HTTP API: the senders on the shared HTTP client, the
// bearer token, the one failure value of every speech and text call (`ApiFailure`)
// with the mapping of statuses and service codes to user sentences, the local
// sign-out on account failures, the authorised exchange with its bounded repeats,
// the keep-alive thread, and the dictation and polish endpoints.
//
// Every call blocks its (background) thread; none holds a lock while a request is in
// flight. The access token never reaches a log line: logged URLs are origin + path.
#pragma once

#include "base/json.hpp"
#include "src/account/auth.hpp"
#include "src/settings/config.hpp"
#include "src/net/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::api {

// The fixed sentences of the service failures.
inline constexpr std::string_view kServerFailure = "Something went wrong on our side. Try again.";
inline constexpr std::string_view kConnectionFailure = "No connection. Your recording was discarded.";
inline constexpr std::string_view kSupersededSession = kSignedOutElsewhere;
inline constexpr std::string_view kUnconfirmedEmail = kConfirmEmail;
inline constexpr std::string_view kSignInAgain = "Please sign in again.";
inline constexpr std::string_view kNoSession = "Sign in to use VoxKite.";
inline constexpr std::string_view kSignInUnreachable = kAuthUnreachable;
inline constexpr std::string_view kRateLimited = "Too many requests. Wait a few seconds.";
inline constexpr std::string_view kAudioTooLong =
    "Recording too long. The transcription service could not process this clip.";

// What the preview offers for an error: Retry and Cancel, one dismiss button, or a
// chip that closes itself. The client itself never produces `Auto`.
enum class ErrorActions { RetryCancel, Ok, Auto };
std::string_view actions_name(ErrorActions actions);  // "retry_cancel", "ok", "auto"

struct ApiFailure {
  std::string message;              // one user-facing sentence
  std::optional<std::string> code;  // the service's error code, when it gave one
  ErrorActions actions = ErrorActions::Ok;
  bool operator==(const ApiFailure&) const = default;
};

// A reply with any status; only a transport failure is a failure of a sender.
struct HttpReply {
  std::uint16_t status = 0;
  std::string body;  // empty when it could not be read whole
};

template <typename T>
using ApiResult = std::expected<T, ApiFailure>;

// What the client needs of the account: a usable access token (or the failure
// text), forgetting the in-memory token, and the local sign-out.
struct ApiAccount {
  std::function<std::expected<std::string, std::string>()> bearer_or_refresh;
  std::function<void()> forget_access_token;
  std::function<void()> revoke_session;
};
// The account module behind those three; `auth` must outlive the result.
ApiAccount account_of(const AuthApp& auth);

// The application handle of the API client. Copies are cheap and may be moved into
// background threads.
struct ApiApp {
  std::string origin;  // https origin without a trailing slash
  ApiAccount account;
  // The registered settings state; null or returning nullptr: not registered.
  std::function<ConfigState*()> config_state;
  // The pauses of the repeats (1 s); null: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;

  std::string url(std::string_view path) const;
  void pause(std::chrono::milliseconds d) const;
};

// ---------------------------------------------------------------------------
// Senders (the shared HTTP client; bearer header on every request)

// One immediate repeat after a transport failure ("[voxkite] {url} transport error;
// retrying once"); Content-Type application/json only with a body.
ApiResult<HttpReply> send_json(std::string_view token, const std::string& url, http::Method method,
                               std::optional<std::string> body);
// `max_reply`: the reply body's cap (a longer one reads as an empty body).
ApiResult<HttpReply> get_json(std::string_view token, const std::string& url,
                              std::size_t max_reply = http::kJsonReplyCap);
// The record written compactly as the body; 20 s for the whole request; one attempt.
ApiResult<HttpReply> put_json(std::string_view token, const std::string& url, const nlohmann::json& record,
                              std::size_t max_reply = http::kJsonReplyCap);
// Multipart POST on the shared client, one attempt.
ApiResult<HttpReply> send_multipart(std::string_view token, const std::string& url,
                                    std::vector<http::MultipartPart> parts);

// ---------------------------------------------------------------------------
// Errors

ApiResult<std::string> api_bearer(const ApiApp& app);
// Always a failure; for statuses outside 200-299.
ApiFailure parse_api_error(std::uint16_t status, std::string_view body);
ApiFailure api_error_from_code(std::string_view code, std::string_view server_message);
bool is_account_failure(std::string_view message);
// Signs out locally when the failure is an account failure; returns it unchanged.
ApiFailure apply_account_failure(const ApiApp& app, ApiFailure failure);
// False for the failures another route cannot cure (sign-in, account, too long).
bool allows_stt_fallback(const ApiFailure& failure);
ApiFailure server_failure();
ApiFailure connection_failure();
// Logs "[voxkite] <label> parse failed: {}; body_len={}" and returns the server failure.
ApiFailure parse_failure(std::string_view label, std::string_view error, std::size_t body_len);

// ---------------------------------------------------------------------------
// The authorised exchange

struct ExchangeRules {
  // Status retry on 408 and 500-599 (first request only), after a 1 s pause.
  bool status_retry = false;
  // The label of the retry line "[voxkite] <label> {status} — retrying once";
  // empty: the retry is silent.
  std::string_view retry_label;
  // The repeat after a transport failure of the first request (the multipart call;
  // JSON senders make their own): its line, or empty for none. Shares the one flag
  // with the status retry.
  std::string_view transport_retry_line;
  // The failure of the sign-in repeat goes through `apply_account_failure`.
  bool account_failure_after_sign_in_retry = true;
  // A status outside 200-299 that is still an answer to use (the 404 of the pull).
  std::optional<std::uint16_t> accepted_status;
};

using Sender = std::function<ApiResult<HttpReply>(const std::string& token)>;

// Token, request, then the repeat rules; returns the reply to use (2xx or the
// accepted status) or the failure.
ApiResult<HttpReply> authorised_exchange(const ApiApp& app, const ExchangeRules& rules, const Sender& send);

// ---------------------------------------------------------------------------
// Keep-alive

struct KeepAlive {
  std::string origin;         // GET origin + "/health"
  std::string realtime_host;  // resolved at port 443 after each ping
  std::chrono::milliseconds interval{std::chrono::seconds(45)};
  // Resolves the host (addresses dropped); null: the system resolver.
  std::function<void(const std::string& host)> resolve;
  // Sleeps between rounds; returns false to end the loop (tests). Null: sleeps forever-loop.
  std::function<bool(std::chrono::milliseconds)> wait;
};

void ping_api(const std::string& origin);
void keepalive_job(const KeepAlive& keepalive);
// Starts the detached thread "voxkite-api-keepalive"; a failure to start is ignored.
void spawn_api_keepalive(KeepAlive keepalive);
// The host of a URL such as "wss://stt-rt.soniox.com/transcribe-websocket".
std::string url_host(std::string_view url);

// ---------------------------------------------------------------------------
// Dictation endpoints

struct DictateTimingsMs {
  std::uint64_t stt = 0;
  std::uint64_t polish = 0;
};

struct DictateResponse {
  std::string transcript_native;
  std::string transcript_english_raw;
  std::string polished_english;
  double duration_seconds = 0;
  std::string request_id;
  std::string stt_request_id;
  std::string polish_request_id;
  std::optional<DictateTimingsMs> timings_ms;
  std::string stt_provider;
  std::string stt_model;
  std::string llm_provider;
  std::string llm_model;
  bool unknown_language_fallback = false;
};
// Strict: required transcript_native, exact types, only white space after the object.
std::expected<DictateResponse, std::string> read_dictate_response(std::string_view body);

// One successful transcription, handed to the pipeline.
struct DictateOutcome {
  std::optional<std::uint64_t> stt_ms;
  std::optional<std::uint64_t> polish_ms;
  std::optional<std::uint64_t> convert_ms;
  std::string transcript_native;
  std::string transcript_english_raw;
  std::string polished_english;
  std::string request_id;
  std::string stt_request_id;
  std::string polish_request_id;
  std::string stt_provider;
  std::string stt_model;
  std::string llm_provider;
  std::string llm_model;
  std::string route;  // "proxy", "direct" or "soniox_rt"
  bool unknown_language_fallback = false;
};

// The "profile" object in its declared member order (for the multipart part).
json::ordered_json profile_payload(const Profile& profile);
// The same members as a generic value (keys in ascending order where embedded).
nlohmann::json profile_payload_value(const Profile& profile);

std::string or_default_text(std::string_view text, std::string_view fallback);
DictateOutcome tag_dictate_route(DictateResponse reply, std::optional<std::uint64_t> stt_ms, std::string_view route,
                                 std::string_view stt_provider_default, std::string_view stt_model_default);

// One multipart POST: "audio" (clip.wav, audio/wav), "profile", and "prefer_fallback"
// ("true") only when set.
ApiResult<HttpReply> send_dictate_request(std::string_view token, const std::string& url, std::span<const unsigned char> wav,
                                          const Profile& profile, bool prefer_fallback);
// POST /v1/dictate: transcribe and polish in one call.
ApiResult<DictateOutcome> dictate_via_proxy(const ApiApp& app, std::span<const unsigned char> wav, const Profile& profile,
                                            bool prefer_fallback);
// POST /v1/dictate/complete for a transcript made by the direct upload.
ApiResult<DictateOutcome> complete_dictation(const ApiApp& app, const Profile& profile, const std::string& transcript,
                                             std::uint32_t sample_count, std::optional<double> audio_duration_seconds,
                                             std::uint64_t stt_ms, const std::string& stt_model, bool skip_polish);
// The same for a live transcript: route "soniox_rt", provider "soniox".
ApiResult<DictateOutcome> complete_live_dictation(const ApiApp& app, const Profile& profile,
                                                  const std::string& transcript, std::uint32_t sample_count,
                                                  double audio_duration_seconds, const std::string& stt_model,
                                                  std::uint64_t stt_ms, bool skip_polish);
// The body of /v1/dictate/complete, compact with sorted keys.
std::string complete_request_body(const Profile& profile, const std::string& transcript, std::uint32_t sample_count,
                                  std::optional<double> audio_duration_seconds, bool skip_polish);

// ---------------------------------------------------------------------------
// Polish endpoint

struct PolishResponse {
  std::string polished_english;
  std::string request_id;
};
std::expected<PolishResponse, std::string> read_polish_response(std::string_view body);
std::string polish_request_body(const Profile& profile, const std::string& text);
// POST /v1/polish: rewrites text the user selected.
ApiResult<PolishResponse> polish_written_text(const ApiApp& app, const Profile& profile, const std::string& text);

}  // namespace voxkite::api
