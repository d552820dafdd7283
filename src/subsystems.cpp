// The composition root, linked into the program only: what this build has — the
// setup steps, actions and page commands of every subsystem that exists so far. A subsystem that is not built leaves its steps empty (skipped)
// and its commands absent (the page is answered "Command {} not found").
#include "platform/audio_device.hpp"
#include "platform/consent.hpp"
#include "platform/secret_store.hpp"
#include "src/auth.hpp"
#include "src/audio.hpp"
#include "src/config.hpp"
#include "src/crash_reporting.hpp"
#include "src/history.hpp"
#include "src/lib.hpp"
#include "src/user_data.hpp"

#include "build_config.hpp"

#include <memory>
#include <mutex>

namespace voxkite {
namespace {

using commands::Args;
using commands::Command;
using commands::Outcome;
using commands::app_param;
using commands::flag_param;
using commands::record_param;
using commands::state_param;
using commands::text_param;

// The sound system is opened on first use (listing devices, capture), not at start.
std::shared_ptr<platform::AudioHost> audio_host() {
  // The first callers may arrive from several threads at once: call_once lets one of them open the
  // sound system while the others wait for it, and later calls just return the same shared host.
  // Should the opening throw, the flag stays unset and the next call tries again.
  static std::once_flag once;
  static std::shared_ptr<platform::AudioHost> host;
  std::call_once(once, [] { host = platform::system_audio_host(); });
  return host;
}

// The language makes the first call initialise the static exactly once, even with several threads.
// Both microphone steps in built_subsystems go through here, so the check and the opening of the
// privacy settings work on one object.
std::shared_ptr<platform::MicrophoneConsent> consent_store() {
  static const std::shared_ptr<platform::MicrophoneConsent> consent = platform::system_microphone_consent();
  return consent;
}

// The per-user folders follow the account bound in the registered user-data state.
UserDataContext user_data_context(shell::App& app) {
  // The folder is asked for only when the function inside the context is called, but the user-data
  // state is looked up right here. A context built before that state is registered will not notice
  // it later. The function holds the app by reference, so a context must not outlive the app.
  return UserDataContext{[&app] { return app.app_data_dir(); }, app.try_state<UserDataState>()};
}

// Copies the audio module's device records into the settings module's own entry type, so that the
// settings code can list devices through a hook. Calling it opens the sound system if nothing has
// done so yet.
std::vector<InputDeviceEntry> input_devices() {
  std::vector<InputDeviceEntry> out;
  for (auto& d : audio::list_audio_input_devices(*audio_host())) out.push_back({d.id, d.name, d.is_default});
  return out;
}

// What the settings commands use of their neighbours. Shortcut registration and the
// preference push belong to subsystems that are not built yet: their hooks stay empty.
const SettingsHooks& settings_hooks() {
  // Only the device listing is named here; members left out of a designated initializer keep their
  // defaults. The object is static because callers keep its address: register_auth stores a
  // pointer to it for as long as the service lives.
  static const SettingsHooks hooks{.list_input_devices = input_devices};
  return hooks;
}

// Runs a settings operation on a context tied to the account's folders and returns its outcome
// unchanged. The context and the user data behind it are locals, so a body must be done with them
// when it returns. The commands that use it list app_param(), since it needs the app; the reading
// commands build their own context with an empty UserDataContext instead.
template <typename Body>
Outcome with_settings(const Args& a, Body body) {
  auto user_data = user_data_context(a.app());
  SettingsContext ctx{a.state<ConfigState>(), user_data, settings_hooks()};
  return body(ctx);
}

// The parameter names are the page's camelCase names and form one contract with the body: the
// string given to a.text, a.flag or a.record has to match an entry in the same command's params.
std::vector<Command> settings_commands() {
  std::vector<Command> c;
  c.push_back({.name = "get_settings",
               .params = {state_param<ConfigState>()},
               .body = [](const Args& a) -> Outcome {
                 // A read needs no folder, so the user data stays empty and the command can do
                 // without app_param(). The same holds for get_profiles and
                 // get_input_device_label.
                 UserDataContext none;
                 SettingsContext ctx{a.state<ConfigState>(), none, settings_hooks()};
                 return get_settings(ctx);
               }});
  c.push_back({.name = "save_settings",
               .params = {app_param(), state_param<ConfigState>(), text_param("hotkey"), text_param("recordingMode"),
                          text_param("pushToTalkHotkey"), text_param("cancelHotkey"), text_param("polishHotkey"),
                          flag_param("copyInsteadOfPaste"), flag_param("noiseRemoval"), flag_param("dictationSounds"),
                          text_param("inputDevice")},
               .body = [](const Args& a) -> Outcome {
                 // Maps the page's names to the settings fields, for example "recordingMode" to
                 // recording_mode. The designators have to follow the order in which
                 // SaveSettingsArgs declares its members, or this does not compile.
                 SaveSettingsArgs args{.hotkey = a.text("hotkey"),
                                       .recording_mode = a.text("recordingMode"),
                                       .push_to_talk_hotkey = a.text("pushToTalkHotkey"),
                                       .cancel_hotkey = a.text("cancelHotkey"),
                                       .polish_hotkey = a.text("polishHotkey"),
                                       .copy_instead_of_paste = a.flag("copyInsteadOfPaste"),
                                       .noise_removal = a.flag("noiseRemoval"),
                                       .dictation_sounds = a.flag("dictationSounds"),
                                       .input_device = a.text("inputDevice")};
                 // Capturing args by reference is enough, because with_settings calls the body
                 // before it returns.
                 return with_settings(a, [&](SettingsContext& ctx) { return save_settings(ctx, args); });
               }});
  c.push_back(commands::get_api_keys_command<ConfigState>());
  c.push_back({.name = "save_api_keys",
               .params = {app_param(), state_param<ConfigState>(), text_param("anthropicApiKey"),
                          text_param("openaiApiKey"), text_param("elevenlabsApiKey"), text_param("groqApiKey"),
                          text_param("sonioxApiKey")},
               .body = [](const Args& a) -> Outcome {
                 return with_settings(a, [](SettingsContext& ctx) { return save_api_keys(ctx); });
               }});
  c.push_back({.name = "get_profiles",
               .params = {state_param<ConfigState>()},
               .body = [](const Args& a) -> Outcome {
                 UserDataContext none;
                 SettingsContext ctx{a.state<ConfigState>(), none, settings_hooks()};
                 return get_profiles(ctx);
               }});
  c.push_back({.name = "save_profile",
               .params = {app_param(), state_param<ConfigState>(),
                          record_param("profile", "struct Profile",
                                       [](const json::Node& node) -> std::expected<std::any, std::string> {
                                         // The reader turns the raw node into a Profile before the
                                         // body runs and passes on the deserializer's message when
                                         // that fails. The std::any has to hold exactly a Profile,
                                         // the type the body asks for with a.record<Profile>.
                                         auto p = Profile::deserialize(json::to_json(node));
                                         if (!p) return std::unexpected(p.error());
                                         return std::any(std::move(*p));
                                       })},
               .body = [](const Args& a) -> Outcome {
                 // The arguments are const, so the body takes a Profile of its own, which the
                 // lambda can then move into save_profile. That move also means the lambda may run
                 // only once, as it does in with_settings.
                 Profile profile = a.record<Profile>("profile");
                 return with_settings(a, [&](SettingsContext& ctx) { return save_profile(ctx, std::move(profile)); });
               }});
  c.push_back({.name = "delete_profile",
               .params = {app_param(), state_param<ConfigState>(), text_param("id")},
               .body = [](const Args& a) -> Outcome {
                 return with_settings(a, [&](SettingsContext& ctx) { return delete_profile(ctx, a.text("id")); });
               }});
  c.push_back({.name = "set_active_profile",
               .params = {app_param(), state_param<ConfigState>(), text_param("id")},
               .body = [](const Args& a) -> Outcome {
                 return with_settings(a, [&](SettingsContext& ctx) { return set_active_profile(ctx, a.text("id")); });
               }});
  c.push_back({.name = "get_input_device_label",
               .params = {state_param<ConfigState>()},
               .body = [](const Args& a) -> Outcome {
                 UserDataContext none;
                 SettingsContext ctx{a.state<ConfigState>(), none, settings_hooks()};
                 return get_input_device_label(ctx);
               }});
  c.push_back({.name = "list_audio_input_devices",
               .params = {},
               .body = [](const Args&) -> Outcome {
                 // Answers straight from the audio module, without the settings hook or any
                 // registered state, and so declares no parameters.
                 return audio::to_json(audio::list_audio_input_devices(*audio_host()));
               }});
  return c;
}

// Gives the history module a function instead of a finished path. Each call builds a new user-data
// context, so after a change of account the next history operation works out its path for the
// account bound at that moment. The app is held by reference and must outlive the function.
history::HistoryPath history_path(shell::App& app) {
  return [&app]() { return user_history_path(user_data_context(app)); };
}

// The commands pair the shared HistoryState with a new path function on every call, so no path is
// kept from one request to the next.
std::vector<Command> history_commands() {
  std::vector<Command> c;
  c.push_back({.name = "history_list",
               .params = {app_param(), state_param<history::HistoryState>()},
               .body = [](const Args& a) -> Outcome {
                 return history::history_list(a.state<history::HistoryState>(), history_path(a.app()));
               }});
  c.push_back({.name = "history_delete",
               .params = {app_param(), state_param<history::HistoryState>(), text_param("id")},
               .body = [](const Args& a) -> Outcome {
                 return history::history_delete(a.state<history::HistoryState>(), history_path(a.app()), a.text("id"));
               }});
  c.push_back({.name = "history_clear",
               .params = {app_param(), state_param<history::HistoryState>()},
               .body = [](const Args& a) -> Outcome {
                 return history::history_clear(a.state<history::HistoryState>(), history_path(a.app()));
               }});
  return c;
}


// The account module's view of the program, registered beside `AuthState` so that
// every command and background task finds the same one.
struct AuthService {
  // Declared before auth on purpose: members are destroyed in reverse order, so the store is still
  // there while auth, which keeps a plain pointer to it, goes away.
  std::unique_ptr<platform::SecretStore> secrets;
  AuthApp auth;
};

// Registers the account state and then the service that points to it. The order matters: AuthState
// must be in place before it is looked up, and the user-data state must already be registered,
// because user_data_context looks for it at once. The config and history states are looked up only
// when their functions are called, so they may be registered later.
void register_auth(shell::App& app) {
  app.emplace<AuthState>();
  auto service = std::make_shared<AuthService>();
  service->secrets = platform::system_secret_store();
  AuthApp& a = service->auth;
  a.state = app.try_state<AuthState>();
  a.binding.paths = user_data_context(app);
  // A lookup at call time, because ConfigState is put in place by a step of its own, after the
  // settings have been loaded.
  a.binding.config_state = [&app] { return app.try_state<ConfigState>(); };
  a.binding.hooks = &settings_hooks();
  // Stays valid because the same AuthService owns the store, and moving the shared pointer below
  // does not move the service itself.
  a.secrets = service->secrets.get();
  a.api_origin = std::string(build::kApiOrigin);
  a.site_url = std::string(build::kSiteUrl);
  // The result of emit is dropped, so the account code never learns whether an event could be
  // delivered.
  a.hooks.emit = [&app](std::string_view event, const json::ordered_json& payload) { (void)app.emit(event, payload); };
  // Both the history state and the path are worked out when the scrub runs, so it acts on the
  // history of the account bound at that time.
  a.hooks.scrub_history_pipeline_fields = [&app] {
    history::scrub_history_pipeline_fields(app.try_state<history::HistoryState>(), history_path(app));
  };
  // The app files the service under the type it is given, here std::shared_ptr<AuthService>.
  // auth_of has to ask for that same type.
  app.manage(std::move(service));
}

// Gives a reference into the managed service, not a copy, so every caller shares its hooks and
// secret store. It can be used only after register_auth has run.
const AuthApp& auth_of(shell::App& app) { return app.state<std::shared_ptr<AuthService>>()->auth; }

// Bridges the account calls to the command layer: an error text passes through as it is, and a
// value is answered in its serialized form. T needs a serialize() whose result converts to an
// Outcome.
template <typename T>
Outcome serialized(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return r->serialize();
}

// Commands marked Runs::Worker are run on a worker; the rest leave that field at its default. The
// bodies reach the account code through auth_of, so they share the one AuthService.
std::vector<Command> auth_commands() {
  using commands::Runs;
  std::vector<Command> c;
  c.push_back({.name = "auth_try_restore",
               .params = {app_param()},
               .body = [](const Args& a) -> Outcome { return serialized(auth_try_restore(auth_of(a.app()))); },
               .runs = Runs::Worker});
  c.push_back({.name = "auth_get_session",
               .params = {app_param(), state_param<AuthState>()},
               .body = [](const Args& a) -> Outcome { return auth_get_session(auth_of(a.app())).serialize(); }});
  c.push_back({.name = "auth_get_config",
               .params = {state_param<AuthState>()},
               .body = [](const Args& a) -> Outcome { return auth_get_config(auth_of(a.app())); }});
  c.push_back({.name = "auth_sign_in_password",
               .params = {app_param(), text_param("email"), text_param("password")},
               .body = [](const Args& a) -> Outcome {
                 // The optional separates two cases: empty means the callback was never called,
                 // while a held error means the sign-in itself failed. As the job is run in place,
                 // a callback made within it has filled the result before the next statement reads
                 // it.
                 std::optional<std::expected<SessionInfo, std::string>> result;
                 // The call already runs on a worker of its own: the blocking part runs right here.
                 auth_sign_in_password(
                     auth_of(a.app()), a.text("email"), a.text("password"), [](std::function<void()> job) { job(); },
                     [&](std::expected<SessionInfo, std::string> r) { result = std::move(r); });
                 // The same sentence as in the interrupted field below, so the page shows one text
                 // whichever way the sign-in was cut short.
                 if (!result) return std::unexpected(std::string("Sign-in was interrupted. Try again."));
                 return serialized(std::move(*result));
               },
               .runs = Runs::Worker,
               .interrupted = "Sign-in was interrupted. Try again."});
  c.push_back({.name = "auth_set_session",
               .params = {app_param(), state_param<AuthState>(), text_param("accessToken"), text_param("refreshToken")},
               .body = [](const Args& a) -> Outcome {
                 return serialized(auth_set_session(auth_of(a.app()), a.text("accessToken"), a.text("refreshToken")));
               },
               .runs = Runs::Worker});
  c.push_back({.name = "auth_logout",
               .params = {app_param(), state_param<AuthState>()},
               .body = [](const Args& a) -> Outcome {
                 // Success carries no data and is answered with null; only a failure has a text.
                 auto r = auth_logout(auth_of(a.app()));
                 if (!r) return std::unexpected(r.error());
                 return nullptr;
               }});
  c.push_back({.name = "auth_start_google_loopback",
               .params = {state_param<AuthState>()},
               .body = [](const Args& a) -> Outcome { return serialized(auth_start_google_loopback(auth_of(a.app()))); }});
  c.push_back({.name = "auth_wait_google_loopback",
               .params = {state_param<AuthState>()},
               .body = [](const Args& a) -> Outcome {
                 // The value is answered directly, without serialized(), because it converts to an
                 // Outcome as it stands.
                 auto r = auth_wait_google_loopback(auth_of(a.app()));
                 if (!r) return std::unexpected(r.error());
                 return *r;
               },
               .runs = Runs::Worker});
  c.push_back({.name = "auth_cancel_google_loopback",
               .params = {state_param<AuthState>()},
               .body = [](const Args& a) -> Outcome {
                 auth_cancel_google_loopback(auth_of(a.app()));
                 return nullptr;
               }});
  c.push_back({.name = "auth_exchange_handoff",
               .params = {app_param(), state_param<AuthState>(), text_param("code")},
               .body = [](const Args& a) -> Outcome {
                 return serialized(auth_exchange_handoff(auth_of(a.app()), a.text("code")));
               },
               .runs = Runs::Worker});
  c.push_back({.name = "auth_web_handoff",
               .params = {app_param()},
               .body = [](const Args& a) -> Outcome { return serialized(auth_web_handoff(auth_of(a.app()))); },
               .runs = Runs::Worker});
  c.push_back({.name = "auth_session_status",
               .params = {app_param(), state_param<AuthState>()},
               .body = [](const Args& a) -> Outcome { return auth_session_status(auth_of(a.app())).serialize(); }});
  return c;
}
}  // namespace

// Only fills in the record; no step runs here. Each step receives the app when it is called, so
// the order of these assignments says nothing about the order of execution. What the steps do need
// is this: user data before auth, auth registration before init_auth, and load_config before
// register_config_state.
Subsystems built_subsystems() {
  Subsystems s;
  s.init_crash_reporting = [] { crash_reporting::init_crash_reporting(); };

  s.register_user_data_state = [](shell::App& app) { app.emplace<UserDataState>(); };
  s.register_auth_state = register_auth;
  s.register_history_state = [](shell::App& app) { app.emplace<history::HistoryState>(); };
  s.init_auth = [](shell::App& app, std::string_view url, std::string_view key) { init_auth(auth_of(app), url, key); };
  // The loaded settings travel to register_config_state inside a std::any, so that whoever runs
  // the steps can pass them on without knowing their type.
  s.load_config = [](shell::App& app) -> std::any { return load_config(user_data_context(app)); };
  s.register_config_state = [](shell::App& app, const std::any& loaded) {
    // Casting to a const reference reads the loaded value in place, without a copy. Anything but a
    // LoadedConfig in the std::any throws std::bad_any_cast.
    const auto& l = std::any_cast<const LoadedConfig&>(loaded);
    app.emplace<ConfigState>(l.config, l.save_path);
  };
  s.microphone_access_allowed = [] { return audio::microphone_access_allowed(*consent_store()); };
  s.open_microphone_privacy_settings = [] { return audio::open_microphone_privacy_settings(*consent_store()); };

  // Each list is a temporary that lives until its loop ends, so its commands can be moved out
  // instead of copied. The command layer's own commands come first in the result.
  for (auto& c : commands::command_layer_commands()) s.commands.push_back(std::move(c));
  for (auto& c : settings_commands()) s.commands.push_back(std::move(c));
  for (auto& c : history_commands()) s.commands.push_back(std::move(c));
  for (auto& c : auth_commands()) s.commands.push_back(std::move(c));
  return s;
}

void run() { run(built_subsystems()); }

}  // namespace voxkite
