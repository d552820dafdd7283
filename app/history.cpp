// History: the bound account's history.json and its commands.
#include "app/program.hpp"

#include "src/history/history.hpp"

namespace voxkite::app {

using commands::Outcome;
using commands::Runs;
using commands::State;
using commands::Text;
using commands::define;
using commands::with;

HistoryWiring wire_history(Shared& shared) {
  // Resolved once per operation: the file follows the bound account. The commands run
  // off the main thread (they wait for the history lock, held across an append's sync).
  history::HistoryPath path = [&shared] { return user_history_path(shared.folders); };
  HistoryWiring out;
  auto& c = out.wiring.commands;
  c.push_back(define("history_list", with(State<history::HistoryState>{}),
                     [path](history::HistoryState& state) -> Outcome { return history::history_list(state, path); },
                     Runs::Worker));
  c.push_back(define("history_delete", with(State<history::HistoryState>{}, Text{"id"}),
                     [path](history::HistoryState& state, const std::string& id) -> Outcome {
                       return history::history_delete(state, path, id);
                     },
                     Runs::Worker));
  c.push_back(define("history_clear", with(State<history::HistoryState>{}),
                     [path](history::HistoryState& state) -> Outcome { return history::history_clear(state, path); },
                     Runs::Worker));
  out.wiring.steps.push_back({Stage::States, [](shell::App& app) { app.emplace<history::HistoryState>(); }});
  out.scrub_pipeline_fields = [&shared, path] {
    shell::App* app = shared.app.load();
    history::scrub_history_pipeline_fields(app ? app->try_state<history::HistoryState>() : nullptr, path);
  };
  return out;
}

}  // namespace voxkite::app
