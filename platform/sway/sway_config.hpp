// The user's own key bindings in sway's loaded configuration (the text its IPC gives
// for GET_CONFIG), so that a binding of the program never silently replaces one of
// the user's: where both want the same key, the user's is given back afterwards.
//
// sway keeps one binding per key set, modifiers and release flag in a mode: two
// bindings are "the same" when those agree, whatever the order or case of the names.
// Only the default mode's `bindsym` lines count (the program binds in that mode);
// `set $var` values are put in first, as sway does. Bindings that a mouse, a device
// or a lock state limit (--border, --input-device, --locked, ...) and `--to-code`
// ones are sway's others, never the program's, and are left out. Files that the
// configuration includes are not in the text sway gives and so are not seen.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::platform::sway {

struct UserBinding {
  std::string flags;    // as written, without --release ("--no-repeat")
  bool release = false;
  std::string combo;    // as written ("$mod" put in): "Ctrl+Mod1+k"
  std::string command;  // the rest of the line: "exec foot"
};

// The key a binding is known by in sway: the same text for the same binding; empty
// for a key text that names no key.
std::string binding_identity(std::string_view combo, bool release);

// The user's bindings of the default mode, by identity.
std::map<std::string, UserBinding> user_bindings(std::string_view config);

// The IPC command that gives the user's binding back exactly; none when its command
// cannot be carried through the IPC's quoting unchanged.
std::optional<std::string> restore_command(const UserBinding& b);

}  // namespace voxkite::platform::sway
