// The updater: update-prefs.json, the update dialog and its commands, the tray's
// "Check for updates", and the silent checks that start after the tray.
#include "app/program.hpp"

#include "platform/folder_swap.hpp"
#include "src/updater/updater.hpp"

#include "base/log.hpp"

#include "build_config.hpp"

#include <charconv>
#include <cstdlib>

namespace voxkite::app {
namespace {

using commands::Flag;
using commands::Outcome;
using commands::define;
using commands::with;

// The release endpoints and public key the application context names, and the
// installation as it was when the program started.
updater::CheckerConfig checker_config(shell::App& app, const updater::InstallPlace& place) {
  updater::CheckerConfig config;
  const auto& plugins = app.context().plugins;
  if (auto it = plugins.find("updater"); it != plugins.end() && it->is_object()) {
    if (auto e = it->find("endpoints"); e != it->end() && e->is_array())
      for (const auto& url : *e)
        if (url.is_string()) config.endpoints.push_back(url.get<std::string>());
    if (auto k = it->find("pubkey"); k != it->end() && k->is_string()) config.public_key = k->get<std::string>();
  }
  config.place = place;
  config.exchange = platform::exchange_folders;
  return config;
}

// The folder holding the executable, read once: after an update swaps the folder,
// the running process's own path names the old, moved copy.
updater::InstallPlace install_place(const Shared& shared) {
  updater::InstallPlace place;
  // The launcher is the package's entry point, as it is the desktop's.
  if (auto exe = launcher_executable(*shared.facilities.paths)) {
    place.dir = exe->parent_path();
    place.executable_name = exe->filename().string();
  }
  return place;
}

// Starts the installed release; when it cannot start, the watcher goes back to the
// installation this process runs from. Without an installation waiting for its first
// start, the shell's plain restart follows.
void relaunch_installed(shell::App& app, const updater::InstallPlace& place) {
  std::error_code ec;
  if (place.dir.empty() || !std::filesystem::exists(place.trial_marker(), ec)) return;
  auto watching = platform::start_relaunch_watch({.dir = place.dir,
                                                  .executable = place.dir / place.executable_name,
                                                  .previous = place.previous(),
                                                  .trial_marker = place.trial_marker()});
  if (!watching) {
    log::err("[zerin] relaunch watcher failed to start: {}", watching.error());
    return;
  }
  app.exit(0);
}

// The wait before the first silent check: 20 s, or in a test build what the test run
// asks for (a user's click on "Check for updates" while a silent check runs is
// dropped, so a test that clicks puts the silent check out of its way).
std::chrono::milliseconds first_check_delay() {
  const std::chrono::milliseconds usual = std::chrono::seconds(20);
  if (build::kFirstUpdateCheckDelayVariable.empty()) return usual;
  const char* text = std::getenv(std::string(build::kFirstUpdateCheckDelayVariable).c_str());
  std::string_view v = text ? text : "";
  std::uint32_t seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc() || end != v.data() + v.size() || seconds < 1 || seconds > 86'400) return usual;
  log::err("[voxkite] test build: the first silent update check comes after {} s", seconds);
  return std::chrono::seconds(seconds);
}

}  // namespace

Wiring wire_updater(Shared& shared) {
  // Built by the setup, once the application handle exists; the commands see none
  // before that and answer as if no dialog were shown.
  auto holder = std::make_shared<std::shared_ptr<updater::Updater>>();
  Wiring w;
  w.steps.push_back({Stage::AfterTray, [holder, &shared](shell::App& app) {
                       const updater::InstallPlace place = install_place(shared);
                       // This start of an updated installation is its first: the one
                       // before it is no longer needed to go back to.
                       if (!place.dir.empty()) updater::confirm_started_installation(place, build::kVersion);
                       *holder = updater::Updater::create(
                           app, {.running_version = std::string(build::kVersion),
                                 .make_checker = [&app, place]() { return updater::make_update_checker(checker_config(app, place)); },
                                 .app_data_dir = [&shared] { return app_data_dir(shared.folders); },
                                 .preview_is_active = [&shared] { return shared.preview_active && shared.preview_active(); },
                                 .first_check_delay = first_check_delay(),
                                 .relaunch = [&app, place] { relaunch_installed(app, place); }});
                       (*holder)->spawn_update_check_thread();
                     }});
  w.tray.check_for_updates = [holder](shell::App&) {
    if (*holder) (*holder)->check_for_updates(false);
  };
  auto with_updater = [holder](auto body) {
    return [holder, body]() -> Outcome {
      if (*holder) body(**holder);
      return nullptr;
    };
  };
  w.commands.push_back(define("update_dialog_state", with(), [holder]() -> Outcome {
    if (!*holder) return nullptr;
    auto state = (*holder)->dialog_state();
    return state ? Outcome(state->to_json()) : Outcome(nullptr);
  }));
  w.commands.push_back(define("update_install", with(), with_updater([](updater::Updater& u) { u.update_install(); })));
  w.commands.push_back(
      define("update_remind_later", with(), with_updater([](updater::Updater& u) { u.update_remind_later(); })));
  w.commands.push_back(
      define("update_skip_version", with(), with_updater([](updater::Updater& u) { u.update_skip_version(); })));
  w.commands.push_back(define("update_set_auto_install", with(Flag{"enabled"}), [holder](bool enabled) -> Outcome {
    if (*holder) (*holder)->update_set_auto_install(enabled);
    return nullptr;
  }));
  w.commands.push_back(
      define("update_dialog_close", with(), with_updater([](updater::Updater& u) { u.close_update_dialog(); })));
  w.commands.push_back(define("update_relaunch", with(), with_updater([](updater::Updater& u) { u.update_relaunch(); })));
  return w;
}

}  // namespace voxkite::app
