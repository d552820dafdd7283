// The account: the sign-in session, its refresh and revocation, password and Google
// sign-in, the web hand-off, deep links from a second launch, the sorting of service
// failures into sign-in problems, and the bodies of the session commands.
//
// The access token lives in memory only (`AuthState`). The refresh token is a
// secret: it is kept in the desktop's secret store when one answers (an empty file
// "supabase_refresh_token.in-secret-store" beside the token file records that it
// went there), otherwise in the file "supabase_refresh_token" at the top of the
// application data directory, written atomically and readable by the owner only.
// Neither token ever reaches a log line or an error text.
//
// Every operation takes the `AuthApp` handle: the registered state, the account
// binding of the per-user directory, the secret store, the service origins and the
// hooks through which this module reaches the shell and the preference sync.
// Every error is a complete sentence the page shows unchanged.
#pragma once

#include "platform/secret_store.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "src/account/account_binding.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite {

// Every auth-service failure after which the saved session is still good begins
// with this sentence; callers test a failure text for it as a prefix.
inline constexpr std::string_view kAuthUnreachable =
    "Can't reach the sign-in service right now. Check your connection and try again.";
inline constexpr std::string_view kSignedOutElsewhere =
    "You've been signed out because this account was signed in on another device.";
inline constexpr std::string_view kConfirmEmail =
    "Confirm your email address before using VoxKite. Open the link we sent you, then sign in again.";
inline constexpr std::string_view kBrowserNotFinished =
    "Sign-in from the browser did not finish. Try Continue with Google again.";
inline constexpr std::string_view kGoogleNotStarted = "Google sign-in was not started. Try again.";
inline constexpr std::string_view kGoogleTimedOut = "Google sign-in timed out. Try Continue with Google again.";
inline constexpr std::string_view kExchangeFailed = "Could not finish Google sign-in. Try again from the app.";
inline constexpr std::string_view kAccountNotOpened =
    "Could not open your account in the browser. Try signing in on the website.";
inline constexpr std::string_view kSignInInterrupted = "Sign-in was interrupted. Try again.";

// Where the refresh token is kept: the file name at the top of the application data
// directory, and the item name in the secret store.
inline constexpr std::string_view kRefreshTokenName = "supabase_refresh_token";

// ---------------------------------------------------------------------------
// Shared-call coalescing

// Callers that arrive while a run is in progress wait for it and share its result
// instead of starting their own. Used for the token refresh, so that a rotating
// refresh token is never spent twice.
template <typename T>
class SingleFlight {
 public:
  // Runs `work` (or joins the run in progress); `owner` says whether this call ran it.
  T run(const std::function<T()>& work, bool* owner = nullptr) {
    std::shared_ptr<Flight> flight;
    bool mine = false;
    {
      std::lock_guard lock(mutex_);
      if (!current_) {
        current_ = std::make_shared<Flight>();
        mine = true;
      }
      flight = current_;
    }
    if (owner) *owner = mine;
    if (!mine) {
      waiting_.fetch_add(1);
      std::unique_lock lock(flight->mutex);
      flight->cv.wait(lock, [&] { return flight->result.has_value(); });
      waiting_.fetch_sub(1);
      return *flight->result;
    }
    T result = work();
    {
      std::lock_guard lock(mutex_);
      current_.reset();
    }
    {
      std::lock_guard lock(flight->mutex);
      flight->result = result;
    }
    flight->cv.notify_all();
    return result;
  }

  // Callers now waiting for another caller's run.
  std::size_t waiting() const { return waiting_.load(); }

 private:
  struct Flight {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> result;
  };
  std::mutex mutex_;
  std::shared_ptr<Flight> current_;
  std::atomic<std::size_t> waiting_{0};
};

// ---------------------------------------------------------------------------
// State

class LoopbackChannel;
class LoopbackListener;

// A Google sign-in listener in progress: the receiving end of its one result (a
// hand-off code or an error sentence) and the local port it listens on.
struct PendingLoopback {
  std::shared_ptr<LoopbackChannel> receiver;
  std::uint16_t port = 0;
  std::shared_ptr<LoopbackListener> listener;  // lets a stop force the accept out
};

// What `refresh_saved_session` found: no saved token, the saved token could not be
// read, the token is in a secret store that is locked (only when told not to ask),
// a new access token, or the refresh's failure sentence.
struct SavedRefresh {
  enum class Kind { NoToken, ReadFailed, StoreLocked, Refreshed, Failed };
  Kind kind = Kind::NoToken;
  std::string text;  // the access token (Refreshed) or the failure sentence
};

// The registered account state. Four values, each behind its own lock; no lock is
// held across a file access or a remote call, and no two are held together.
class AuthState {
 public:
  // The name a lookup of this state reports when it is missing.
  static constexpr std::string_view kStateName = "voxkite_lib::auth::AuthState";
  std::optional<std::string> access_token() const;
  void set_access_token(std::optional<std::string> token);
  std::string auth_url() const;
  void set_auth_url(std::string url);
  std::string anon_key() const;
  void set_anon_key(std::string key);

  // Runs `fn(std::optional<PendingLoopback>&)` under the pending-sign-in lock.
  template <typename Fn>
  auto with_pending(Fn&& fn) {
    std::lock_guard lock(pending_mutex_);
    return fn(pending_);
  }

  SingleFlight<SavedRefresh>& refreshes() { return refreshes_; }

  // A rotated refresh token that could not be saved: the saved one is spent, so this
  // one is used in its place for the rest of the run, and saved at the next refresh.
  std::optional<std::string> unsaved_refresh_token() const;
  void set_unsaved_refresh_token(std::optional<std::string> token);

  // Set when the start found the saved session in a locked secret store.
  bool restore_waits_for_unlock() const { return waits_for_unlock_.load(); }
  void set_restore_waits_for_unlock(bool waits) { waits_for_unlock_.store(waits); }
  bool take_restore_wait() { return waits_for_unlock_.exchange(false); }

 private:
  mutable std::mutex token_mutex_;
  std::optional<std::string> access_token_;
  mutable std::mutex url_mutex_;
  std::string auth_url_;
  mutable std::mutex key_mutex_;
  std::string anon_key_;
  std::mutex pending_mutex_;
  std::optional<PendingLoopback> pending_;
  SingleFlight<SavedRefresh> refreshes_;
  mutable std::mutex unsaved_mutex_;
  std::optional<std::string> unsaved_refresh_;
  std::atomic<bool> waits_for_unlock_{false};
};

// How long each exchange may take. Tests shorten them.
struct AuthTimeouts {
  std::chrono::milliseconds refresh{std::chrono::seconds(30)};
  std::chrono::milliseconds password_grant{std::chrono::seconds(20)};
  std::chrono::milliseconds password_retry_pause{400};
  std::chrono::milliseconds claim{std::chrono::seconds(15)};
  std::chrono::milliseconds handoff{std::chrono::seconds(20)};
  std::chrono::milliseconds handoff_exchange{std::chrono::seconds(25)};
  std::chrono::milliseconds loopback_read{std::chrono::seconds(5)};
  std::chrono::milliseconds loopback_wait{std::chrono::seconds(300)};
  std::chrono::milliseconds loopback_stop_wait{500};
};

// What this module needs of its neighbours. Each may be left empty (then skipped).
struct AuthHooks {
  // Emits an event to all windows (payload JSON null for none); failures are ignored.
  std::function<void(std::string_view event, const json::ordered_json& payload)> emit;
  // The preference pull after a sign-in or restore; returns when it is done.
  std::function<void()> sync_desktop_prefs;
  // Clears the pipeline fields of the bound account's history.json.
  std::function<void()> scrub_history_pipeline_fields;
};

// The application handle of this module.
struct AuthApp {
  AuthState* state = nullptr;  // the registered account state (nullptr: not registered)
  AccountBinding binding;      // per-user paths, settings reload, shortcut re-registration
  platform::SecretStore* secrets = nullptr;  // nullptr: the refresh-token file alone
  std::string api_origin;                    // the maker's API origin
  std::string site_url;                      // the maker's web site
  const Clock* clock = nullptr;              // nullptr: the system clock
  AuthHooks hooks;
  AuthTimeouts timeouts;
};

// ---------------------------------------------------------------------------
// Records

struct SessionInfo {
  bool logged_in = false;
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  bool cloud_mode = true;

  // {"logged_in","email","user_id","cloud_mode"}, absent values as null.
  json::ordered_json serialize() const;
  bool operator==(const SessionInfo&) const = default;
};

struct SessionStatus {
  bool cloud_mode = true;
  bool supabase_configured = false;
  bool has_access_token = false;
  bool has_refresh_token = false;
  bool access_token_expired = true;

  json::ordered_json serialize() const;
  bool operator==(const SessionStatus&) const = default;
};

// The auth service's token-grant reply.
struct RefreshResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
};
// The hand-off exchange's reply (and the pair the password grant hands on).
struct Tokens {
  std::string access_token;
  std::string refresh_token;
};
// The auth service's error reply.
struct GotrueErrorBody {
  std::optional<std::string> error_description;
  std::optional<std::string> error_code;
  std::optional<std::string> msg;
  std::optional<std::string> error;
  std::optional<std::string> message;
};
struct LoopbackPort {
  std::uint16_t port = 0;
  json::ordered_json serialize() const;  // {"port": n}
};
struct HandoffResp {
  std::string code;
  json::ordered_json serialize() const;  // {"code": code}
};

// Strict readers of the replies. Their failure texts never quote a string of the
// reply, so they may be logged and shown.
std::expected<RefreshResponse, std::string> read_refresh_response(std::string_view body);
std::expected<Tokens, std::string> read_tokens(std::string_view body);
std::expected<GotrueErrorBody, std::string> read_gotrue_error(std::string_view body);
std::expected<HandoffResp, std::string> read_handoff_resp(std::string_view body);

// ---------------------------------------------------------------------------
// Session store and refresh

// Whether reading the saved token may ask the user to unlock the secret store. Only
// what the user does may ask; the start and the page's own checks never do.
enum class StoreUse { Quiet, MayAsk };

// Stores the URL and key, warns about missing or placeholder values, and restores a
// saved session synchronously: on success the older single-user data is moved once,
// the account is bound without reloading settings, and the access token is kept.
// A secret store that is locked is not asked: the restore then waits for it
// (`restore_after_unlock`) or for the user's next action.
void init_auth(const AuthApp& app, std::string_view auth_url, std::string_view anon_key);
// One look at the secret store the start found locked. Once it is unlocked the saved
// session is restored as `auth_try_restore` does and "auth:session-restored" is sent.
// True when there is nothing (left) to wait for.
bool restore_after_unlock(const AuthApp& app);
bool is_auth_configured(std::string_view url, std::string_view key);

std::optional<std::string> current_access_token(const AuthApp& app);
void forget_access_token(const AuthApp& app);
// Saved token removed (failure ignored), access token forgotten, data unbound.
void clear_session(const AuthApp& app);
// As `clear_session`, then "auth:session-revoked" to all windows.
void revoke_session(const AuthApp& app);

std::expected<std::optional<std::string>, std::string> read_refresh_token(const AuthApp& app);
std::expected<void, std::string> write_refresh_token(const AuthApp& app, std::string_view token);
std::expected<void, std::string> remove_refresh_token(const AuthApp& app);
bool has_saved_session(const AuthApp& app);

// One refresh-token grant; the new access token or the failure sentence. A rotated
// refresh token in the reply is saved.
std::expected<std::string, std::string> refresh_session(const AuthApp& app, std::string_view refresh_token);
// Reads the saved refresh token and refreshes with it; concurrent callers share one run.
SavedRefresh refresh_saved_session(const AuthApp& app, StoreUse use = StoreUse::MayAsk);
// A usable access token: the in-memory one while more than 30 s from expiry, else a
// refreshed one. "Not logged in." without a saved token; a refused refresh revokes.
std::expected<std::string, std::string> bearer_or_refresh(const AuthApp& app);
std::expected<void, std::string> bind_session_user(const AuthApp& app, std::string_view access_token);

std::optional<json::Node> decode_jwt_payload(std::string_view token);
std::optional<std::string> token_account_id(std::string_view token);
bool token_expiring(std::string_view token, const Clock& clock);
SessionInfo session_info(std::optional<std::string_view> token);

// ---------------------------------------------------------------------------
// Password sign-in and session hand-over

std::optional<std::string> non_blank(std::optional<std::string> text);
std::optional<std::string> gotrue_error_message(const GotrueErrorBody& body);
std::expected<Tokens, std::string> password_grant(std::string_view auth_url, std::string_view anon_key,
                                                  std::string_view email, std::string_view password,
                                                  const AuthTimeouts& timeouts = {});
std::expected<SessionInfo, std::string> sign_in_password_blocking(const AuthApp& app, std::string_view email,
                                                                  std::string_view password);
// Takes over a new token pair: saved, kept, bound, claimed, preferences pulled.
std::expected<SessionInfo, std::string> auth_set_session(const AuthApp& app, std::string_view access_token,
                                                         std::string_view refresh_token);
std::expected<void, std::string> claim_session(const AuthApp& app, std::string_view access_token);

// The command auth_sign_in_password: `run_blocking` runs the job on the pool for
// blocking work; `done` receives the result exactly once, "Sign-in was interrupted.
// Try again." when the job is dropped or fails without one. `app` must outlive the job.
using BlockingRunner = std::function<void(std::function<void()> job)>;
void auth_sign_in_password(const AuthApp& app, std::string email, std::string password,
                           const BlockingRunner& run_blocking,
                           std::function<void(std::expected<SessionInfo, std::string>)> done);

// ---------------------------------------------------------------------------
// Google sign-in, web hand-off and deep links

std::expected<LoopbackPort, std::string> auth_start_google_loopback(const AuthApp& app);
std::expected<std::string, std::string> auth_wait_google_loopback(const AuthApp& app);
void auth_cancel_google_loopback(const AuthApp& app);
// Releases a listener: one local connection, a short wait for its result, then the
// accept is forced out if it is still waiting.
void stop_loopback(PendingLoopback pending, const AuthTimeouts& timeouts);
// The hand-off code of the browser's request, or browser-not-finished.
std::expected<std::string, std::string> parse_loopback_request(std::string_view request);
// The listener's reply to the browser, byte for byte.
std::string_view loopback_reply();

std::expected<SessionInfo, std::string> auth_exchange_handoff(const AuthApp& app, std::string_view code);
std::expected<HandoffResp, std::string> auth_web_handoff(const AuthApp& app);

// What a second launch needs of the shell.
struct SecondInstanceHooks {
  // The URL-scheme facility, when it is registered: takes the whole argument list.
  std::function<void(const std::vector<std::string>& args)> url_scheme;
  std::function<void(std::string_view event, const json::ordered_json& payload)> emit;
  std::function<void()> show_settings;
};
// Forwards the first "voxkite://" argument as "voxkite-auth-url", then shows the
// settings window. The working directory is not used.
void on_second_instance(const std::vector<std::string>& args, std::string_view cwd, const SecondInstanceHooks& hooks);

// ---------------------------------------------------------------------------
// Sign-in error classification

enum class ErrorRoute { Auth };

std::optional<ErrorRoute> classify_error_message(std::string_view message);
// By the service's error code when it is one of the sign-in codes, else by the text.
std::optional<ErrorRoute> classify_api_error(std::string_view message, const std::optional<std::string>& code);
// Any failure record with `message` and `code` members (the API client's failure).
template <typename Failure>
std::optional<ErrorRoute> classify_api_error(const Failure& failure) {
  return classify_api_error(std::string_view(failure.message), failure.code);
}

// ---------------------------------------------------------------------------
// Session commands

std::expected<void, std::string> auth_logout(const AuthApp& app);
SessionInfo auth_get_session(const AuthApp& app);
std::expected<SessionInfo, std::string> auth_try_restore(const AuthApp& app);
json::ordered_json auth_get_config(const AuthApp& app);
SessionStatus auth_session_status(const AuthApp& app);

}  // namespace voxkite
