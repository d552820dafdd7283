// The updater: update-prefs.json, the update dialog and its commands, the tray's
// "Check for updates", and the silent checks that start after the tray.
#include "app/program.hpp"

#include "platform/folder_swap.hpp"
#include "src/updater/updater.hpp"

#include "build_config.hpp"

namespace voxkite::app {
namespace {

using commands::Flag;
using commands::Outcome;
using commands::define;
using commands::with;

// The release endpoints and public key the application context names.
updater::CheckerConfig checker_config(shell::App& app, const Shared& shared) {
  updater::CheckerConfig config;
  const auto& plugins = app.context().plugins;
  if (auto it = plugins.find("updater"); it != plugins.end() && it->is_object()) {
    if (auto e = it->find("endpoints"); e != it->end() && e->is_array())
      for (const auto& url : *e)
        if (url.is_string()) config.endpoints.push_back(url.get<std::string>());
    if (auto k = it->find("pubkey"); k != it->end() && k->is_string()) config.public_key = k->get<std::string>();
  }
  // The program is installed as a folder holding its executable; an update replaces
  // that folder whole.
  if (auto exe = shared.facilities.paths->executable()) {
    config.install_dir = exe->parent_path();
    config.executable_name = exe->filename().string();
  }
  config.exchange = platform::exchange_folders;
  return config;
}

}  // namespace

Wiring wire_updater(Shared& shared) {
  // Built by the setup, once the application handle exists; the commands see none
  // before that and answer as if no dialog were shown.
  auto holder = std::make_shared<std::shared_ptr<updater::Updater>>();
  Wiring w;
  w.steps.push_back({Stage::AfterTray, [holder, &shared](shell::App& app) {
                       *holder = updater::Updater::create(
                           app, {.running_version = std::string(build::kVersion),
                                 .make_checker = [&app, &shared]() { return updater::make_update_checker(checker_config(app, shared)); },
                                 .app_data_dir = [&shared] { return app_data_dir(shared.folders); },
                                 .preview_is_active = [&shared] { return shared.preview_active && shared.preview_active(); }});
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
