// Global shortcuts and the push-to-talk key through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts: KDE Plasma, GNOME 48 and later, Hyprland).
//
// Each shortcut is named to the portal once, in a session of its own making: in
// CreateSession's options (which portal-kde 5.27 reads) and, where the desktop did not
// take them from there, in BindShortcuts. portal-kde ties a shortcut to the session that
// first named it, and closing that session lets its key go for good, so sessions stay
// open until the program's bus connection ends; a shortcut taken away stops being
// handed on, but its key stays the desktop's until then. A plain key (Escape, Enter)
// is therefore refused: it would be lost to every application.
//
// The desktop decides the trigger: it may differ from the one asked for, or be none (a
// lone modifier such as right Alt is named without one); `assigned` tells what it gave,
// from ListShortcuts, BindShortcuts and ShortcutsChanged.
//
// Activated is the press, Deactivated the release; the repeated Activated of a held
// key (key repeat) are one press. A combination reports its press and release; a key
// of the hook gives key events to `run`. Signals of another shape are dropped with a
// log line.
//
// The portal's first answer is awaited as long as the desktop needs (a loaded desktop
// starts its portal late), in the background and asked again with growing pauses:
// shortcuts asked for meanwhile are bound once it answers. The portal's bus name is
// watched: when the portal ends, or closes a session of ours, the keys are lost; the
// portal is asked again (which starts it anew where the bus can), and when it answers
// every session is made again with its own token and shortcuts (KDE's desktop keeps
// the keys with the token), and a shortcut asked for meanwhile in a new one. Each
// change is said once in the log and to `events` (the page reads `limits_now`). Each request to a portal that has
// answered is bounded by `limit`.
//
// Thread rules: every member may be called from any thread, also from inside a
// handler. The portal runs on a thread of its own with its own D-Bus connection;
// combination handlers run there, one at a time; `run` delivers key events on its
// caller's thread.
#pragma once

#include "platform/global_shortcuts.hpp"
#include "platform/key_hook.hpp"
#include "platform/road.hpp"
#include "platform/road_events.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace voxkite::platform {

struct AssignedTrigger {
  std::string asked;     // the trigger asked for, in the portal's text ("CTRL+SHIFT+space", "F9")
  std::string assigned;  // what the desktop gave ("" none)
  bool operator==(const AssignedTrigger&) const = default;
};

class PortalKeys : public GlobalShortcuts, public KeyHook, public LiveRoad {
 public:
  // The triggers of the combinations and hook keys bound now.
  virtual std::vector<AssignedTrigger> assigned() = 0;
};

// The portal's trigger text for a combination, and for a key of the hook (its
// virtual-key code); empty when the key has none.
std::string portal_trigger(const Chord& chord);
std::string portal_trigger(std::uint8_t vk);

// Connects to the session bus and checks that the portal is there or can be started
// on it (its answers come later); `limit` bounds each portal request once it has
// answered, `first_answer` each wait for its first answer (then asked again).
// `events`: where the loss and the return of the keys are said (none: the log only).
std::expected<std::shared_ptr<PortalKeys>, std::string> make_portal_keys(
    std::chrono::milliseconds limit = std::chrono::seconds(5), std::shared_ptr<RoadEvents> events = nullptr,
    std::chrono::milliseconds first_answer = std::chrono::seconds(60));

}  // namespace voxkite::platform
