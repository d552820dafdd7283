// X helpers for tests that type on a display of their own: XTest keys from a
// connection of the test's, and a focused GTK window with an entry that writes down
// every key event it receives.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <chrono>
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
    if (dpy_) XCloseDisplay(dpy_);
  }
  explicit operator bool() const { return dpy_ != nullptr; }
  Display* display() const { return dpy_; }
  KeyCode code(KeySym sym) const { return XKeysymToKeycode(dpy_, sym); }
  void key(KeyCode code, bool down) {
    XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
    XSync(dpy_, False);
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
};

// A window holding one entry; the entry writes down "press <keyname>" and
// "release <keyname>" for each key event it receives.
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
  const std::vector<std::string>& events() const { return events_; }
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
    static_cast<EntryWindow*>(self)->events_.push_back(std::string(e->type == GDK_KEY_PRESS ? "press " : "release ") +
                                                       (name ? name : "?"));
    return FALSE;
  }
  GtkWidget* window_;
  GtkWidget* entry_;
  std::vector<std::string> events_;
};

}  // namespace voxkite::test
