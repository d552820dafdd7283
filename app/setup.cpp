#include "app/program.hpp"

#include "base/log.hpp"

namespace voxkite::app {

void setup(shell::App& app, const Program& program) {
  program.shared->app.store(&app);
  if (auto r = app.register_url_schemes(); !r) log::err("[voxkite] deep-link register_all: {}", r.error());
  TrayActions tray;
  for (const auto& w : program.wirings) {
    if (w.tray.toggle_recording) tray.toggle_recording = w.tray.toggle_recording;
    if (w.tray.check_for_updates) tray.check_for_updates = w.tray.check_for_updates;
  }
  for (Stage stage : kStages) {
    // The tray shows the settings window; what needs the tray comes after it.
    if (stage == Stage::AfterTray)
      if (auto r = create_tray(app, tray); !r) log::err("[zerin] tray init failed: {}", r.error());
    // Background work waits for the first window on screen: threads that start
    // network clients and load their libraries would compete with it for the
    // processor and the loader.
    const bool later = stage == Stage::Background || stage == Stage::AfterTray;
    for (const auto& w : program.wirings)
      for (const auto& step : w.steps) {
        if (step.stage != stage || !step.run) continue;
        if (later)
          app.after_first_window([&app, run = step.run] { run(app); });
        else
          step.run(app);
      }
  }
}

}  // namespace voxkite::app
