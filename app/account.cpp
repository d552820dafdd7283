// The account: the session with the auth service, the per-user folder it binds and
// the commands of the sign-in screens.
#include "app/program.hpp"

#include "src/account/auth.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

#include "build_config.hpp"

#include <chrono>
#include <thread>

namespace voxkite::app {
namespace {

using commands::Outcome;
using commands::Runs;
using commands::State;
using commands::Text;
using commands::define;
using commands::with;

// Builds one AuthApp and hands it, by shared pointer, to the start steps and the sign-in commands,
// so they all work on the same session. Wiring comes first and touches no network: it only fills
// in folders, settings, secrets and hooks. The start steps then create AuthState, restore the
// saved session, and keep trying in the background if the secret store was locked. The commands
// translate between JSON and the auth functions, turning a failed result into the command's error
// text.
constexpr std::string_view kSignInInterrupted = "Sign-in was interrupted. Try again.";

// Works for a result type that has serialize(). An error passes through unchanged as the command's
// error, so the value is only touched when there is one.
template <typename T>
Outcome serialized(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return r->serialize();
}

}  // namespace

// The closures keep AuthApp alive but hold `shared` by reference, so `shared` must outlive the
// returned wiring. Until the States step has run, auth->state has not been set here.
AccountWiring wire_account(Shared& shared, const SettingsWiring& settings, const HistoryWiring& history) {
  auto auth = std::make_shared<AuthApp>();
  auth->binding.paths = shared.folders;
  // This is the function that finds the settings, not the settings themselves, because they are
  // not live yet at wiring time.
  auth->binding.config_state = settings.live;
  auth->binding.hooks = settings.hooks;
  auth->binding.sources = &shared.config_sources;
  // A borrowed pointer: shared.facilities keeps ownership and must stay alive as long as AuthApp
  // uses it.
  auth->secrets = shared.facilities.secrets.get();
  auth->api_origin = shared.facilities.api_origin;
  auth->site_url = std::string(build::kSiteUrl);
  // The app is looked up at each event because it may not exist yet. An event raised before then
  // is dropped, and a failed emit is ignored.
  auth->hooks.emit = [&shared](std::string_view event, const json::ordered_json& payload) {
    if (shell::App* app = shared.app.load()) (void)app->emit(event, payload);
  };
  auth->hooks.scrub_history_pipeline_fields = history.scrub_pipeline_fields;

  AccountWiring out;
  out.auth = auth;
  Wiring& w = out.wiring;
  w.steps.push_back({Stage::States, [auth, &shared](shell::App& app) {
                       // Nothing has written yet: any temporary file there is what a
                       // killed run left of an interrupted write.
                       remove_interrupted_writes(shared.folders);
                       // The app owns AuthState and AuthApp gets a plain pointer to it, which is
                       // why the pointer is fetched after the emplace.
                       app.emplace<AuthState>();
                       auth->state = app.try_state<AuthState>();
                     }});
  w.steps.push_back({Stage::Restore, [auth, &shared](shell::App&) {
                       init_auth(*auth, shared.facilities.auth_url, shared.facilities.auth_anon_key);
                     }});
  w.steps.push_back({Stage::Background, [auth](shell::App&) {
                       // Nothing to wait for when there is no state or when the restore did not
                       // meet a locked store, so no thread is started.
                       if (!auth->state || !auth->state->restore_waits_for_unlock()) return;
                       // The store the start found locked is looked at now and then
                       // (each look bounded, never asking the user) until it opens.
                       auto started = threads::spawn_detached("auth-unlock-wait", [auth] {
                         while (!restore_after_unlock(*auth)) std::this_thread::sleep_for(std::chrono::seconds(2));
                       });
                       // Without the thread nobody retries the locked store in the background, so
                       // the failure is logged. Start-up itself goes on.
                       if (!started) log::err("[voxkite] cannot wait for the secret store to unlock: {}", started.error());
                     }});

  auto& c = w.commands;
  c.push_back(define("auth_try_restore", with(), [auth]() -> Outcome { return serialized(auth_try_restore(*auth)); },
                     Runs::Worker));
  c.push_back(define("auth_get_session", with(State<AuthState>{}),
                     [auth](AuthState&) -> Outcome { return auth_get_session(*auth).serialize(); }));
  c.push_back(define("auth_get_config", with(State<AuthState>{}),
                     [auth](AuthState&) -> Outcome { return auth_get_config(*auth); }));
  c.push_back(define(
      "auth_sign_in_password", with(Text{"email"}, Text{"password"}),
      [auth](const std::string& email, const std::string& password) -> Outcome {
        // Stays empty until the callback runs, which lets the code below tell "no answer came"
        // from "the answer was an error". The callback writes to this local by reference, which
        // relies on the job being run inline, before auth_sign_in_password returns.
        std::optional<std::expected<SessionInfo, std::string>> result;
        // The call already runs on a worker of its own: the blocking part runs right here.
        auth_sign_in_password(
            *auth, email, password, [](std::function<void()> job) { job(); },
            [&](std::expected<SessionInfo, std::string> r) { result = std::move(r); });
        // The callback never ran, so there is neither a session nor an error to report. The user
        // gets the same sentence that is registered with the command below.
        if (!result) return std::unexpected(std::string(kSignInInterrupted));
        return serialized(std::move(*result));
      },
      Runs::Worker, std::string(kSignInInterrupted)));
  c.push_back(define("auth_set_session", with(State<AuthState>{}, Text{"accessToken"}, Text{"refreshToken"}),
                     [auth](AuthState&, const std::string& access, const std::string& refresh) -> Outcome {
                       return serialized(auth_set_session(*auth, access, refresh));
                     },
                     Runs::Worker));
  // A successful logout has no value to give, so the command answers JSON null.
  c.push_back(define("auth_logout", with(State<AuthState>{}), [auth](AuthState&) -> Outcome {
    auto r = auth_logout(*auth);
    if (!r) return std::unexpected(r.error());
    return nullptr;
  }));
  c.push_back(define("auth_start_google_loopback", with(State<AuthState>{}),
                     [auth](AuthState&) -> Outcome { return serialized(auth_start_google_loopback(*auth)); }));
  // Waits on a worker, while the start and cancel commands carry no such mark: a cancel need not
  // queue behind the wait it is meant to end.
  c.push_back(define("auth_wait_google_loopback", with(State<AuthState>{}),
                     [auth](AuthState&) -> Outcome {
                       auto r = auth_wait_google_loopback(*auth);
                       if (!r) return std::unexpected(r.error());
                       return *r;
                     },
                     Runs::Worker));
  c.push_back(define("auth_cancel_google_loopback", with(State<AuthState>{}), [auth](AuthState&) -> Outcome {
    auth_cancel_google_loopback(*auth);
    return nullptr;
  }));
  c.push_back(define("auth_exchange_handoff", with(State<AuthState>{}, Text{"code"}),
                     [auth](AuthState&, const std::string& code) -> Outcome {
                       return serialized(auth_exchange_handoff(*auth, code));
                     },
                     Runs::Worker));
  c.push_back(define("auth_web_handoff", with(), [auth]() -> Outcome { return serialized(auth_web_handoff(*auth)); },
                     Runs::Worker));
  c.push_back(define("auth_session_status", with(State<AuthState>{}),
                     [auth](AuthState&) -> Outcome { return auth_session_status(*auth).serialize(); }));
  return out;
}

}  // namespace voxkite::app
