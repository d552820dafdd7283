// What an X11 WM_CLASS says about a window: the one table of terminal emulators
// (and how each pastes) and of desktop, panel, dock and notification windows.
#pragma once

#include "platform/focus.hpp"

#include <string_view>

namespace voxkite::platform::x11 {

// By the class name in any letter case.
ClassTraits window_class_traits(std::string_view class_name);

}  // namespace voxkite::platform::x11
