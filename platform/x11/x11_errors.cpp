#include "platform/x11/x11_errors.hpp"

#include <atomic>
#include <mutex>

namespace voxkite::platform::x11 {
namespace {

std::recursive_mutex trap_mutex;  // one trap at a time in the whole process
std::atomic<Display*> trapped{nullptr};
std::atomic<bool> failed{false};
int depth = 0;  // nested traps on the same thread share the outermost one
// Where the errors of every other display go: the handler found installed, never
// ours (chaining to ourselves would loop for ever on the next such error).
std::atomic<XErrorHandler> previous{nullptr};

int on_error(Display* display, XErrorEvent* event) {
  if (display == trapped.load()) {
    failed = true;
    return 0;
  }
  const XErrorHandler next = previous.load();
  return next ? next(display, event) : 0;
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  trap_mutex.lock();
  XSync(display_, False);
  if (depth++ > 0) return;
  failed = false;
  // Installed for good and never put back: GTK saves the handler it finds around
  // its own error traps and restores it afterwards, on the main thread, so a trap
  // that put the old handler back could have ours restored after it, and the next
  // trap would have taken ours for the one to pass other displays' errors to.
  if (const XErrorHandler found = XSetErrorHandler(on_error); found != on_error) previous = found;
  trapped = display_;
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  if (--depth == 0) trapped = nullptr;
  trap_mutex.unlock();
}

bool ErrorTrap::ok() {
  XSync(display_, False);
  return !failed;
}

}  // namespace voxkite::platform::x11
