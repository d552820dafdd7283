// Single-instance guard: the first launch listens on a unix socket in the user's
// runtime directory; a later launch connects, hands over its arguments and working
// directory, and ends. Only connections from the same user are accepted.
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

  // Becomes the primary instance, or hands `args` and `cwd` to the running one.
  static std::expected<Role, std::string> acquire(const std::string& identifier, const std::vector<std::string>& args,
                                                  const std::string& cwd, std::unique_ptr<SingleInstance>& out);
  ~SingleInstance();

  // Starts accepting hand-overs on the default main context; `on_message` runs there.
  void start(OnMessage on_message);
  // Stops listening and removes the socket (before a restart).
  void release();

  static std::string socket_path(const std::string& identifier);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxkite::shell::gtk
