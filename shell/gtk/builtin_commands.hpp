// The shell's own commands, which the page calls as "plugin:<facility>|<name>":
// event listening and emitting, the opener, process exit and restart, the message
// dialog, the URL-scheme facility's current URLs, the application's name, version
// and identifier, and window control and queries. Each call is first checked against
// the window permission grant ("{key} not allowed by ACL"); a granted call this shell
// has no facility for is answered "Command {key} not found".
//
// Threads: main thread.
#pragma once

#include "shell/gtk/url_scheme.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/shell.hpp"

namespace voxkite::shell::gtk {

class BuiltinCommands {
 public:
  BuiltinCommands(App& app, const DeepLinks& links) : app_(app), links_(links) {}
  // Answers `call` (a "plugin:" command) made by the page in `caller`.
  void handle(WebWindow& caller, const Invoke& call);

 private:
  App& app_;
  const DeepLinks& links_;
  int next_listener_ = 1;
};

}  // namespace voxkite::shell::gtk
