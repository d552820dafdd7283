// A custom keyboard shortcut of GNOME's settings daemon (gsd-media-keys) that runs a
// command: the toggle's road on GNOME before 48, which has no shortcut portal. Such a
// shortcut runs its command once per press, on the press only, so it can toggle but
// not follow a held key.
//
// `add_gnome_custom_shortcut` is called only when the user asks for it. It keeps every
// shortcut the user has, and updates ours (at a path of its own) when it is there.
//
// Thread rules: any thread; each call opens the settings afresh and syncs them.
#pragma once

#include "platform/global_shortcuts.hpp"

#include <expected>
#include <optional>
#include <string>

namespace voxkite::platform {

struct DesktopShortcut {
  std::string name;
  std::string command;
  std::string binding;  // GNOME's accelerator text: "<Control><Shift>space"
  bool operator==(const DesktopShortcut&) const = default;
};

// GNOME's accelerator text of a combination ("<Control><Shift>space"); empty when the
// key has no name.
std::string gnome_binding(const Chord& chord);

std::expected<void, std::string> add_gnome_custom_shortcut(const DesktopShortcut& shortcut);
// Ours, when the user's settings have it.
std::optional<DesktopShortcut> gnome_custom_shortcut();

}  // namespace voxkite::platform
