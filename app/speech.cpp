// The speech and text services: the client of the maker's API, the preference sync
// with the account, the mode catalog, the speech-to-text token slot and the API's
// keep-alive.
#include "app/program.hpp"

#include "src/sync/desktop_prefs.hpp"
#include "src/speech/stt_token.hpp"
#include "src/speech/zerin_api.hpp"

#include "build_config.hpp"

namespace voxkite::app {
namespace {

using commands::Outcome;
using commands::Runs;
using commands::define;
using commands::with;

}  // namespace

SpeechWiring wire_speech(Shared& shared, SettingsWiring& settings, AccountWiring& account) {
  auto services = std::make_shared<SpeechServices>();
  SpeechServices* s = services.get();  // lives as long as the program's wirings

  s->api.origin = shared.facilities.api_origin;
  s->api.account = api::account_of(*account.auth);
  s->api.config_state = settings.live;
  s->prefs.api = s->api;
  s->prefs.user_data = shared.folders;
  s->prefs.hooks = settings.hooks;
  s->prefs.emit = [&shared](std::string_view event, const json::ordered_json& payload) {
    if (shell::App* app = shared.app.load()) (void)app->emit(event, payload);
  };
  s->tokens.api = s->api;
  s->tokens.slot = [s] { return s->slot.load(); };

  // Every saved settings or mode change is pushed; every new or restored session pulls.
  settings.hooks->schedule_prefs_push = [s] { prefs::schedule_prefs_push(s->prefs); };
  account.auth->hooks.sync_desktop_prefs = [s] { prefs::sync_desktop_prefs(s->prefs); };

  SpeechWiring out;
  out.services = services;
  Wiring& w = out.wiring;
  w.steps.push_back({Stage::WorkerStates, [s](shell::App& app) {
                       app.emplace<stt::SttTokenSlot>();
                       s->slot = app.try_state<stt::SttTokenSlot>();
                     }});
  w.steps.push_back({Stage::Background, [&shared](shell::App&) {
                       if (shared.facilities.api_origin.empty()) return;
                       api::spawn_api_keepalive({.origin = shared.facilities.api_origin,
                                                 .realtime_host = api::url_host(shared.facilities.realtime_stt_url)});
                     }});
  w.commands.push_back(define(
      "fetch_mode_catalog", with(), [services]() -> Outcome { return prefs::fetch_mode_catalog(services->prefs); },
      Runs::Worker));
  return out;
}

}  // namespace voxkite::app
