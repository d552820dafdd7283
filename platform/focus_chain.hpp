// One focus facility made of several roads, each of which sees some windows: the
// first road that names a window in front names it (XWayland's active window for X11
// windows, then the accessibility bus for Wayland applications). Each window is
// answered for by the road that named it; the ids of different roads never meet.
//
// Threads: as the roads'.
#pragma once

#include "platform/focus.hpp"

#include <memory>
#include <vector>

namespace voxkite::platform {

// `roads` in the order they are asked (at most 15); `names_every_window` says whether
// together they see every window in front.
std::shared_ptr<Focus> focus_chain(std::vector<std::shared_ptr<Focus>> roads, bool names_every_window);

}  // namespace voxkite::platform
