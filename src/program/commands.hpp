// The command layer: the page's named commands. A command is declared once, with its
// name, the parameters it reads in order and a body that takes the decoded values:
//
//   define("history_delete", with(State<HistoryState>{}, Text{"id"}),
//          [paths](HistoryState& state, const std::string& id) -> Outcome {
//            return history_delete(state, paths, id);
//          });
//
// The dispatcher matches the name byte for byte, reads the parameters (a registered
// state, or JSON arguments by key) with the exact texts of a failed read, runs the
// body and answers the call once: the result as compact JSON, or the body's sentence
// as a JSON string. A body can only receive what its command declares: a value it
// did not declare does not compile.
//
// Bodies run on the main thread, one at a time, unless the command is marked
// `Runs::Worker`: then the whole call (argument reading, body, answer) runs off the
// main thread through the table's executor, and window work inside the body must be
// handed to the main thread.
#pragma once

#include "shell/shell.hpp"
#include "base/json.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace voxkite::commands {

using Json = json::ordered_json;
// A body's result: the JSON value of the success, or the error sentence.
using Outcome = std::expected<Json, std::string>;

// The parameters a command may declare, and the value its body receives for each.
struct AppHandle {};        // shell::App&
template <typename T>
struct State {};            // T&: the state registered for T
struct Text {               // const std::string&: a JSON string
  std::string key;
};
struct Flag {               // bool: a JSON boolean
  std::string key;
};
template <typename T>
struct Record {             // const T&: a JSON object or array read by `read`
  std::string key;
  std::string expected;     // what the invalid-type text says was expected ("struct Profile")
  std::expected<T, std::string> (*read)(const json::Node&) = nullptr;  // its error text is wrapped like every argument error
};

enum class Runs { MainThread, Worker };

struct Command {
  std::string name;
  std::vector<std::string> keys;                // the JSON argument keys, in declared order
  std::function<Outcome(shell::Invoke&)> run;   // reads the parameters, then runs the body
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
// The argument's JSON object or array, or the wrapped text of why there is none
// ("invalid type: ..., expected {expected}" for any other value).
std::expected<const json::Node*, std::string> read_record_node(std::string_view command, std::string_view key,
                                                               std::string_view expected, const ArgsPayload& args);
std::string wrap_arg_error(std::string_view command, std::string_view key, std::string_view text);
// "state not managed for field `state` on command `{}`. ..."
std::string unmanaged_state_text(std::string_view command);

namespace detail {

inline std::expected<std::reference_wrapper<shell::App>, std::string> read(const std::string&, const AppHandle&,
                                                                          shell::Invoke& call) {
  return std::ref(*call.app);
}
template <typename T>
std::expected<std::reference_wrapper<T>, std::string> read(const std::string& command, const State<T>&,
                                                           shell::Invoke& call) {
  if (T* s = call.app->try_state<T>()) return std::ref(*s);
  return std::unexpected(unmanaged_state_text(command));
}
inline std::expected<std::string, std::string> read(const std::string& command, const Text& p, shell::Invoke& call) {
  return read_string_arg(command, p.key, call.args);
}
inline std::expected<bool, std::string> read(const std::string& command, const Flag& p, shell::Invoke& call) {
  return read_bool_arg(command, p.key, call.args);
}
template <typename T>
std::expected<T, std::string> read(const std::string& command, const Record<T>& p, shell::Invoke& call) {
  auto node = read_record_node(command, p.key, p.expected, call.args);
  if (!node) return std::unexpected(node.error());
  if (!p.read) return std::unexpected(wrap_arg_error(command, p.key, "no reader for " + p.expected));
  auto r = p.read(**node);
  if (!r) return std::unexpected(wrap_arg_error(command, p.key, r.error()));
  return r;
}

template <typename P>
using value_t = typename decltype(read(std::declval<const std::string&>(), std::declval<const P&>(),
                                       std::declval<shell::Invoke&>()))::value_type;

template <typename P>
void add_key(std::vector<std::string>& keys, const P& p) {
  if constexpr (requires { p.key; }) keys.push_back(p.key);
}

template <typename V>
decltype(auto) unwrap(V& v) {
  if constexpr (requires { v.get(); typename V::type; })
    return v.get();
  else
    return static_cast<const V&>(v);
}

// Reads the parameters in declared order; the first failure is the answer.
template <std::size_t I = 0, typename Params, typename Decoded>
std::optional<std::string> decode(const std::string& command, const Params& params, shell::Invoke& call,
                                  Decoded& out) {
  if constexpr (I == std::tuple_size_v<Params>) {
    return std::nullopt;
  } else {
    auto v = read(command, std::get<I>(params), call);
    if (!v) return v.error();
    std::get<I>(out).emplace(std::move(*v));
    return decode<I + 1>(command, params, call, out);
  }
}

}  // namespace detail

template <typename... P>
std::tuple<P...> with(P... params) {
  return std::tuple<P...>(std::move(params)...);
}

template <typename... P, typename Body>
Command define(std::string name, std::tuple<P...> params, Body body, Runs runs = Runs::MainThread,
               std::string interrupted = {}) {
  Command c;
  c.name = name;
  std::apply([&](const auto&... p) { (detail::add_key(c.keys, p), ...); }, params);
  c.run = [name, params = std::move(params), body = std::move(body)](shell::Invoke& call) -> Outcome {
    std::tuple<std::optional<detail::value_t<P>>...> decoded;
    if (auto error = detail::decode(name, params, call, decoded)) return std::unexpected(std::move(*error));
    return std::apply([&](auto&... v) -> Outcome { return body(detail::unwrap(*v)...); }, decoded);
  };
  c.runs = runs;
  c.interrupted = std::move(interrupted);
  return c;
}

// Resolves with the compact JSON of the result, or rejects with the sentence.
void answer_command(const shell::Responder& responder, const Outcome& outcome);

// Dispatches one call: false when no command has the name (the shell answers
// "Command {} not found"); true when the call is answered (now, or later for a
// worker command).
bool dispatch(const std::shared_ptr<const CommandTable>& table, shell::Invoke& call, const Executor& worker);
shell::InvokeHandler invoke_handler(std::shared_ptr<const CommandTable> table, Executor worker);

// ---------------------------------------------------------------------------
// The commands the command layer answers itself.

// dev_tools_enabled (false) and cloud_mode_enabled (true).
std::vector<Command> command_layer_commands();

}  // namespace voxkite::commands
