// How a subsystem joins the program.
//
// Each subsystem has one wiring file here, app/<subsystem>.cpp, with one function
// (declared in app/program.hpp) that builds the subsystem's dependencies once and
// returns a `Wiring`: its page commands, its setup steps and the tray actions it
// answers. `build_program` (app/program.cpp) calls the functions in order; the
// setup (app/setup.cpp) runs the steps stage by stage.
//
// The modules a wiring file builds live in the subsystem's own folder of the core:
// app/dictation.cpp wires src/dictation/, app/updater.cpp wires src/updater/, and so
// on; app/speech.cpp also wires the preference sync (src/sync/) that rides on the
// maker's API, and app/setup.cpp builds the program's own windows and tray (src/program/).
// scripts/check-includes --graph prints how the subsystems use each other.
//
// Adding a subsystem (speech, dictation, updater, ...) is one new file:
//   Wiring wire_speech(Shared& shared, ...) {
//     auto module = std::make_shared<SpeechModule>(...);     // built once
//     Wiring w;
//     w.commands.push_back({.name = "...", .params = {...},
//                           .body = [module](const commands::Args& a) -> commands::Outcome { ... }});
//     w.steps.push_back({Stage::Background, [module](shell::App& app) { module->start(app); }});
//     return w;
//   }
// plus its declaration in app/program.hpp, one line in `build_program`, and its
// modules in a new folder src/<subsystem>/.
#pragma once

#include "shell/shell.hpp"
#include "src/program/commands.hpp"
#include "src/program/tray_and_windows.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace voxkite::app {

// When a setup step runs. The stages run in this order; within a stage, steps run in
// the order the subsystems are wired.
enum class Stage : std::uint8_t {
  States,         // the states the page's commands read, registered before anything runs
  Restore,        // the saved session, with the build's auth service values
  LoadSettings,   // the bound account's settings read from disk
  Windows,        // windows created ahead of their first use
  Consent,        // permissions checked at start (the microphone)
  WorkerStates,   // what the push-to-talk worker looks up, there before it starts
  SettingsState,  // the loaded settings become the live ones
  Dictation,      // dictation's windows, shortcuts and push-to-talk
  Background,     // keep-alive and other background work, once the first window is on screen
  AfterTray,      // what needs the tray built first (the update state and check), after Background
};
inline constexpr Stage kStages[] = {Stage::States,       Stage::Restore,       Stage::LoadSettings, Stage::Windows,
                                    Stage::Consent,      Stage::WorkerStates,  Stage::SettingsState,
                                    Stage::Dictation,    Stage::Background,    Stage::AfterTray};

struct Step {
  Stage stage;
  std::function<void(shell::App&)> run;  // main thread, once
};

struct Wiring {
  std::vector<commands::Command> commands;
  std::vector<Step> steps;
  TrayActions tray;  // the tray items this subsystem answers (empty: none)
};

}  // namespace voxkite::app
