// The API client wired to the loopback stand-ins: the auth service (real refreshes),
// the maker's API, a signed-in account kept by the real account module, and the
// repeat pauses recorded instead of slept.
#pragma once

#include "src/sync/desktop_prefs.hpp"
#include "src/speech/zerin_api.hpp"
#include "tests/fakes/auth_service.hpp"
#include "tests/fakes/maker_api.hpp"
#include "tests/fakes/session_api.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace voxkite::test {

struct ApiHarness {
  AuthService auth;
  AuthHarness h;
  MakerApi maker{auth};
  SessionApi sessions{auth};  // reached through the maker's origin
  LogCapture logs;
  std::string refresh_token;

  mutable std::mutex pause_mu;
  std::vector<std::chrono::milliseconds> pauses;
  // Called on every recorded pause (the token waits move a manual clock with it).
  std::function<void(std::chrono::milliseconds)> on_pause;

  api::ApiApp api;

  ApiHarness() {
    auth.add_user({"user-1", "ada@example.com", "correct horse", true});
    h.auth_state.set_auth_url(auth.url());
    h.auth_state.set_anon_key(auth.anon_key());
    h.app.timeouts.refresh = std::chrono::seconds(5);
    h.register_config();
    maker.forward_sessions_to(sessions.origin());
    h.app.api_origin = maker.origin();
    api.origin = maker.origin();
    api.account = api::account_of(h.app);
    api.config_state = [this] { return h.config.get(); };
    api.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(pause_mu);
        pauses.push_back(d);
      }
      if (on_pause) on_pause(d);
    };
  }

  // A signed-in session: refresh token saved, access token in memory, account bound.
  std::string sign_in() {
    auto pair = auth.issue_session("user-1");
    refresh_token = pair.refresh_token;
    h.put_file_token(pair.refresh_token);
    h.auth_state.set_access_token(pair.access_token);
    // The first bearer binds the account (and loads its settings), as after a sign-in.
    EXPECT_TRUE(bearer_or_refresh(h.app));
    return pair.access_token;
  }

  // Between the cases of one table: no queued replies, empty logs, no pauses.
  void reset() {
    maker.clear_replies();
    maker.clear_log();
    auth.clear_log();
    logs.clear();
    {
      std::lock_guard lock(pause_mu);
      pauses.clear();
    }
    std::lock_guard lock(h.mu);
    h.events.clear();
    h.applied_hotkeys.clear();
    h.cancel_codes.clear();
  }

  std::vector<std::chrono::milliseconds> recorded_pauses() const {
    std::lock_guard lock(pause_mu);
    return pauses;
  }

  static std::string bearer_of(const LoggedRequest& r) {
    std::string v = r.header("Authorization");
    return v.rfind("Bearer ", 0) == 0 ? v.substr(7) : std::string();
  }

  // The preference sync over the same client and settings.
  prefs::PrefsApp prefs_app() {
    prefs::PrefsApp p;
    p.api = api;
    p.user_data = h.app.binding.paths;
    p.hooks = &h.settings_hooks;
    p.emit = h.app.hooks.emit;
    return p;
  }
};

}  // namespace voxkite::test
