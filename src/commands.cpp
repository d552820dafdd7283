/*
 * Looks up a page command by name, turns its JSON arguments into typed values, runs its body and
 * answers the call. dispatch() finds the command and picks the thread; run_call() then reads the
 * parameters into an Args, stops at the first failure, and passes the body's outcome to
 * answer_command(). The table is filled first and then shared as const, because dispatch() holds a
 * pointer into its storage while a call runs. Exceptions from a body are caught in dispatch() and
 * become a rejection.
 */
#include "src/commands.hpp"

#include "base/threads.hpp"

#include <fmt/format.h>

namespace voxkite::commands {

Param app_param() {
  Param p;
  p.kind = ParamKind::App;
  p.key = "app";
  return p;
}

Param text_param(std::string key) {
  Param p;
  p.kind = ParamKind::Text;
  p.key = std::move(key);
  return p;
}

Param flag_param(std::string key) {
  Param p;
  p.kind = ParamKind::Flag;
  p.key = std::move(key);
  return p;
}

Param record_param(std::string key, std::string expected,
                   std::function<std::expected<std::any, std::string>(const json::Node&)> reader) {
  Param p;
  p.kind = ParamKind::Record;
  p.key = std::move(key);
  p.record_expected = std::move(expected);
  p.read_record = std::move(reader);
  return p;
}

// ---------------------------------------------------------------------------

const Args::Value& Args::value(std::string_view key) const {
  // The first entry with the key wins. A missing key gives an empty variant, so the std::get in
  // text() or flag() throws, and dispatch() turns that into a rejection. The static object keeps
  // the returned reference valid.
  for (auto& [k, v] : values_)
    if (k == key) return v;
  static const Value none;
  return none;
}

const std::string& Args::text(std::string_view key) const { return std::get<std::string>(value(key)); }

bool Args::flag(std::string_view key) const { return std::get<bool>(value(key)); }

// The pointer carries no type. Args::state<T>() casts it unchecked, so T must be the type the
// command named in state_param<T>().
void* Args::state_ptr() const { return std::get<void*>(value("state")); }

// ---------------------------------------------------------------------------

Executor thread_per_call_executor(std::string thread_name) {
  return [thread_name = std::move(thread_name)](std::function<void()> work) {
    // `work` is passed without being moved, so it can still be run below if no thread starts.
    auto started = threads::spawn_detached(thread_name, work);
    // Without a thread the call still gets its answer, on the caller's thread.
    if (!started) work();
  };
}

bool CommandTable::add(Command command) {
  // Names must be unique, since find() stops at the first match and a second entry could not be
  // reached.
  if (find(command.name)) return false;
  commands_.push_back(std::move(command));
  return true;
}

void CommandTable::add(std::vector<Command> commands) {
  // Duplicates are skipped silently here; the result of each single add is not looked at.
  for (auto& c : commands) add(std::move(c));
}

const Command* CommandTable::find(std::string_view name) const {
  // The pointer returned points into the vector, so a later add() may invalidate it.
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
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, text);
}

// The argument's JSON value, or the wrapped text of why there is none.
std::expected<const json::Node*, std::string> lookup(std::string_view command, std::string_view key,
                                                     const ArgsPayload& args) {
  // The two failures differ in text: a bytes payload has no keys at all, while JSON that is not an
  // object is treated as lacking the key. For key `id` of `history_delete` the latter reads
  // "invalid args `id` for command `history_delete`: command history_delete missing required key
  // id".
  if (!args)
    return std::unexpected(wrap(command, key,
                                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                            command, key)));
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

std::expected<std::any, std::string> read_record_arg(std::string_view command, const Param& param,
                                                     const ArgsPayload& args) {
  auto v = lookup(command, param.key, args);
  if (!v) return std::unexpected(v.error());
  // The shape is checked before the reader runs, so a reader sees only objects and arrays and the
  // type error names record_expected.
  if (!(*v)->is_object() && !(*v)->is_array())
    return std::unexpected(wrap(command, param.key, json::invalid_type(**v, param.record_expected)));
  // Calling an empty std::function would throw; this gives the page a wrapped error text instead.
  if (!param.read_record) return std::unexpected(wrap(command, param.key, "no reader for " + param.record_expected));
  auto r = param.read_record(**v);
  if (!r) return std::unexpected(wrap(command, param.key, r.error()));
  return r;
}

std::expected<void*, std::string> command_state(std::string_view command, std::type_index type, shell::App& app) {
  // A null pointer counts as not registered, so a body that declared its state never receives
  // null.
  if (void* s = app.states().find(type)) return s;
  return std::unexpected(fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command", command));
}

void answer_command(const shell::Responder& responder, const Outcome& outcome) {
  if (outcome)
    responder.resolve(json::dump_compact(*outcome));
  else
    responder.reject(Json(outcome.error()));
}

namespace {

// Reads the declared parameters in order; the first failure is the answer.
std::expected<Args, std::string> read_params(const Command& c, shell::Invoke& call) {
  Args args;
  // The application handle travels outside the value list, which is why the App case below adds
  // nothing.
  args.set_app(call.app);
  for (const Param& p : c.params) {
    switch (p.kind) {
      case ParamKind::App:
        break;
      case ParamKind::State: {
        auto s = command_state(c.name, p.state_type, *call.app);
        if (!s) return std::unexpected(s.error());
        // state_param() gives the key "state" to every state, and lookup returns the first match,
        // so a command can usefully declare one state only.
        args.add(p.key, *s);
        break;
      }
      case ParamKind::Text: {
        auto v = read_string_arg(c.name, p.key, call.args);
        if (!v) return std::unexpected(v.error());
        args.add(p.key, std::move(*v));
        break;
      }
      case ParamKind::Flag: {
        auto v = read_bool_arg(c.name, p.key, call.args);
        if (!v) return std::unexpected(v.error());
        args.add(p.key, *v);
        break;
      }
      case ParamKind::Record: {
        auto v = read_record_arg(c.name, p, call.args);
        if (!v) return std::unexpected(v.error());
        args.add(p.key, std::move(*v));
        break;
      }
    }
  }
  return args;
}

void run_call(const Command& c, shell::Invoke& call) {
  auto args = read_params(c, call);
  // The body does not run on a failed read, and the return keeps the call from being answered
  // twice.
  if (!args) {
    call.responder.reject(Json(args.error()));
    return;
  }
  answer_command(call.responder, c.body(*args));
}

}  // namespace

bool dispatch(const std::shared_ptr<const CommandTable>& table, shell::Invoke& call, const Executor& worker) {
  const Command* c = table ? table->find(call.command) : nullptr;
  // The call has not been moved or answered at this point, so the shell can still reply to an
  // unknown name.
  if (!c) return false;
  // Without an executor a worker command runs here, on the calling thread, before dispatch()
  // returns.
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
    try {
      run_call(*c, call);
    } catch (...) {
      call.responder.reject(Json(c->interrupted.empty() ? "command " + c->name + " was interrupted" : c->interrupted));
    }
  });
  return true;
}

shell::InvokeHandler invoke_handler(std::shared_ptr<const CommandTable> table, Executor worker) {
  return [table = std::move(table), worker = std::move(worker)](shell::Invoke& call) {
    return dispatch(table, call, worker);
  };
}

// ---------------------------------------------------------------------------

Json api_keys_view() {
  return Json{{"anthropic_api_key", ""},
              {"openai_api_key", ""},
              {"elevenlabs_api_key", ""},
              {"groq_api_key", ""},
              {"soniox_api_key", ""}};
}

// Neither command has parameters, so the payload is never examined and even a bytes payload gets
// the answer.
std::vector<Command> command_layer_commands() {
  return {
      Command{.name = "dev_tools_enabled", .params = {}, .body = [](const Args&) -> Outcome { return false; }},
      Command{.name = "cloud_mode_enabled", .params = {}, .body = [](const Args&) -> Outcome { return true; }},
  };
}

}  // namespace voxkite::commands
