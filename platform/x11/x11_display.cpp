/*
 * Probes a display with a full Xlib connect, closing the connection before reporting success.
 */
#include "platform/x11/x11_display.hpp"

#include <X11/Xlib.h>

namespace voxkite::platform::x11 {

bool display_opens(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace voxkite::platform::x11
