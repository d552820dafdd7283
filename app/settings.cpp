// Settings and modes: the live settings of the bound account and their commands.
#include "app/program.hpp"

namespace voxkite::app {
namespace {

using commands::Flag;
using commands::Outcome;
using commands::Record;
using commands::State;
using commands::Text;
using commands::define;
using commands::with;

// One instance is shared by the commands and setup steps below, which capture the same shared
// pointer, so it lives as long as one of them is kept.
struct SettingsModule {
  // Held by reference: the Shared passed in must outlive the commands and steps that capture this
  // module.
  Shared& shared;
  // Shortcut registration and the preference push belong to subsystems that are not
  // built yet: their hooks stay empty.
  SettingsHooks hooks;
  // Stays empty until the LoadSettings step has run; the SettingsState step tests it before use.
  std::optional<LoadedConfig> loaded;  // read at start, live once registered
  // Null until the SettingsState step stores it, so readers must check for null. It is atomic so
  // that a reader on another thread gets either null or the whole pointer.
  std::atomic<ConfigState*> live{nullptr};

  explicit SettingsModule(Shared& s) : shared(s) {}

  // Builds a new context for each call, so hooks filled in after the wiring, such as the
  // preference push set by wire_speech, are in place when a command runs. The context is a local:
  // a body must not keep a reference to it after returning.
  template <typename Body>
  Outcome with_context(ConfigState& config, Body body) {
    SettingsContext ctx{config, shared.folders, hooks};
    return body(ctx);
  }
};

}  // namespace

// Only assembles commands and steps; no settings are read here. Reading and registering wait for
// their setup stages, when the application handle exists.
SettingsWiring wire_settings(Shared& shared, InputDevices input_devices) {
  auto m = std::make_shared<SettingsModule>(shared);
  m->hooks.list_input_devices = std::move(input_devices);
  SettingsWiring out;
  // Gives other subsystems a way to look the state up at call time, since it does not exist yet
  // while they are being wired.
  out.live = [m] { return m->live.load(); };
  // A plain pointer into the module on the heap: moving the returned wiring leaves it valid, but
  // it dangles once the last command, step or live function holding the module is gone.
  out.hooks = &m->hooks;
  auto& c = out.wiring.commands;
  c.push_back(define("get_settings", with(State<ConfigState>{}), [m](ConfigState& config) -> Outcome {
    return m->with_context(config, [](SettingsContext& ctx) { return get_settings(ctx); });
  }));
  // The names listed here line up by position with the lambda's parameters below. Five texts stand
  // side by side, so swapping two in one list alone would still compile and would save one
  // shortcut as another.
  c.push_back(define("save_settings",
                     with(State<ConfigState>{}, Text{"hotkey"}, Text{"recordingMode"}, Text{"pushToTalkHotkey"},
                          Text{"cancelHotkey"}, Text{"polishHotkey"}, Flag{"copyInsteadOfPaste"}, Flag{"noiseRemoval"},
                          Flag{"dictationSounds"}, Text{"inputDevice"}),
                     [m](ConfigState& config, const std::string& hotkey, const std::string& recording_mode,
                         const std::string& push_to_talk, const std::string& cancel, const std::string& polish,
                         bool copy_instead_of_paste, bool noise_removal, bool dictation_sounds,
                         const std::string& input_device) -> Outcome {
                       // Fields are set by name, which keeps the neighbouring strings apart; C++
                       // requires the names in the order the struct declares them.
                       SaveSettingsArgs args{.hotkey = hotkey,
                                             .recording_mode = recording_mode,
                                             .push_to_talk_hotkey = push_to_talk,
                                             .cancel_hotkey = cancel,
                                             .polish_hotkey = polish,
                                             .copy_instead_of_paste = copy_instead_of_paste,
                                             .noise_removal = noise_removal,
                                             .dictation_sounds = dictation_sounds,
                                             .input_device = input_device};
                       // Capturing args by reference works because with_context runs the body
                       // before it returns.
                       return m->with_context(config, [&](SettingsContext& ctx) { return save_settings(ctx, args); });
                     }));
  c.push_back(define("get_api_keys", with(State<ConfigState>{}), [m](ConfigState& config) -> Outcome {
    return m->with_context(config, [](SettingsContext& ctx) { return get_api_keys(ctx); });
  }));
  // The keys are read (and must be strings) but never stored: the maker's service holds them.
  c.push_back(define("save_api_keys",
                     with(State<ConfigState>{}, Text{"anthropicApiKey"}, Text{"openaiApiKey"},
                          Text{"elevenlabsApiKey"}, Text{"groqApiKey"}, Text{"sonioxApiKey"}),
                     [m](ConfigState& config, const std::string&, const std::string&, const std::string&,
                         const std::string&, const std::string&) -> Outcome {
                       // Only the context is passed on; the five key parameters are unnamed, so
                       // their values end here.
                       return m->with_context(config, [](SettingsContext& ctx) { return save_api_keys(ctx); });
                     }));
  c.push_back(define("get_profiles", with(State<ConfigState>{}), [m](ConfigState& config) -> Outcome {
    return m->with_context(config, [](SettingsContext& ctx) { return get_profiles(ctx); });
  }));
  // The lambda receives a finished Profile: read_profile_record is handed to the parameter, so the
  // page's record is turned into the struct before the body runs.
  c.push_back(define("save_profile",
                     with(State<ConfigState>{}, Record<Profile>{"profile", "struct Profile", read_profile_record}),
                     [m](ConfigState& config, const Profile& profile) -> Outcome {
                       return m->with_context(config, [&](SettingsContext& ctx) { return save_profile(ctx, profile); });
                     }));
  c.push_back(define("delete_profile", with(State<ConfigState>{}, Text{"id"}),
                     [m](ConfigState& config, const std::string& id) -> Outcome {
                       return m->with_context(config, [&](SettingsContext& ctx) { return delete_profile(ctx, id); });
                     }));
  c.push_back(define("set_active_profile", with(State<ConfigState>{}, Text{"id"}),
                     [m](ConfigState& config, const std::string& id) -> Outcome {
                       return m->with_context(config,
                                              [&](SettingsContext& ctx) { return set_active_profile(ctx, id); });
                     }));
  c.push_back(define("get_input_device_label", with(State<ConfigState>{}), [m](ConfigState& config) -> Outcome {
    return m->with_context(config, [](SettingsContext& ctx) { return get_input_device_label(ctx); });
  }));

  // Read once the account is restored, so that the bound account's file is the one read.
  out.wiring.steps.push_back({Stage::LoadSettings, [m](shell::App&) {
                                // Kept in the module rather than registered at once: the Windows,
                                // Consent and WorkerStates stages run in between, and during them
                                // the live pointer is still null.
                                m->loaded = load_config(m->shared.folders, m->shared.config_sources);
                              }});
  // Runs before the Dictation stage, so that dictation's steps can already find the live settings.
  out.wiring.steps.push_back({Stage::SettingsState, [m](shell::App& app) {
                                // With nothing loaded, no state is registered here and the live
                                // pointer stays null.
                                if (!m->loaded) return;
                                app.emplace<ConfigState>(m->loaded->config, m->loaded->save_path);
                                // The pointer is taken from the application after the state is
                                // registered, so readers see the registered object and never one
                                // that is still being built.
                                m->live.store(app.try_state<ConfigState>());
                              }});
  return out;
}

}  // namespace voxkite::app
