// Whether an X display of that name opens (and closes again) for this process: the
// session layer's probe of XWayland or an X11 server, without keeping a connection.
#pragma once

#include <string>

namespace voxkite::platform::x11 {

// Blocks for as long as Xlib's connect does: call it under a bound of your own.
bool display_opens(const std::string& name);

}  // namespace voxkite::platform::x11
