// Global shortcuts and the push-to-talk key hook on sway (and wlroots compositors with
// its IPC): no X client sees the keys of a Wayland-native window, so the keys are
// bound in the compositor itself, through its IPC socket, and come back as the IPC's
// binding events (no process is started per key).
//
// Each binding runs `nop voxkite-<pid>-<n> <id>` (n: the facility made n-th in the
// process), which sway reports to this program's event connection. A combination binds its press (`bindsym --no-repeat`). A key of the
// hook binds its press and its release (`bindsym --release`), so a 1 s hold is one
// press and one release; while such a key is held, the keys kept in a hold (the cancel
// key) are bound too, also with the held modifier (Alt+Escape while right Alt is
// held), and unbound when the hold ends. sway reports a release only when the released
// key was the last one pressed: after another key in the hold, the release is lost, so
// a kept key ends the hold it cancelled, and a press of a key that is still held stands
// for its lost release (the hold ends; the next press starts a new one).
//
// sway keeps one binding per key and flag: where two of the program's own want the
// same one (the cancel key kept in a hold and the cancel shortcut a recording
// registers), its event reaches both and it stays until the last of them lets go.
//
// A reload of sway's configuration drops runtime bindings: they are bound again when
// sway reports it. At the program's end every binding is removed. While it holds
// bindings the program keeps a record of them in the runtime folder; what a process
// killed outright left is taken back, binding by binding, when sway runs it for that
// process (sway's IPC tells no key's binding otherwise). A socket that
// refuses, closes or answers out of protocol is an error (said once); every wait on
// sway is bounded.
//
// Thread rules: every member may be called from any thread, also from inside a
// handler. Combination handlers run on the facility's event thread, one at a time;
// `run` delivers the hook's key events on its caller's thread.
#pragma once

#include "platform/global_shortcuts.hpp"
#include "platform/key_hook.hpp"

#include <expected>
#include <memory>
#include <string>

namespace voxkite::platform {

class SwayKeys : public GlobalShortcuts, public KeyHook {
 public:
  // Removes every binding of this program now (also done at the program's end).
  virtual void remove_all() = 0;
};

// Connects to sway's IPC socket (`socket_path`, SWAYSOCK) and subscribes to its events.
std::expected<std::shared_ptr<SwayKeys>, std::string> make_sway_keys(const std::string& socket_path);

}  // namespace voxkite::platform
