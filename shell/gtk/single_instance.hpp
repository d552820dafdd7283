// Single-instance guard: the first launch listens on a unix socket in the user's
// runtime directory; a later launch connects, hands over its arguments and working
// directory, and ends. Both ends check the other's user: the listener accepts only
// connections of its own user, and a launch hands its arguments (a deep link may carry
// a sign-in code) only to a listener of its own user. The socket lives only in a
// runtime directory private to the user; there is no shared fallback.
//
// Threads: main thread (the one that iterates the default main context), where
// `on_message` runs too.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voxkite::shell::gtk {

class SingleInstance {
 public:
  using OnMessage = std::function<void(std::vector<std::string> args, std::string cwd)>;

  enum class Role { Primary, HandedOver };

  // Becomes the primary instance, or hands `args` and `cwd` to the running one. An
  // error says why neither is possible (no private runtime directory, a socket of
  // another user); the program may then run without the guard.
  static std::expected<Role, std::string> acquire(const std::string& identifier, const std::vector<std::string>& args,
                                                  const std::string& cwd, std::unique_ptr<SingleInstance>& out);
  ~SingleInstance();

  // Starts accepting hand-overs on the default main context; `on_message` runs there.
  void start(OnMessage on_message);
  // Stops listening and removes the socket (before a restart).
  void release();

  // The socket's path in the runtime directory, or why that directory cannot hold it.
  static std::expected<std::string, std::string> socket_path(const std::string& identifier);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxkite::shell::gtk
