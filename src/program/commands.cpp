/*
 * Looks up a named command, runs it on the calling thread or through an executor, and turns its
 * result or failure into the answer to the call. invoke_handler binds a table and an executor into
 * one callback, which passes a call to dispatch; dispatch finds the Command and hands it to
 * run_call. The command's run function reads its parameters through the readers here, and
 * answer_command then resolves or rejects. Command pointers point into the table, so a worker task
 * holds the table while it runs.
 */
#include "src/program/commands.hpp"

#include "base/threads.hpp"

#include <fmt/format.h>

namespace voxkite::commands {

Executor thread_per_call_executor(std::string thread_name) {
  return [thread_name = std::move(thread_name)](std::function<void()> work) {
    // The work is passed on without a move, so it can still be called below when no thread starts.
    auto started = threads::spawn_detached(thread_name, work);
    // Without a thread the call still gets its answer, on the caller's thread.
    if (!started) work();
  };
}

bool CommandTable::add(Command command) {
  if (find(command.name)) return false;
  commands_.push_back(std::move(command));
  return true;
}

void CommandTable::add(std::vector<Command> commands) {
  // A duplicate name in the list is dropped without notice, because the result of the single add
  // is ignored here.
  for (auto& c : commands) add(std::move(c));
}

// The pointer refers to an element of the vector, so a later add can invalidate it: fill the table
// before dispatching calls.
const Command* CommandTable::find(std::string_view name) const {
  for (auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& c : commands_) out.push_back(c.name);
  return out;
}

// ---------------------------------------------------------------------------

namespace {

std::string wrap(std::string_view command, std::string_view key, std::string_view text) {
  return wrap_arg_error(command, key, text);
}

// The argument's JSON value, or the wrapped text of why there is none.
std::expected<const json::Node*, std::string> lookup(std::string_view command, std::string_view key,
                                                     const ArgsPayload& args) {
  if (!args)
    return std::unexpected(wrap(command, key,
                                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                            command, key)));
  // Arguments that are not an object, such as a JSON array, are reported as a missing key and not
  // as a wrong type.
  const json::Node* v = args->is_object() ? args->find(key) : nullptr;
  if (!v) return std::unexpected(wrap(command, key, fmt::format("command {} missing required key {}", command, key)));
  return v;
}

}  // namespace

std::expected<std::string, std::string> read_string_arg(std::string_view command, std::string_view key,
                                                        const ArgsPayload& args) {
  auto v = lookup(command, key, args);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrap(command, key, json::invalid_type(**v, "a string")));
  return (*v)->text;
}

std::expected<bool, std::string> read_bool_arg(std::string_view command, std::string_view key, const ArgsPayload& args) {
  auto v = lookup(command, key, args);
  if (!v) return std::unexpected(v.error());
  if ((*v)->kind != json::Kind::Bool) return std::unexpected(wrap(command, key, json::invalid_type(**v, "a boolean")));
  return (*v)->boolean;
}

std::string wrap_arg_error(std::string_view command, std::string_view key, std::string_view text) {
  // For key "id" and command "history_delete" the text starts with "invalid args `id` for command
  // `history_delete`: ", followed by the reason.
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, text);
}

std::expected<const json::Node*, std::string> read_record_node(std::string_view command, std::string_view key,
                                                               std::string_view expected, const ArgsPayload& args) {
  auto v = lookup(command, key, args);
  if (!v) return std::unexpected(v.error());
  // Objects and arrays both pass; whether the shape fits the record is left to the record's own
  // reader.
  if (!(*v)->is_object() && !(*v)->is_array())
    return std::unexpected(wrap(command, key, json::invalid_type(**v, expected)));
  return *v;
}

std::string unmanaged_state_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command", command);
}

void answer_command(const shell::Responder& responder, const Outcome& outcome) {
  if (outcome)
    responder.resolve(json::dump_compact(*outcome));
  else
    responder.reject(Json(outcome.error()));
}

namespace {

void run_call(const Command& c, shell::Invoke& call) { answer_command(call.responder, c.run(call)); }

}  // namespace

bool dispatch(const std::shared_ptr<const CommandTable>& table, shell::Invoke& call, const Executor& worker) {
  const Command* c = table ? table->find(call.command) : nullptr;
  if (!c) return false;
  // Without an executor a worker command also runs here, so the caller waits for its body.
  if (c->runs == Runs::MainThread || !worker) {
    // A body that throws is answered like an interrupted one instead of taking the
    // event loop down with it.
    try {
      run_call(*c, call);
    } catch (...) {
      call.responder.reject(Json(c->interrupted.empty() ? "command " + c->name + " was interrupted" : c->interrupted));
    }
    return true;
  }
  // The table outlives every call: the task keeps it alive.
  worker([table, c, call = std::move(call)]() mutable {
    // The call now belongs to this task, so a throwing body has to be answered from here.
    try {
      run_call(*c, call);
    } catch (...) {
      call.responder.reject(Json(c->interrupted.empty() ? "command " + c->name + " was interrupted" : c->interrupted));
    }
  });
  // After a hand-over to the worker the caller's `call` has been moved from, so its responder must
  // not be used again.
  return true;
}

shell::InvokeHandler invoke_handler(std::shared_ptr<const CommandTable> table, Executor worker) {
  return [table = std::move(table), worker = std::move(worker)](shell::Invoke& call) {
    return dispatch(table, call, worker);
  };
}

// ---------------------------------------------------------------------------

std::vector<Command> command_layer_commands() {
  // Neither command declares parameters, so their key lists stay empty, and both are answered
  // before dispatch returns.
  return {
      define("dev_tools_enabled", with(), []() -> Outcome { return false; }),
      define("cloud_mode_enabled", with(), []() -> Outcome { return true; }),
  };
}

}  // namespace voxkite::commands
