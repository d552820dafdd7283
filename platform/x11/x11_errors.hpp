// Catching X errors of our own connections. Xlib's error handler is process-wide
// and GTK has its own: while a trap is alive, errors of `display` are recorded and
// every other display's errors go to the handler that was there before.
#pragma once

#include <X11/Xlib.h>

namespace voxkite::platform::x11 {

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to answer what was sent so far; true when no error came.
  bool ok();

 private:
  Display* display_;
};

}  // namespace voxkite::platform::x11
