// X helpers for tests that type on a display of their own: XTest keys from a
// connection of the test's (through the server's XTest keyboard, or through its own
// keyboard device, which stands for the user's physical keyboard), and a focused GTK
// window with an entry that writes down every key event it receives.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace voxkite::test {

// Iterates the default main context until `done` holds (at most `limit`, which only
// bounds a failure: a loaded machine can hold a key's way through the X server and the
// hook's threads for seconds).
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class XTestKeys {
 public:
  XTestKeys() : dpy_(XOpenDisplay(nullptr)) {}
  ~XTestKeys() {
    if (physical_) XCloseDevice(dpy_, physical_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  explicit operator bool() const { return dpy_ != nullptr; }
  Display* display() const { return dpy_; }
  KeyCode code(KeySym sym) const { return XKeysymToKeycode(dpy_, sym); }
  // Loads a layout with setxkbmap (`args` its arguments: "-layout ru,us -variant ,"),
  // starting in its first group. A load can fail when a server of another test
  // session with the same display number compiles one at the same moment: it is
  // tried again.
  bool set_layout(const std::string& args) {
    bool set = false;
    for (int attempt = 0; attempt < 5 && !set; ++attempt) set = std::system(("setxkbmap " + args).c_str()) == 0;
    XkbLockGroup(dpy_, XkbUseCoreKbd, 0);
    XSync(dpy_, False);
    return set;
  }
  void key(KeyCode code, bool down) {
    XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  // The server's own keyboard device (not the XTest one): the keyboard under the
  // user's fingers, which the program's key synthesis does not share. False when the
  // server has none.
  bool open_physical() {
    if (physical_) return true;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(dpy_, XIAllDevices, &count);
    int id = -1;
    for (int i = 0; i < count && id < 0; ++i)
      if (devices[i].use == XISlaveKeyboard && !std::strstr(devices[i].name, "XTEST")) id = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    if (id >= 0) physical_ = XOpenDevice(dpy_, static_cast<XID>(id));
    return physical_ != nullptr;
  }
  // A key on that keyboard.
  void physical_key(KeyCode code, bool down) {
    XTestFakeDeviceKeyEvent(dpy_, physical_, code, down ? True : False, nullptr, 0, CurrentTime);
    XSync(dpy_, False);
  }
  // A press and its release on that keyboard in one request batch: the server takes
  // both before any other client is heard.
  void physical_tap(KeyCode code) {
    XTestFakeDeviceKeyEvent(dpy_, physical_, code, True, nullptr, 0, CurrentTime);
    XTestFakeDeviceKeyEvent(dpy_, physical_, code, False, nullptr, 0, CurrentTime);
    XSync(dpy_, False);
  }
  // Presses on that keyboard in one request batch: the server takes them all before
  // any other client is heard.
  void physical_presses(const std::vector<KeyCode>& codes) {
    for (KeyCode code : codes) XTestFakeDeviceKeyEvent(dpy_, physical_, code, True, nullptr, 0, CurrentTime);
    XSync(dpy_, False);
  }
  // The keys the XTest keyboard holds down.
  std::vector<KeyCode> synthetic_down() const {
    std::vector<KeyCode> out;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(dpy_, XIAllDevices, &count);
    int id = -1;
    for (int i = 0; i < count && id < 0; ++i)
      if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST")) id = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    XDevice* device = id >= 0 ? XOpenDevice(dpy_, static_cast<XID>(id)) : nullptr;
    if (!device) return out;
    if (XDeviceState* state = XQueryDeviceState(dpy_, device)) {
      XInputClass* c = state->data;
      for (int i = 0; i < state->num_classes; ++i) {
        if (c->c_class == KeyClass) {
          auto* k = reinterpret_cast<XKeyState*>(c);
          for (int code = 0; code < 256; ++code)
            if (k->keys[code / 8] & (1 << (code % 8))) out.push_back(static_cast<KeyCode>(code));
        }
        c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(dpy_, device);
    return out;
  }
  // Whether the keyboard as applications see it (every device together) holds `code`.
  bool is_down(KeyCode code) const {
    char down[32];
    XQueryKeymap(dpy_, down);
    return down[code / 8] & (1 << (code % 8));
  }
  // A keycode the current layout binds to nothing; 0 when there is none.
  KeyCode spare_keycode() const {
    int min = 0, max = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    for (int kc = max; kc >= min; --kc) {
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(kc), 1, &per);
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && syms[i] == NoSymbol;
      XFree(syms);
      if (empty) return static_cast<KeyCode>(kc);
    }
    return 0;
  }
  // Binds `sym` to `to` alone and takes it from `from` (a keyboard mapping change).
  void move_keysym(KeySym sym, KeyCode from, KeyCode to) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(dpy_, to, 1, &sym, 1);
    XChangeKeyboardMapping(dpy_, from, 1, &none, 1);
    XSync(dpy_, False);
  }
  void down(KeySym sym) { key(code(sym), true); }
  void up(KeySym sym) { key(code(sym), false); }

 private:
  Display* dpy_;
  XDevice* physical_ = nullptr;
};

// A window holding one entry; the entry writes down "press <keyname>" and
// "release <keyname>" for each key event it receives, and the event's modifier state.
class EntryWindow {
 public:
  EntryWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "probe");
    gtk_window_set_default_size(GTK_WINDOW(window_), 300, 80);
    entry_ = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window_), entry_);
    g_signal_connect(entry_, "key-press-event", G_CALLBACK(on_key), this);
    g_signal_connect(entry_, "key-release-event", G_CALLBACK(on_key), this);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  ~EntryWindow() { gtk_widget_destroy(window_); }
  bool wait_focused() {
    return pump_until([&] {
      if (!gtk_window_is_active(GTK_WINDOW(window_))) gtk_window_present(GTK_WINDOW(window_));
      return gtk_window_is_active(GTK_WINDOW(window_)) && gtk_widget_has_focus(entry_);
    });
  }
  // What stands between the window and the focus, for a failure's message: the
  // window's state, who has the input focus and whether another client holds the
  // keyboard (a grab keeps the focus where it is).
  std::string focus_report() const {
    std::string out = std::string("active=") + (gtk_window_is_active(GTK_WINDOW(window_)) ? "1" : "0") +
                      " entry_focus=" + (gtk_widget_has_focus(entry_) ? "1" : "0") +
                      " mapped=" + (gtk_widget_get_mapped(window_) ? "1" : "0");
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return out + " (no window)";
    out += " window=" + std::to_string(GDK_WINDOW_XID(gdk));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkWindow* active = gdk_screen_get_active_window(gtk_widget_get_screen(window_));  // _NET_ACTIVE_WINDOW
    G_GNUC_END_IGNORE_DEPRECATIONS
    out += " net_active=" + (active ? std::to_string(GDK_WINDOW_XID(active)) : std::string("none"));
    if (active) g_object_unref(active);
    // A connection of its own: the grab's probe must not touch GDK's.
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out + " (no display)";
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    out += " input_focus=" + std::to_string(focus);
    const int grab = XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    out += grab == AlreadyGrabbed ? " keyboard=grabbed by another client" : grab == GrabFrozen ? " keyboard=frozen" : " keyboard=free";
    if (grab == GrabSuccess) XUngrabKeyboard(dpy, CurrentTime);
    XCloseDisplay(dpy);
    return out;
  }
  const std::vector<std::string>& events() const { return events_; }
  // The modifier state (Shift 0x1 ... Mod5 0x80) of each of `events()`.
  const std::vector<unsigned>& states() const { return states_; }
  void clear_events() {
    events_.clear();
    states_.clear();
  }
  bool saw(const std::string& e) const {
    for (auto& x : events_)
      if (x == e) return true;
    return false;
  }
  std::string text() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }
  GtkWidget* window() const { return window_; }
  GtkWidget* entry() const { return entry_; }

 private:
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer self) {
    const char* name = gdk_keyval_name(e->keyval);
    auto* me = static_cast<EntryWindow*>(self);
    me->events_.push_back(std::string(e->type == GDK_KEY_PRESS ? "press " : "release ") + (name ? name : "?"));
    me->states_.push_back(e->state & 0xff);
    return FALSE;
  }
  GtkWidget* window_;
  GtkWidget* entry_;
  std::vector<std::string> events_;
  std::vector<unsigned> states_;
};

}  // namespace voxkite::test
