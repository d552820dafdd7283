// The foreground window and focus on X11, through the window manager's EWMH
// properties where it has them and the core input focus otherwise.
#include "platform/focus.hpp"

#include "platform/window_classes.hpp"
#include "platform/x11/x11_errors.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace voxkite::platform {
namespace {

using x11::ErrorTrap;

// Answers who has the foreground, the focus and a window's process or class, and activates
// windows, over one X connection that opens on first use. Public methods that talk to the server
// take the mutex, call open() and then send requests with X errors trapped, since a window can
// vanish between two requests. Lookups that start at a child window climb with parent_of() until
// something answers or the root is reached. The mutex is not recursive, so helpers ending in
// _locked expect it to be held, while client_process() and connection_process() must be called
// without it.
class X11Focus final : public Focus {
 public:
  ~X11Focus() override {
    if (display_) XCloseDisplay(display_);
  }

  std::optional<WindowId> foreground_window() override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::nullopt;
    return foreground_locked();
  }

  // Climbs from the focused window towards the root and returns the focused window itself, not
  // `window`, once `window` turns up on the path. An empty optional means the focus is elsewhere;
  // an error means that could not be determined.
  std::expected<std::optional<WindowId>, std::string> focus_inside(WindowId window) override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::unexpected(std::string("cannot open the X display"));
    ErrorTrap trap(display_);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // None and PointerRoot are special focus values, not windows whose parents could be queried.
    if (focus == None || focus == PointerRoot) return std::optional<WindowId>();
    for (Window w = focus; w != None && w != root_;) {
      if (w == window) return std::optional<WindowId>(focus);
      auto parent = parent_of(w);
      if (!parent) return std::unexpected(std::string("the window tree could not be read"));
      w = *parent;
    }
    return std::optional<WindowId>();
  }

  bool window_exists(WindowId window) override {
    std::lock_guard lock(mutex_);
    if (!open() || window == 0) return false;
    ErrorTrap trap(display_);
    XWindowAttributes attributes;
    // The attribute query waits for the server's reply, so an error for a dead window has arrived
    // before the trap is asked.
    return XGetWindowAttributes(display_, static_cast<Window>(window), &attributes) != 0 && trap.ok();
  }

  // The focus may be on a child without the property, so the nearest ancestor that carries a
  // process id decides. The value is whatever the client wrote there.
  std::optional<std::int64_t> window_process(WindowId window) override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::nullopt;
    ErrorTrap trap(display_);
    for (Window w = static_cast<Window>(window); w != None && w != root_;) {
      if (auto pid = cardinal(w, net_wm_pid_)) return static_cast<std::int64_t>(*pid);
      auto parent = parent_of(w);
      if (!parent) return std::nullopt;
      w = *parent;
    }
    return std::nullopt;
  }

  std::optional<std::string> window_class(WindowId window) override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::nullopt;
    ErrorTrap trap(display_);
    // The focus may sit on a child window without a class of its own: the nearest
    // ancestor's class names the application.
    for (Window w = static_cast<Window>(window); w != None && w != root_;) {
      XClassHint hint{nullptr, nullptr};
      if (XGetClassHint(display_, w, &hint) != 0) {
        std::optional<std::string> name;
        // The class is copied before Xlib's two strings are released; either may be null, and a
        // hint without a class lets the climb go on.
        if (hint.res_class) name = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (name) return name;
      }
      auto parent = parent_of(w);
      if (!parent) return std::nullopt;
      w = *parent;
    }
    return std::nullopt;
  }

  ClassTraits class_traits(std::string_view class_name) const override {
    return window_class_traits(class_name);
  }

  std::expected<void, std::string> activate(WindowId window, std::optional<WindowId> focus) override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::unexpected(std::string("cannot open the X display"));
    ErrorTrap trap(display_);
    const Window target = static_cast<Window>(window);
    if (window_manager_locked()) {
      // Source 2 (a pager) asks the window manager to restore and raise the window
      // even when it guards against focus stealing.
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = target;
      event.xclient.message_type = net_active_window_;
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;
      event.xclient.data.l[1] = CurrentTime;
      // The window active now goes along with the request, or 0 when there is none.
      // foreground_locked() is used because mutex_ is already held here.
      event.xclient.data.l[2] = static_cast<long>(foreground_locked().value_or(0));
      // The message goes to the root with the substructure masks because that is where a window
      // manager listens; `target` is only named inside the event.
      XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      XMapRaised(display_, target);
    }
    // Waits until the server has processed the request, so a window mapped directly above can
    // already show as viewable below. A window manager may still be working on its message.
    XSync(display_, False);
    const Window focus_window = focus ? static_cast<Window>(*focus) : target;
    XWindowAttributes attributes;
    // Focusing a window that is not viewable is a BadMatch error, so that step is skipped. Success
    // therefore means that no X error was trapped, not that the focus has moved.
    if (XGetWindowAttributes(display_, focus_window, &attributes) != 0 && attributes.map_state == IsViewable)
      XSetInputFocus(display_, focus_window, RevertToParent, CurrentTime);
    if (!trap.ok()) return std::unexpected(std::string("the window could not be activated"));
    return {};
  }

  std::int64_t current_process() const override { return static_cast<std::int64_t>(getpid()); }

  bool same_client(WindowId a, WindowId b) override {
    if (a == 0 || b == 0) return false;
    {
      // The lock ends with this block because client_process() below locks the same mutex again.
      std::lock_guard lock(mutex_);
      if (!open()) return false;
      // The server gives each connection one range of resource ids: the bits outside
      // the connection's mask name the client. The mask is the same for every client
      // (Xlib keeps ours in the display's fourth private field).
      const XID mask = reinterpret_cast<_XPrivDisplay>(display_)->private4;
      // With a mask of 0x1fffff, 0x3a00007 and 0x3a0001c both reduce to 0x3a00000 and match, while
      // 0x3c00001 reduces to 0x3c00000 and does not.
      if (mask != 0 && (a & ~static_cast<WindowId>(mask)) == (b & ~static_cast<WindowId>(mask))) return true;
    }
    // A program may fetch the clipboard through a connection of its own whose hidden
    // window names no process (LibreOffice's selection service, Alacritty): the
    // server knows the process behind every local connection.
    auto pa = client_process(a);
    // Two windows whose processes are both unknown do not count as the same client.
    return pa && pa == client_process(b);
  }

  std::optional<std::int64_t> client_process(WindowId window) override {
    // The window's own property, or an ancestor's, comes first; the server is asked about the
    // connection only when none is found.
    if (auto pid = window_process(window)) return pid;
    return connection_process(window);
  }

 private:
  // Call with mutex_ held. After a failure display_ stays null, so the next call tries to connect
  // again.
  bool open() {
    if (display_) return true;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    root_ = DefaultRootWindow(display_);
    net_active_window_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    net_supporting_wm_check_ = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    net_wm_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
    wm_state_ = XInternAtom(display_, "WM_STATE", False);
    return true;
  }

  // Reads a single 32-bit item. A missing property, another type or an empty value all give
  // nullopt.
  std::optional<unsigned long> property_value(Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, property, 0, 1, False, type, &actual, &format, &count, &after, &data) !=
        Success)
      return std::nullopt;
    std::optional<unsigned long> value;
    // Xlib hands out format 32 items as longs, even where a long has 64 bits, hence the cast to
    // unsigned long.
    if (data && actual == type && format == 32 && count == 1) value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
  }
  // The process of the local client that made `window` (X-Resource); none for a
  // remote client or a server without the extension.
  std::optional<std::int64_t> connection_process(WindowId window) {
    std::lock_guard lock(mutex_);
    if (!open()) return std::nullopt;
    int event_base = 0, error_base = 0;
    if (!XResQueryExtension(display_, &event_base, &error_base)) return std::nullopt;
    ErrorTrap trap(display_);
    // Any resource id of a client identifies it here, so the window id is enough; the mask asks
    // for the process id only.
    XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display_, 1, &spec, &count, &values) != Success) return std::nullopt;
    std::optional<std::int64_t> pid;
    for (long i = 0; i < count && !pid; ++i)
      if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
        const pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) pid = static_cast<std::int64_t>(p);
      }
    XResClientIdsDestroy(count, values);
    return pid;
  }

  std::optional<unsigned long> cardinal(Window w, Atom property) { return property_value(w, property, XA_CARDINAL); }

  // A window manager that keeps the EWMH check window alive.
  bool window_manager_locked() {
    // A root property can outlive the window manager that set it, so the window it names must
    // exist and name itself too: if the root says 0x600001, window 0x600001 must also say
    // 0x600001.
    auto check = property_value(root_, net_supporting_wm_check_, XA_WINDOW);
    if (!check || *check == 0) return false;
    auto again = property_value(static_cast<Window>(*check), net_supporting_wm_check_, XA_WINDOW);
    return again && *again == *check;
  }

  std::optional<WindowId> foreground_locked() {
    ErrorTrap trap(display_);
    if (window_manager_locked()) {
      Atom actual = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, root_, net_active_window_, 0, 1, False, XA_WINDOW, &actual, &format, &count,
                             &after, &data) == Success &&
          actual == XA_WINDOW) {
        Window active = (data && count == 1) ? *reinterpret_cast<Window*>(data) : None;
        if (data) XFree(data);
        // A window manager that reports no active window is believed; only a missing or mistyped
        // property leads on to the input focus.
        if (active == None) return std::nullopt;
        return static_cast<WindowId>(active);
      }
      if (data) XFree(data);
    }
    // No window manager answers: the top-level window that holds the input focus.
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == root_) return std::nullopt;
    Window top = focus;
    // Stops at the direct child of the root, which may be a window manager's frame rather than the
    // client's own window.
    for (;;) {
      auto parent = parent_of(top);
      if (!parent) return std::nullopt;
      if (*parent == root_ || *parent == None) break;
      top = *parent;
    }
    // Prefers the client window found inside a frame; without one, the top-level window stands for
    // itself.
    return static_cast<WindowId>(client_of(top, 0).value_or(top));
  }

  // The window carrying WM_STATE at or below `w` (the client inside a frame).
  std::optional<Window> client_of(Window w, int depth) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A read of length zero fetches no data and only tells whether the property exists: `actual`
    // stays None when it does not.
    if (XGetWindowProperty(display_, w, wm_state_, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after,
                           &data) == Success) {
      if (data) XFree(data);
      if (actual != None) return w;
    }
    // `w` starts at depth 0, so windows up to three levels below it are examined, which bounds the
    // number of round trips.
    if (depth >= 3) return std::nullopt;
    Window root = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return std::nullopt;
    // The list is copied so that Xlib's memory is released before the recursion.
    std::vector<Window> kids(children, children + n);
    if (children) XFree(children);
    for (auto child : kids)
      if (auto found = client_of(child, depth + 1)) return found;
    return std::nullopt;
  }

  // Nullopt means the query failed, while a contained None means there is no parent, as for the
  // root; callers treat the two differently.
  std::optional<Window> parent_of(Window w) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    return parent;
  }

  // Guards the connection and the fields below, which open() fills in together.
  std::mutex mutex_;
  Display* display_ = nullptr;
  Window root_ = None;
  Atom net_active_window_ = None, net_supporting_wm_check_ = None, net_wm_pid_ = None, wm_state_ = None;
};

}  // namespace

// Each call makes an object with its own connection, closed when the last owner lets go.
std::shared_ptr<Focus> system_focus() { return std::make_shared<X11Focus>(); }

}  // namespace voxkite::platform
