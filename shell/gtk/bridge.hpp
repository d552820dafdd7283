// The bridge between the page and the core. A call travels as the JSON text
// {cmd, args} (or {cmd, bytes: true} for a raw byte payload) posted to the script
// message handler; it becomes an `Invoke` for the shell's own commands ("plugin:...")
// or the program's handler, and its answer goes back as {"ok": value} or
// {"err": value}. Events travel the other way as a script that hands them to the
// page's listeners.
//
// Threads: `receive_call` on the main thread (the web view's signal calls it); the
// answer of the call it builds may be given, and the call dropped, on any thread: the
// reply is handed to the web view on the main thread. `event_script` on any thread.
#pragma once

#include "shell/gtk/web_window.hpp"
#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace voxkite::shell::gtk {

// The shell's own commands: they answer every call they are given.
using BuiltinHandler = std::function<void(WebWindow& caller, const Invoke& call)>;

// Reads the call `message` that `from` posted and hands it on; a call from any page
// other than the embedded one, or one that is not a call, is answered with an error.
// A command nobody has is answered "Command {} not found".
void receive_call(App& app, WebWindow& from, JSCValue* message, WebKitScriptMessageReply* reply,
                  const BuiltinHandler& builtin, const InvokeHandler& handler);

// The script that hands `event` with `payload` to the page's listeners.
std::string event_script(std::string_view event, const Json& payload);

}  // namespace voxkite::shell::gtk
