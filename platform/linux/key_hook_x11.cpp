// The keyboard hook on X11. Keys are read as XInput2 raw events on the root window of
// a connection of the hook thread's own: they arrive for every key whichever client
// gets the event, synthetic (XTest) ones included. A swallowed key is a passive grab
// of that key (any modifiers) on the root window, made on a second connection of the
// same thread: the server does not send raw events to the client whose grab holds
// the keyboard, so the reading connection must never be the grabbing one.
//
// While a swallowed key is held its grab holds the whole keyboard, so every other key
// of the hold comes to us instead of the focused window. A press that the rules keep
// (the cancel key) stays with us. Any other press is handed on: the grab is let go
// and the press is replayed with XTest, together with the key events that reached us
// after it while the grab still held the keyboard (a quick tap's release among them:
// without it the replayed key would stay down and repeat); it then reaches the
// focused window (or a shortcut registered for it), and so does the rest of the hold,
// the held key's release included. The keyboard is not grabbed again for that
// release: every grab and ungrab sends focus events, and a window manager that reads
// them at the wrong moment moves the focus away from the window the user dictates
// into. The replayed press's own raw event is not counted a second time. The handed-on
// key carries the held key's modifier (with right Alt held, a key arrives with Alt),
// as X keeps the modifier state of the keys that are down; a window manager binding
// of that combination takes it first.
#include "platform/key_hook.hpp"
#include "platform/linux/x11_keys.hpp"

#include "base/log.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

namespace voxkite::platform {
namespace {

class X11KeyHook final : public KeyHook {
 public:
  std::expected<void, std::string> run(OnKey on_key) override {
    if (auto r = conn_.open(); !r) return r;
    Display* dpy = conn_.display();
    int event = 0, error = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event, &error))
      return std::unexpected(std::string("the X server has no XInput extension"));
    int major = 2, minor = 2;  // 2.1 and later deliver raw events during grabs too
    if (XIQueryVersion(dpy, &major, &minor) != Success) return std::unexpected(std::string("XInput 2 is not available"));
    int tev = 0, terr = 0, tmaj = 0, tmin = 0;
    if (!XTestQueryExtension(dpy, &tev, &terr, &tmaj, &tmin))
      return std::unexpected(std::string("the X server has no XTest extension"));
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    grab_dpy_ = XOpenDisplay(nullptr);
    if (!grab_dpy_) return std::unexpected(std::string("cannot open the X display"));
    conn_.add_display(grab_dpy_, [this](XEvent& ev) { on_grab_event(ev); });
    on_key_ = std::move(on_key);
    remap();
    {
      std::lock_guard lock(mutex_);
      running_ = true;
    }
    regrab();
    conn_.run([this](XEvent& ev) { on_event(ev); });
    return {};
  }

  void set_swallowed(std::vector<std::uint8_t> vks) override {
    bool running;
    {
      std::lock_guard lock(mutex_);
      wanted_ = std::move(vks);
      running = running_;
    }
    // Waits for the grabs, so that a key pressed after this call meets them.
    if (running) (void)conn_.call([this] { regrab(); });
  }

 private:
  void remap() {
    Display* dpy = conn_.display();
    vk_of_.fill(0);
    int min = 0, max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    for (int kc = min; kc <= max; ++kc) {
      std::uint8_t vk = x11::vk_for_keysym(XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(kc), 0, 0));
      vk_of_[static_cast<std::size_t>(kc)] = vk;
    }
  }

  // Grabs the wanted keys on the current layout's keycodes, releasing the others.
  void regrab() {
    Display* dpy = grab_dpy_;
    std::vector<std::uint8_t> wanted;
    {
      std::lock_guard lock(mutex_);
      wanted = wanted_;
    }
    std::set<KeyCode> codes;
    for (std::uint8_t vk : wanted)
      for (KeyCode kc : x11::keycodes_for(dpy, x11::keysym_for_vk(vk))) codes.insert(kc);
    xcb_connection_t* c = XGetXCBConnection(dpy);
    xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(dpy));
    XFlush(dpy);
    for (KeyCode kc : grabbed_)
      if (!codes.count(kc)) xcb_ungrab_key(c, kc, root, XCB_MOD_MASK_ANY);
    std::set<KeyCode> now;
    for (KeyCode kc : codes) {
      if (grabbed_.count(kc)) {
        now.insert(kc);
        continue;
      }
      auto cookie = xcb_grab_key_checked(c, 1, root, XCB_MOD_MASK_ANY, kc, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
        log::err("keyboard hook: key {} stays visible to other programs (X error {})", int(kc), int(e->error_code));
        std::free(e);
        continue;
      }
      now.insert(kc);
    }
    xcb_flush(c);
    grabbed_ = std::move(now);
    // The held key is no longer ours to keep: let the keyboard go.
    if (held_ && !grabbed_.count(held_)) release_keyboard();
  }

  // The ungrab is done when this returns: sent later, it would end the grab of a key
  // pressed meanwhile (after a key change, whose caller goes on at once), and that
  // key's release would reach the focused window.
  void release_keyboard() {
    if (held_) {
      XUngrabKeyboard(grab_dpy_, CurrentTime);
      XSync(grab_dpy_, False);
    }
    held_ = 0;
  }

  // The reading connection: mapping changes and raw key events.
  void on_event(XEvent& ev) {
    Display* dpy = conn_.display();
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      remap();
      regrab();
      return;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(dpy, &ev.xcookie)) return;
    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
    int type = ev.xcookie.evtype;
    KeyCode kc = static_cast<KeyCode>(raw->detail);
    XFreeEventData(dpy, &ev.xcookie);
    if (type != XI_RawKeyPress && type != XI_RawKeyRelease) return;
    if (type == XI_RawKeyPress && replayed_.erase(kc)) return;
    const bool keep = on_key_ && on_key_(KeyEvent{vk_of_[kc], type == XI_RawKeyPress});
    // The grabbed keys are kept by their grabs; for another key the answer matters
    // only while a hold's grab has its press (read in on_grab_event).
    if (type == XI_RawKeyPress && !grabbed_.count(kc)) {
      if (keep)
        kept_.insert(kc);
      else
        kept_.erase(kc);
    }
  }

  // The grabbing connection: key events our grabs took from the focused window.
  void on_grab_event(XEvent& ev) {
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      return;
    }
    if (ev.type == KeyPress) {
      KeyCode kc = static_cast<KeyCode>(ev.xkey.keycode);
      if (grabbed_.count(kc)) {
        if (!held_) held_ = kc;
        return;
      }
      if (!held_) return;
      // Another key during the hold. The server sent this press's raw event before
      // it: read it first, for the rules' answer and so that the one skipped later is
      // the replayed press's.
      drain_raw_events();
      if (kept_.erase(kc)) return;  // the rules keep it: the hold stays ours
      hand_on(kc);
      return;
    }
    // The server ends a key's grab by itself with that key's release. An ungrab sent
    // now would come after it, and would end the grab of the next swallowed key if
    // that one is already down (a quick tap after a hold), whose release would then
    // reach the focused window.
    if (ev.type == KeyRelease && ev.xkey.keycode == held_) held_ = 0;
  }

  // Lets the keyboard go and replays `kc`'s press, then the key events that reached
  // us after it while the grab still held the keyboard, in their order.
  void hand_on(KeyCode kc) {
    if (!replayed_.insert(kc).second) return;
    XUngrabKeyboard(grab_dpy_, CurrentTime);
    XSync(grab_dpy_, False);
    held_ = 0;
    std::vector<std::pair<KeyCode, bool>> queued;
    XEvent ev;
    while (XCheckIfEvent(grab_dpy_, &ev, &is_key_event, nullptr))
      if (!grabbed_.count(static_cast<KeyCode>(ev.xkey.keycode)))  // ours anyway
        queued.emplace_back(static_cast<KeyCode>(ev.xkey.keycode), ev.type == KeyPress);
    // Their raw events came first: the rules' answers for them.
    drain_raw_events();
    std::vector<std::pair<KeyCode, bool>> replay{{kc, true}};
    for (auto [code, down] : queued) {
      if (down && (kept_.erase(code) || !replayed_.insert(code).second)) continue;
      replay.emplace_back(code, down);
    }
    Display* dpy = conn_.display();
    for (auto [code, down] : replay) {
      // A press of a key the server holds down would be an auto-repeat, which the
      // server sends late; a release first makes it a fresh press. (A release of a
      // key that is up already is dropped by the server.)
      XTestFakeKeyEvent(dpy, code, False, CurrentTime);
      if (down) XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    }
    XFlush(dpy);
  }

  // Reads every raw event the server has sent so far.
  void drain_raw_events() {
    Display* dpy = conn_.display();
    XSync(dpy, False);
    while (XPending(dpy) > 0) {
      XEvent raw;
      XNextEvent(dpy, &raw);
      on_event(raw);
    }
  }

  static Bool is_key_event(Display*, XEvent* ev, XPointer) { return ev->type == KeyPress || ev->type == KeyRelease; }

  x11::Connection conn_;
  Display* grab_dpy_ = nullptr;  // closed by conn_
  int xi_opcode_ = 0;
  OnKey on_key_;
  std::array<std::uint8_t, 256> vk_of_{};
  std::mutex mutex_;
  bool running_ = false;
  std::vector<std::uint8_t> wanted_;
  std::set<KeyCode> grabbed_;  // hook thread only, as the members below
  KeyCode held_ = 0;           // the swallowed key whose grab holds the keyboard
  std::set<KeyCode> replayed_;
  std::set<KeyCode> kept_;  // presses of ungrabbed keys that the rules keep
};

}  // namespace

std::shared_ptr<KeyHook> make_key_hook() { return std::make_shared<X11KeyHook>(); }

}  // namespace voxkite::platform
