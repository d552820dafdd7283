// The application icon compiled into the program (icons/32x32.png): the tray image
// and, scaled by the shell, the default window icon. Empty in a build made without
// the icon files.
#pragma once

#include <cstdint>
#include <span>

namespace voxkite {
std::span<const std::uint8_t> app_icon_png();
}
