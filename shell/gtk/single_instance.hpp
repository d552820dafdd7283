// Single-instance guard: the first launch listens on a unix socket in the user's
// runtime directory; a later launch connects, hands over its arguments and working
// directory, and ends. Both ends check the other's user: the listener accepts only
// connections of its own user, and a launch hands its arguments (a deep link may carry
// a sign-in code) only to a listener of its own user. The socket lives only in a
// runtime directory private to the user; there is no shared fallback.
//
// A desktop command (`VoxKite --toggle-dictation`, bound to a key by the desktop) is
// handed over by `send_command` before the launch starts anything else, and the
// running instance answers "ok" or "no <sentence>", so that the launch can say
// whether it got through. The command runs only after its "ok" has reached the launch:
// a launch that gives up closes its reading end first, so a command it reported as
// failed never runs later. Messages are small (at most `kMaxMessageBytes`, a command
// line's worth); every connection is read at once, side by side, each for a bounded
// time, so idle connections hold no command behind them.
//
// Threads: the listener has a thread of its own, which reads and parses every
// message and runs `on_command` (and the action it gives) there; `on_message` is
// handed to `post` (the main thread). `acquire`, `start`, `release` on the main
// thread; `send_command` anywhere.
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voxkite::shell::gtk {

class SingleInstance {
 public:
  using OnMessage = std::function<void(std::vector<std::string> args, std::string cwd)>;
  using OnCommand = std::function<CommandAction(std::string command)>;
  using Post = std::function<void(std::function<void()>)>;

  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;

  enum class Role { Primary, HandedOver };

  // Becomes the primary instance, or hands `args` and `cwd` to the running one. An
  // error says why neither is possible (no private runtime directory, a socket of
  // another user); the program may then run without the guard.
  static std::expected<Role, std::string> acquire(const std::string& identifier, const std::vector<std::string>& args,
                                                  const std::string& cwd, std::unique_ptr<SingleInstance>& out);
  ~SingleInstance();

  // Starts accepting hand-overs on the listener's thread: a launch's arguments go to
  // `on_message` through `post`, a desktop command to `on_command` at once.
  void start(OnMessage on_message, OnCommand on_command, Post post);
  // Stops listening and removes the socket (before a restart).
  void release();

  // Hands `command` (a desktop command's flag) to the running instance and waits, at
  // most `limit` in all (the connect included), for its answer. The failure says why
  // in a sentence for the user: no running instance, one that did not answer in time
  // (the command is then never run), its refusal, or why the socket cannot be used.
  using CommandFailure = shell::CommandFailure;
  static std::expected<void, CommandFailure> send_command(const std::string& identifier, const std::string& command,
                                                          std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  // The socket's path in the runtime directory, or why that directory cannot hold it.
  static std::expected<std::string, std::string> socket_path(const std::string& identifier);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxkite::shell::gtk
