// Single-instance guard: the first launch listens on a unix socket in the user's
// runtime directory; a later launch connects, hands over its arguments and working
// directory, and ends. Both ends check the other's user: the listener accepts only
// connections of its own user, and a launch hands its arguments (a deep link may carry
// a sign-in code) only to a listener of its own user. The socket lives only in a
// runtime directory private to the user; there is no shared fallback.
//
// A desktop command (`VoxKite --toggle-dictation`, bound to a key by the desktop) is
// handed over by `send_command` before the launch starts anything else, and the
// running instance confirms its receipt, so that the launch can say whether it got
// through. Messages are small (at most `kMaxMessageBytes`, a command line's worth) and
// each connection gets a bounded time to deliver one.
//
// Threads: the listener has a thread of its own, which reads and parses every
// message and runs `on_command` there; `on_message` is handed to `post` (the main
// thread). `acquire`, `start`, `release` on the main thread; `send_command` anywhere.
#pragma once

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
  using OnCommand = std::function<void(std::string command)>;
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
  // most `limit`, for its receipt. The error is the sentence for the user: no running
  // instance, one that did not answer, or why the socket cannot be used.
  static std::expected<void, std::string> send_command(const std::string& identifier, const std::string& command,
                                                       std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  // The socket's path in the runtime directory, or why that directory cannot hold it.
  static std::expected<std::string, std::string> socket_path(const std::string& identifier);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxkite::shell::gtk
