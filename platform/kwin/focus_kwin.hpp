// The window in front on KWin (Wayland and XWayland windows alike), through KWin's
// scripting interface on the session bus: KWin names no window to other programs
// under Wayland, but a script it runs sees its active window. The script, loaded
// through org.kde.kwin.Scripting, hands each activation (the window's class and
// process) and each closed window back to an object of ours on a bus connection of
// our own; calls from anyone but KWin are refused. A window is brought back to the
// front by a one-off script of the same kind.
//
// Threads: the bus connection runs on a thread of its own; every member may be
// called from any thread.
#pragma once

#include "platform/focus.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace voxkite::platform {

// Fails with a sentence when KWin's scripting is not on the session bus or the script
// does not report the window in front within `limit`.
std::expected<std::shared_ptr<Focus>, std::string> kwin_focus(
    std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace voxkite::platform
