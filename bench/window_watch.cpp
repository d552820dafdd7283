#include "bench/window_watch.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstring>

namespace voxkite::bench {

namespace {
// A window can go away between its event and our question about it.
int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

WindowWatch::WindowWatch(std::string title, int min_width) : title_(std::move(title)), min_width_(min_width) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XSetErrorHandler(ignore_errors);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  display_ = d;
  ok_ = true;
  thread_ = std::thread([this] { loop(); });
}

WindowWatch::~WindowWatch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

std::optional<std::chrono::steady_clock::time_point> WindowWatch::first_mapped() const {
  std::lock_guard lock(mutex_);
  return mapped_;
}

void WindowWatch::loop() {
  auto* d = static_cast<Display*>(display_);
  auto matches = [&](Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < min_width_) return false;
    char* name = nullptr;
    bool same = XFetchName(d, w, &name) && name && title_ == name;
    if (name) XFree(name);
    return same;
  };
  while (!stop_) {
    if (!XPending(d)) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 20);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    const auto now = std::chrono::steady_clock::now();
    Window candidate = 0;
    if (e.type == CreateNotify && e.xcreatewindow.parent == DefaultRootWindow(d)) {
      // The client's own map comes to its own structure events, wherever the window
      // manager puts it; it may be mapped already when we ask.
      XSelectInput(d, e.xcreatewindow.window, StructureNotifyMask);
      candidate = e.xcreatewindow.window;
    } else if (e.type == MapNotify) {
      candidate = e.xmap.window;
    }
    if (candidate && matches(candidate)) {
      std::lock_guard lock(mutex_);
      if (!mapped_) mapped_ = now;
    }
  }
}

}  // namespace voxkite::bench
