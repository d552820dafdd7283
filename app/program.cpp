/*
 * Assembles the program as a value: the platform facilities go into one heap-held Shared, each
 * wire function receives that object by reference, and the resulting wirings are gathered into a
 * Program. Nothing here runs a setup step; the steps and commands are only collected for the
 * caller. Wired closures may keep references into Shared, so the Program's shared pointer must
 * outlive them.
 */
#include "app/program.hpp"

#include "build_config.hpp"

namespace voxkite::app {

Facilities system_facilities(std::shared_ptr<const platform::Paths> paths) {
  return Facilities{.paths = std::move(paths),
                    .open_audio_host = platform::system_audio_host,
                    .consent = platform::system_microphone_consent(),
                    .secrets = platform::system_secret_store(),
                    .auth_url = std::string(build::kSupabaseUrl),
                    .auth_anon_key = std::string(build::kSupabaseAnonKey),
                    .api_origin = std::string(build::kApiOrigin),
                    .realtime_stt_url = std::string(build::kRealtimeSttUrl)};
}

std::optional<std::filesystem::path> launcher_executable(const platform::Paths& paths) {
  auto exe = paths.executable();
  if (!exe) return std::nullopt;
  // With the error code, a failed lookup counts as no launcher instead of throwing, so the result
  // falls back to this program.
  std::error_code ec;
  auto launcher = exe->parent_path() / "VoxKite";
  return std::filesystem::exists(launcher, ec) ? launcher : *exe;
}

Shared::Shared(Facilities f) : facilities(std::move(f)) {
  // The closures copy this pointer and so keep the paths alive themselves; folders, however,
  // points at this object's own user_data, so a Shared must stay at its address.
  auto paths = facilities.paths;
  folders = UserDataContext{[paths] { return platform::app_data_folder(*paths, kAppIdentifier); }, &user_data};
  config_sources.working_dir = [paths] { return paths->working_dir(); };
  config_sources.executable_path = [paths] { return paths->executable(); };
}

std::vector<commands::Command> Program::commands() const {
  std::vector<commands::Command> all = commands::command_layer_commands();
  // Commands are copied in list order, without a check for duplicate names.
  for (const auto& w : wirings)
    for (const auto& c : w.commands) all.push_back(c);
  return all;
}

Program build_program(Facilities facilities) {
  Program p;
  p.shared = std::make_shared<Shared>(std::move(facilities));
  Shared& shared = *p.shared;
  // Each subsystem is wired after those it uses.
  auto audio = wire_audio(shared);
  auto settings = wire_settings(shared, audio.input_devices);
  auto history = wire_history(shared);
  auto account = wire_account(shared, settings, history);
  auto speech = wire_speech(shared, settings, account);
  auto dictation = wire_dictation(shared, audio, settings, history, account, speech);
  // The order of the list is the order of the steps within a stage.
  p.wirings.push_back(std::move(account.wiring));
  // Moving starts only after the last wire call that reads these results.
  p.wirings.push_back(std::move(history.wiring));
  p.wirings.push_back(std::move(settings.wiring));
  p.wirings.push_back(std::move(audio.wiring));
  p.wirings.push_back(std::move(speech.wiring));
  p.wirings.push_back(std::move(dictation));
  p.wirings.push_back(wire_updater(shared));
  p.speech = speech.services;
  return p;
}

}  // namespace voxkite::app
