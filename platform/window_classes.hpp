// What a window's class (an X11 WM_CLASS, a Wayland app id) says about the window:
// the one table of terminal emulators (and how each pastes) and of desktop, panel,
// dock and notification windows, shared by every focus road.
#pragma once

#include "platform/focus.hpp"

#include <string_view>

namespace voxkite::platform {

// By the class name in any letter case.
ClassTraits window_class_traits(std::string_view class_name);

}  // namespace voxkite::platform
