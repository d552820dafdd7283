#include "platform/linux/x11_errors.hpp"

#include <mutex>

namespace voxkite::platform::x11 {
namespace {

std::recursive_mutex trap_mutex;  // one trap at a time in the whole process
Display* trapped = nullptr;
bool failed = false;
int depth = 0;  // nested traps on the same thread share the outermost one
int (*previous)(Display*, XErrorEvent*) = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  if (display == trapped) {
    failed = true;
    return 0;
  }
  return previous ? previous(display, event) : 0;
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  trap_mutex.lock();
  XSync(display_, False);
  if (depth++ > 0) return;
  trapped = display_;
  failed = false;
  previous = XSetErrorHandler(on_error);
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  if (--depth == 0) {
    XSetErrorHandler(previous);
    trapped = nullptr;
  }
  trap_mutex.unlock();
}

bool ErrorTrap::ok() {
  XSync(display_, False);
  return !failed;
}

}  // namespace voxkite::platform::x11
