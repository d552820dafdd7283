/*
 * Sends authorised requests to the service and turns whatever goes wrong into an ApiFailure with a
 * text for the user. authorised_exchange gets a bearer token, lets the caller's Sender make the
 * request, and judges the reply's status; parse_api_error classifies a refusal. Later decisions
 * compare the failure's message, not its code, so the message constants also steer control: one
 * leads to a fresh token, others end the session or rule out the speech fallback.
 */
#include "src/speech/zerin_api.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "src/account/auth.hpp"
#include "src/net/http_status.hpp"

#include <thread>

namespace voxkite::api {

using json::Node;

std::string_view actions_name(ErrorActions actions) {
  switch (actions) {
    case ErrorActions::RetryCancel:
      return "retry_cancel";
    case ErrorActions::Ok:
      return "ok";
    case ErrorActions::Auto:
      return "auto";
  }
  return "ok";
}

// The hooks keep a pointer to `auth`, not a copy, so it must outlive the returned ApiAccount and
// every copy made of it, including those carried into other threads.
ApiAccount account_of(const AuthApp& auth) {
  const AuthApp* a = &auth;
  return ApiAccount{
      .bearer_or_refresh = [a] { return voxkite::bearer_or_refresh(*a); },
      .forget_access_token = [a] { voxkite::forget_access_token(*a); },
      .revoke_session = [a] { voxkite::revoke_session(*a); },
  };
}

// Nothing is put between the two parts, so the path brings its own leading slash.
std::string ApiApp::url(std::string_view path) const { return origin + std::string(path); }

void ApiApp::pause(std::chrono::milliseconds d) const {
  if (sleep)
    sleep(d);
  else
    std::this_thread::sleep_for(d);
}

// ---------------------------------------------------------------------------
// Senders

namespace {

// An error means that no response came at all; a 500 is still a reply. When only the body could
// not be read, the status is kept with an empty body, so a refusal can still be classified by its
// status.
std::expected<HttpReply, http::HttpError> attempt(const http::HttpRequest& request) {
  auto response = http::shared_http_client().send(request);
  if (!response) return std::unexpected(response.error());
  HttpReply reply;
  reply.status = static_cast<std::uint16_t>(response->status);
  if (response->body_error)
    log::err("[zerin] {} reply body not read: {}", request.url, *response->body_error);
  else
    reply.body = std::move(response->body);
  return reply;
}

// The user is told only "No connection": the cause goes into this line, once.
ApiResult<HttpReply> send_once(const http::HttpRequest& request) {
  auto reply = attempt(request);
  if (reply) return std::move(*reply);
  log::err("[voxkite] {} transport error: {}", request.url, reply.error().message);
  return std::unexpected(connection_failure());
}

}  // namespace

// Unlike the other senders, this one repeats a transport error by itself, at once and with the
// same request. An HTTP error status is not repeated here; that is left to authorised_exchange.
ApiResult<HttpReply> send_json(std::string_view token, const std::string& url, http::Method method,
                               std::optional<std::string> body) {
  http::HttpRequest request;
  request.method = method;
  request.url = url;
  request.bearer(token);
  if (body) request.json(std::move(*body));
  auto first = attempt(request);
  if (first) return std::move(*first);
  log::err("[voxkite] {} transport error; retrying once: {}", url, first.error().message);
  auto second = attempt(request);
  if (second) return std::move(*second);
  // The same error twice gives one line in the log, not two.
  if (second.error().message != first.error().message)
    log::err("[voxkite] {} transport error: {}", url, second.error().message);
  return std::unexpected(connection_failure());
}

ApiResult<HttpReply> get_json(std::string_view token, const std::string& url, std::size_t max_reply) {
  http::HttpRequest request;
  request.max_reply_bytes = max_reply;
  request.method = http::Method::Get;
  request.url = url;
  request.bearer(token);
  return send_once(request);
}

ApiResult<HttpReply> put_json(std::string_view token, const std::string& url, const nlohmann::json& record,
                              std::size_t max_reply) {
  http::HttpRequest request;
  request.max_reply_bytes = max_reply;
  request.method = http::Method::Put;
  request.url = url;
  request.bearer(token);
  // Invalid UTF-8 in the record is replaced rather than making dump throw.
  request.json(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  request.timeout = std::chrono::seconds(20);
  return send_once(request);
}

// The parts are moved into the request and used up. A Sender that wraps this call has to supply
// them anew each time, because authorised_exchange may call it more than once.
ApiResult<HttpReply> send_multipart(std::string_view token, const std::string& url,
                                    std::vector<http::MultipartPart> parts) {
  http::HttpRequest request;
  request.method = http::Method::Post;
  request.url = url;
  request.bearer(token);
  request.multipart = std::move(parts);
  return send_once(request);
}

// ---------------------------------------------------------------------------
// Errors

ApiFailure server_failure() { return {std::string(kServerFailure), std::nullopt, ErrorActions::RetryCancel}; }
ApiFailure connection_failure() { return {std::string(kConnectionFailure), std::nullopt, ErrorActions::Ok}; }

// The log line gives the length of the body but not its text.
ApiFailure parse_failure(std::string_view label, std::string_view error, std::size_t body_len) {
  log::err("[voxkite] {} parse failed: {}; body_len={}", label, error, body_len);
  return server_failure();
}

// Reduces the account layer's error to one of three user messages, while the full text goes to the
// log. A missing hook counts as not being logged in.
ApiResult<std::string> api_bearer(const ApiApp& app) {
  std::expected<std::string, std::string> token =
      app.account.bearer_or_refresh ? app.account.bearer_or_refresh()
                                    : std::expected<std::string, std::string>(std::unexpected("Not logged in."));
  if (token) return std::move(*token);
  const std::string& text = token.error();
  log::err("[voxkite] API auth: {}", text);
  std::string_view message = kNoSession;
  // The superseded text must match exactly, but the unreachable one only as a prefix, so it may be
  // followed by details. Anything else becomes kNoSession.
  if (text == kSupersededSession)
    message = kSupersededSession;
  else if (text.starts_with(kSignInUnreachable))
    message = kSignInUnreachable;
  return std::unexpected(ApiFailure{std::string(message), std::nullopt, ErrorActions::Ok});
}

namespace {

struct ApiError {
  std::string code;
  std::string message;
};

std::expected<ApiError, json::Error> read_api_error(const Node& node) {
  ApiError e;
  bool has_code = false, has_message = false;
  auto r = json::read_object(node, "struct ApiError", {"code", "message", "request_id"},
                             [&](std::string_view key, const Node& v) -> std::expected<void, json::Error> {
                               // The request id is optional and may be null. It is read only to
                               // check that it is a string, then dropped.
                               if (key == "request_id") {
                                 std::string ignored;
                                 if (v.is_null()) return {};
                                 return json::read_string_into(v, ignored);
                               }
                               (key == "code" ? has_code : has_message) = true;
                               return json::read_string_into(v, key == "code" ? e.code : e.message);
                             });
  if (!r) return std::unexpected(r.error());
  if (!has_code) return std::unexpected(json::missing_field("code"));
  if (!has_message) return std::unexpected(json::missing_field("message"));
  return e;
}

// Bad JSON, a wrong shape or an absent "error" all give none, which makes parse_api_error go by
// the status instead.
std::optional<ApiError> read_error_body(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return std::nullopt;
  std::optional<ApiError> error;
  auto r = json::read_object(*root, "struct ErrorBody", {"error"},
                             [&](std::string_view, const Node& v) -> std::expected<void, json::Error> {
                               auto e = read_api_error(v);
                               if (!e) return std::unexpected(e.error());
                               error = std::move(*e);
                               return {};
                             });
  if (!r || !error) return std::nullopt;
  return error;
}

}  // namespace

// Starts from the server-failure text with the Ok action, and each known code replaces only the
// text. An unlisted code keeps that text and switches to RetryCancel. The code itself is kept in
// both cases.
ApiFailure api_error_from_code(std::string_view code, std::string_view server_message) {
  ApiFailure f{std::string(kServerFailure), std::string(code), ErrorActions::Ok};
  if (code == "RATE_LIMITED") {
    f.message = kRateLimited;
  } else if (code == "UNAUTHORIZED") {
    // This text is what makes authorised_exchange fetch a new token and send again.
    f.message = kSignInAgain;
  } else if (code == "AUDIO_TOO_LONG") {
    f.message = kAudioTooLong;
  } else if (code == "VALIDATION_ERROR") {
    f.message = server_message;
  } else if (code == "SESSION_SUPERSEDED") {
    f.message = text::is_blank(server_message) ? kSupersededSession : server_message;
  } else if (code == "EMAIL_NOT_CONFIRMED") {
    f.message = text::is_blank(server_message) ? kUnconfirmedEmail : server_message;
  } else {
    f.actions = ErrorActions::RetryCancel;
  }
  return f;
}

// A readable error body wins over the status: a 503 whose body says RATE_LIMITED is reported as
// rate limiting. Without one, 401 leads to a new token, 403 to the unconfirmed-email text, and a
// status not listed here, such as 404, to the connection failure.
ApiFailure parse_api_error(std::uint16_t status, std::string_view body) {
  if (auto e = read_error_body(body)) return api_error_from_code(e->code, e->message);
  if (status == 401) return api_error_from_code("UNAUTHORIZED", "Unauthorized");
  if (status == 403) return api_error_from_code("EMAIL_NOT_CONFIRMED", "");
  if (status == 429) return api_error_from_code("RATE_LIMITED", body);
  if (status >= 500 && status <= 599) return server_failure();
  return connection_failure();
}

// Matches by phrase because the server's own wording can be passed through as the message.
// Rewording the message constants can change what is recognised here.
bool is_account_failure(std::string_view message) {
  return message.find("signed in on another device") != std::string_view::npos ||
         message.find("Confirm your email address") != std::string_view::npos;
}

ApiFailure apply_account_failure(const ApiApp& app, ApiFailure failure) {
  if (is_account_failure(failure.message) && app.account.revoke_session) app.account.revoke_session();
  return failure;
}

bool allows_stt_fallback(const ApiFailure& failure) {
  const std::string& m = failure.message;
  if (m == kSignInAgain || m == kAudioTooLong) return false;
  return !is_account_failure(m);
}

// ---------------------------------------------------------------------------
// The authorised exchange

namespace {

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// accepted_status lets one status outside 200 to 299 through to the caller as a normal reply.
bool usable(const ExchangeRules& rules, std::uint16_t status) {
  return success(status) || (rules.accepted_status && *rules.accepted_status == status);
}

// 503 qualifies, for example, while 429 does not and is reported straight away.
bool retryable_status(std::uint16_t status) { return status == 408 || (status >= 500 && status <= 599); }

}  // namespace

ApiResult<HttpReply> authorised_exchange(const ApiApp& app, const ExchangeRules& rules, const Sender& send) {
  auto token = api_bearer(app);
  if (!token) return std::unexpected(token.error());

  // Shared by the transport and the status retry, so there is one such retry in all: after a
  // transport error that was retried, a 503 is final.
  bool first = true;
  for (;;) {
    auto reply = send(*token);
    if (!reply) {
      if (first && !rules.transport_retry_line.empty()) {
        log::err_line(rules.transport_retry_line);
        app.pause(std::chrono::seconds(1));
        first = false;
        continue;
      }
      return reply;
    }
    if (usable(rules, reply->status)) return reply;

    ApiFailure failure = parse_api_error(reply->status, reply->body);
    // Comes before the retries, since neither a new token nor a second try cures an account
    // failure; the session is revoked instead.
    if (is_account_failure(failure.message)) return std::unexpected(apply_account_failure(app, std::move(failure)));

    if (failure.message == kSignInAgain) {
      // The rejected token is forgotten first, so that api_bearer does not simply hand it out
      // again.
      if (app.account.forget_access_token) app.account.forget_access_token();
      auto fresh = api_bearer(app);
      if (!fresh) return std::unexpected(fresh.error());
      // This resend does not depend on `first`: a 503 followed by a 401 still gets it, which makes
      // three sends. Every path from here returns, so the token is renewed at most once per
      // exchange.
      auto again = send(*fresh);
      if (!again) return again;
      if (usable(rules, again->status)) return again;
      ApiFailure second = parse_api_error(again->status, again->body);
      // Without this rule, an account failure on the second reply is still reported but leaves the
      // session in place.
      if (rules.account_failure_after_sign_in_retry) second = apply_account_failure(app, std::move(second));
      return std::unexpected(std::move(second));
    }

    if (rules.status_retry && first && retryable_status(reply->status)) {
      if (!rules.retry_label.empty())
        log::err("[voxkite] {} {} \u2014 retrying once", rules.retry_label, http::status_text(reply->status));
      // The pause of one second comes before the same token is sent again.
      app.pause(std::chrono::seconds(1));
      first = false;
      continue;
    }
    return std::unexpected(std::move(failure));
  }
}

}  // namespace voxkite::api
