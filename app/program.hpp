// The composition root: the platform facilities the program uses, what the
// subsystems share, and every subsystem's wiring (see app/wiring.hpp).
#pragma once

#include "app/wiring.hpp"
#include "platform/audio_device.hpp"
#include "platform/consent.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "platform/session_facilities.hpp"
#include "src/audio/audio.hpp"
#include "src/dictation/desktop_commands.hpp"
#include "src/account/auth.hpp"
#include "src/settings/config.hpp"
#include "src/sync/desktop_prefs.hpp"
#include "src/speech/stt_token.hpp"
#include "src/settings/user_data.hpp"
#include "src/speech/zerin_api.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace voxkite::app {

// The operating system's facilities, chosen once; tests hand in fakes.
struct Facilities {
  std::shared_ptr<const platform::Paths> paths;
  // Opens the sound system; called once, on first use (listing devices, capture),
  // so that start-up does not wait for it.
  std::function<std::shared_ptr<platform::AudioHost>()> open_audio_host;
  std::shared_ptr<platform::MicrophoneConsent> consent;
  std::shared_ptr<platform::SecretStore> secrets;  // null: the refresh-token file alone
  // The auth service the session is restored against (the build's values; empty:
  // not configured).
  std::string auth_url;
  std::string auth_anon_key;
  // The maker's API (empty: no keep-alive) and the realtime speech-to-text service.
  std::string api_origin;
  std::string realtime_stt_url;
};
Facilities system_facilities(std::shared_ptr<const platform::Paths> paths);

// The executable a user, the desktop and a relaunch start: the launcher "VoxKite"
// beside this program (VoxKite-main) when there is one, else this program; none when
// the system hides our path.
std::optional<std::filesystem::path> launcher_executable(const platform::Paths& paths);

// Shows a toast: message and display time in milliseconds.
using Toast = std::function<void(shell::App&, std::string message, std::uint32_t duration_ms)>;

// What more than one subsystem uses, built once before any of them.
struct Shared {
  explicit Shared(Facilities f);

  Facilities facilities;
  // The per-user folders follow the account bound here.
  UserDataState user_data;
  UserDataContext folders;
  // Where config.json may also be found (the program's working folder and file).
  ConfigSources config_sources;
  // The application handle, there from the first setup step on.
  std::atomic<shell::App*> app{nullptr};
  // The toast window's; empty until the overlay is built, so no toast is shown.
  Toast toast;
  // Whether a dictation preview is showing (set by dictation; none: never).
  std::function<bool()> preview_active;
  // This session's facilities and their report, chosen by dictation's setup (null
  // until then).
  std::atomic<std::shared_ptr<const platform::SessionFacilities>> session;
  // Runs a desktop command (set by dictation); any thread, returns at once.
  // The action of a dictation command from the desktop, or the sentence refusing it.
  std::function<std::expected<std::function<void()>, std::string>(desktop_commands::DesktopCommand)> desktop_command;
};

// The input devices the settings show.
using InputDevices = std::function<std::vector<InputDeviceEntry>()>;

struct AudioWiring {
  Wiring wiring;
  InputDevices input_devices;
  // The sound system, opened on the first call.
  std::function<std::shared_ptr<platform::AudioHost>()> host;
};
// `throttle`: the privacy page's (null: the process-wide one).
AudioWiring wire_audio(Shared& shared, audio::PrivacyPageThrottle* throttle = nullptr);

struct SettingsWiring {
  Wiring wiring;
  // The registered settings state (null until the setup registers it).
  std::function<ConfigState*()> live;
  // Lives as long as the commands; later subsystems fill their hooks while the
  // program is wired, before any command runs.
  SettingsHooks* hooks = nullptr;
};
SettingsWiring wire_settings(Shared& shared, InputDevices input_devices);

struct HistoryWiring {
  Wiring wiring;
  // Clears the pipeline fields of the bound account's history.json.
  std::function<void()> scrub_pipeline_fields;
};
HistoryWiring wire_history(Shared& shared);

struct AccountWiring {
  Wiring wiring;
  // The account module; later subsystems set its hooks while the program is wired.
  std::shared_ptr<AuthApp> auth;
};
AccountWiring wire_account(Shared& shared, const SettingsWiring& settings, const HistoryWiring& history);

// What the dictation subsystems use of the speech services.
struct SpeechServices {
  api::ApiApp api;
  prefs::PrefsApp prefs;
  stt::SttTokenApp tokens;
  std::atomic<stt::SttTokenSlot*> slot{nullptr};  // registered by the setup
};
struct SpeechWiring {
  Wiring wiring;
  std::shared_ptr<SpeechServices> services;
};
SpeechWiring wire_speech(Shared& shared, SettingsWiring& settings, AccountWiring& account);

// Dictation: the keys, the capsule, toast and preview windows, recording, the live
// and batch transcription, insertion and the polish of selected text.
Wiring wire_dictation(Shared& shared, const AudioWiring& audio, SettingsWiring& settings, const HistoryWiring& history,
                      const AccountWiring& account, const SpeechWiring& speech);

// The updater: its dialog commands, the tray's check and the periodic checks.
Wiring wire_updater(Shared& shared);

// The whole program.
struct Program {
  std::shared_ptr<Shared> shared;
  std::vector<Wiring> wirings;
  std::shared_ptr<SpeechServices> speech;

  // Every wiring's page commands, the command layer's own first.
  std::vector<commands::Command> commands() const;
};
Program build_program(Facilities facilities);

// The setup hook: the URL scheme, every step stage by stage, and the tray before the
// last stage. Main thread, once.
void setup(shell::App& app, const Program& program);

}  // namespace voxkite::app
