// The command layer: the page's named commands, each declared as a name, a list of
// parameters read in order, and a body. The dispatcher matches the name byte for
// byte, reads the parameters (the application handle, a registered state, or JSON
// arguments by key) with the exact texts of a failed read, runs the body and answers
// the call once: the result as compact JSON, or the body's sentence as a JSON string.
//
// A module registers its commands by handing `Command` records to the table (see
// src/subsystems.cpp), for example:
//
//   Command{.name = "history_delete",
//           .params = {app_param(), state_param<HistoryState>(), text_param("id")},
//           .body = [](const Args& a) -> Outcome {
//             return history_delete(a.app(), a.state<HistoryState>(), a.text("id"));
//           }};
//
// Bodies run on the main thread, one at a time, unless the command is marked
// `Runs::Worker`: then the whole call (argument reading, body, answer) runs off the
// main thread through the table's executor, and window work inside the body must be
// handed to the main thread.
#pragma once

#include "shell/shell.hpp"
#include "base/json.hpp"

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace voxkite::commands {

using Json = json::ordered_json;
// A body's result: the JSON value of the success, or the error sentence.
using Outcome = std::expected<Json, std::string>;

enum class ParamKind { App, State, Text, Flag, Record };

struct Param {
  ParamKind kind = ParamKind::Text;
  std::string key;  // "app", "state", or the JSON argument's key ("pushToTalkHotkey")
  // State: the registered type.
  std::type_index state_type = typeid(void);
  // Record: what the invalid-type text says was expected ("struct Profile"), and the
  // record's own reader (called with a JSON object or array); its error text is
  // wrapped like every argument error.
  std::string record_expected;
  std::function<std::expected<std::any, std::string>(const json::Node&)> read_record;
};

Param app_param();
Param text_param(std::string key);
Param flag_param(std::string key);
Param record_param(std::string key, std::string expected,
                   std::function<std::expected<std::any, std::string>(const json::Node&)> reader);
template <typename T>
Param state_param() {
  Param p;
  p.kind = ParamKind::State;
  p.key = "state";
  p.state_type = typeid(T);
  return p;
}

// The values read for one call, in declared order.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::any, void*>;

  shell::App& app() const { return *app_; }
  template <typename T>
  T& state() const {
    return *static_cast<T*>(state_ptr());
  }
  const std::string& text(std::string_view key) const;
  bool flag(std::string_view key) const;
  template <typename T>
  const T& record(std::string_view key) const {
    return std::any_cast<const T&>(std::get<std::any>(value(key)));
  }

  // Filled by the dispatcher.
  void set_app(shell::App* app) { app_ = app; }
  void add(std::string key, Value v) { values_.emplace_back(std::move(key), std::move(v)); }

 private:
  const Value& value(std::string_view key) const;
  void* state_ptr() const;
  shell::App* app_ = nullptr;
  std::vector<std::pair<std::string, Value>> values_;
};

enum class Runs { MainThread, Worker };

struct Command {
  std::string name;
  std::vector<Param> params;
  std::function<Outcome(const Args&)> body;
  Runs runs = Runs::MainThread;
  // Worker commands: the answer when the body ends abnormally (throws) instead of
  // returning; empty means "command {} was interrupted".
  std::string interrupted;
};

// Runs a piece of work off the main thread.
using Executor = std::function<void(std::function<void()>)>;
// Starts each piece of work on its own short-lived named thread.
Executor thread_per_call_executor(std::string thread_name);

class CommandTable {
 public:
  // A name given twice keeps the first declaration (and returns false).
  bool add(Command command);
  void add(std::vector<Command> commands);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }
  std::vector<std::string> names() const;

 private:
  std::vector<Command> commands_;
};

// The argument readers, with the texts the page receives (already wrapped in
// "invalid args `{key}` for command `{command}`: ...").
using ArgsPayload = std::optional<json::Node>;  // none: a raw byte payload
std::expected<std::string, std::string> read_string_arg(std::string_view command, std::string_view key,
                                                        const ArgsPayload& args);
std::expected<bool, std::string> read_bool_arg(std::string_view command, std::string_view key, const ArgsPayload& args);
std::expected<std::any, std::string> read_record_arg(std::string_view command, const Param& param,
                                                     const ArgsPayload& args);
// The registered state, or "state not managed for field `state` on command `{}`. ...".
std::expected<void*, std::string> command_state(std::string_view command, std::type_index type, shell::App& app);

// Resolves with the compact JSON of the result, or rejects with the sentence.
void answer_command(const shell::Responder& responder, const Outcome& outcome);

// Dispatches one call: false when no command has the name (the shell answers
// "Command {} not found"); true when the call is answered (now, or later for a
// worker command).
bool dispatch(const std::shared_ptr<const CommandTable>& table, shell::Invoke& call, const Executor& worker);
shell::InvokeHandler invoke_handler(std::shared_ptr<const CommandTable> table, Executor worker);

// ---------------------------------------------------------------------------
// The commands the command layer answers itself.

// {"anthropic_api_key":"","openai_api_key":"","elevenlabs_api_key":"","groq_api_key":"","soniox_api_key":""}
Json api_keys_view();
// dev_tools_enabled (false) and cloud_mode_enabled (true).
std::vector<Command> command_layer_commands();
// get_api_keys: reads its settings-state parameter (so it fails while the state is
// not registered) and answers the empty provider keys.
template <typename ConfigStateT>
Command get_api_keys_command() {
  return Command{.name = "get_api_keys",
                 .params = {state_param<ConfigStateT>()},
                 .body = [](const Args&) -> Outcome { return api_keys_view(); }};
}

}  // namespace voxkite::commands
