// What this build has: the setup steps, actions and page commands of every subsystem
// that exists so far. A subsystem that is not built leaves its steps empty (skipped)
// and its commands absent (the page is answered "Command {} not found").
//
// Wiring a subsystem: set its steps, e.g.
//   s.register_history_state = [](shell::App& app) { app.emplace<HistoryState>(); };
// and append its commands:
//   for (auto& c : history_commands()) s.commands.push_back(std::move(c));
#include "src/lib.hpp"

namespace voxkite {

Subsystems built_subsystems() {
  Subsystems s;
  for (auto& c : commands::command_layer_commands()) s.commands.push_back(std::move(c));
  return s;
}

}  // namespace voxkite
