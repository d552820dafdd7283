// The keyboard hook on X11. Keys are read as XInput2 raw events on the root window of
// a connection of the hook thread's own: they arrive for every key whichever client
// gets the event, synthetic (XTest) ones included. A swallowed key is a passive grab
// of every keycode that stands for it (any group of the layout: right Alt is Alt_R on
// some layouts and ISO_Level3_Shift on AltGr ones), any modifiers, on the root window,
// made on a second connection of the same thread: the server does not send raw events
// to the client whose grab holds the keyboard, so the reading connection must never be
// the grabbing one. The grabs follow every keyboard mapping or layout change.
//
// A swallowed key's press activates its grab, which holds the whole keyboard while
// the key is down; the focused window would get nothing else, and the key's modifier
// (Alt, AltGr) stays in the keyboard state. So the hook lets the keyboard go at once:
// - first the keys kept during a hold (the cancel key) are grabbed on their own, one
//   modifier state at a time, so that Escape cancels whatever was typed before it;
// - then the held key is released through XTest while its grab still holds the
//   keyboard: the release comes to us, ends the grab, and takes the key's modifier
//   off, so the keys typed during the hold reach the focused window as if it were up;
// - a key that reached the grab before that is replayed through XTest, with the key
//   events after it (a quick tap's release among them); a replayed key the user still
//   holds is first released (to us, still under the grab) so that its replay is a
//   fresh press and not an auto-repeat. A press the rules keep stays with us, and is
//   released through XTest under the grab too when its release has not come yet
//   (the user's would otherwise reach the focused window on its own);
// - keys typed after the grab's end reach the window straight away, so the grab ends
//   only once no key has reached it for a moment, and the replay goes out in the same
//   request batch as the releases that end it: the keys keep the order they were
//   typed in;
// - what comes after the grab's end (the key pressed again at once, starting a grab
//   of its own) is left for that grab's own let-go;
// - the user's release of the held key is then not delivered by the server (the key
//   is up already): nothing of it reaches the focused window. Its raw event ends the
//   hold and its grabs of the cancel key.
// The keyboard is never grabbed actively: every grab and ungrab sends focus events, and
// a window manager that reads them at the wrong moment moves the focus away from the
// window the user dictates into.
//
// The XTest keyboard is a device of its own: a key pressed through it stays down there
// until XTest releases it, and a later XTest press of it would be dropped (a modifier)
// or taken for an auto-repeat. So every key the hook presses through XTest is released
// through XTest once the user lets it go. The raw events of the hook's own XTest events
// are not counted as the user's.
#include "platform/key_hook.hpp"
#include "platform/x11/hook_grabs.hpp"
#include "platform/x11/x11_keys.hpp"

#include "base/log.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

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
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_error = 0;
    if (XkbQueryExtension(dpy, nullptr, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor))
      XkbSelectEvents(dpy, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                      XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    else
      xkb_event_ = -1;
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    xtest_id_ = xtest_keyboard(dpy);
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
    // Waits for the grabs, so that a key pressed after this call meets them. The
    // events the server has sent so far are read first, and the layout afresh: a
    // layout change made before this call may still be on its way to us.
    if (running) (void)conn_.call([this] {
      drain_raw_events();
      remap();
      regrab();
    });
  }

  void set_kept_in_hold(std::vector<std::uint8_t> vks) override {
    bool running;
    {
      std::lock_guard lock(mutex_);
      in_hold_ = std::move(vks);
      running = running_;
    }
    if (running) (void)conn_.call([this] { remap(); });
  }

 private:
  using Codes = std::set<KeyCode>;

  static int xtest_keyboard(Display* dpy) {
    int count = 0, id = -1;
    XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &count);
    for (int i = 0; i < count && id < 0; ++i)
      if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST")) id = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    return id;
  }

  // Reads the layout afresh: each keycode's virtual-key code and the keycodes of the
  // keys kept during a hold.
  void remap() {
    Display* dpy = conn_.display();
    vk_of_ = x11::vk_table(dpy);
    std::vector<std::uint8_t> in_hold;
    {
      std::lock_guard lock(mutex_);
      in_hold = in_hold_;
    }
    in_hold_codes_.clear();
    for (std::uint8_t vk : in_hold)
      for (KeyCode kc : x11::keycodes_for_vk(dpy, vk)) in_hold_codes_.insert(kc);
    if (!hold_grabs_.empty()) {
      // Only the keys the new layout no longer keeps are let go: a grab is by keycode,
      // whatever the layout, and one dropped to be taken again leaves the key to the
      // focused window meanwhile (an Escape then cancels and also reaches the window).
      // A hold sees many layout events: the server sends them as the keyboard's events
      // switch between its devices, the XTest keyboard among them.
      Codes gone;
      for (KeyCode kc : hold_grabs_)
        if (!in_hold_codes_.count(kc)) gone.insert(kc);
      if (!gone.empty()) drop_hold_grabs(gone);
      grab_hold_keys();
    }
  }

  // Grabs the wanted keys on the current layout's keycodes, releasing the others.
  void regrab() {
    std::vector<std::uint8_t> wanted;
    {
      std::lock_guard lock(mutex_);
      wanted = wanted_;
    }
    Codes codes;
    for (std::uint8_t vk : wanted)
      for (KeyCode kc : x11::keycodes_for_vk(conn_.display(), vk)) codes.insert(kc);
    for (KeyCode kc : grabbed_)
      if (!codes.count(kc)) ungrab(kc);
    Codes now;
    for (KeyCode kc : codes)
      if (grabbed_.count(kc) || grab(kc)) now.insert(kc);
    xcb_flush(XGetXCBConnection(grab_dpy_));
    grabbed_ = std::move(now);
    // A held key that is no longer ours: the keyboard is let go, the hold forgotten.
    if (hold_ && !grabbed_.count(hold_)) {
      // Done when this returns: sent later, it would end the grab of a key pressed
      // meanwhile (after a key change, whose caller goes on at once).
      if (active_ == hold_) {
        XUngrabKeyboard(grab_dpy_, active_time_);
        XSync(grab_dpy_, False);
        active_ = 0;
      }
      end_hold();
    }
  }

  bool grab(KeyCode kc) {
    xcb_connection_t* c = XGetXCBConnection(grab_dpy_);
    xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(grab_dpy_));
    XFlush(grab_dpy_);
    auto cookie = xcb_grab_key_checked(c, 1, root, XCB_MOD_MASK_ANY, kc, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
      log::err("keyboard hook: key {} stays visible to other programs (X error {})", int(kc), int(e->error_code));
      std::free(e);
      return false;
    }
    return true;
  }

  void ungrab(KeyCode kc) {
    XFlush(grab_dpy_);
    xcb_ungrab_key(XGetXCBConnection(grab_dpy_), kc, static_cast<xcb_window_t>(DefaultRootWindow(grab_dpy_)),
                   XCB_MOD_MASK_ANY);
  }

  // The keys kept during a hold, once the hold's own grab has let the keyboard go.
  // They are grabbed one modifier state at a time: the window manager keeps some
  // combinations of them (Alt+Escape), which refuse a grab of any modifiers; those
  // states stay the window manager's. The states taken are noted for the program's
  // global shortcuts, whose grab of the key these refuse meanwhile.
  void grab_hold_keys(const Codes& except = {}) {
    xcb_connection_t* c = XGetXCBConnection(grab_dpy_);
    xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(grab_dpy_));
    XFlush(grab_dpy_);
    auto& record = x11::HookGrabs::of_process();
    for (KeyCode kc : in_hold_codes_) {
      if (grabbed_.count(kc) || hold_grabs_.count(kc) || except.count(kc)) continue;
      auto lock = record.lock();
      std::vector<xcb_void_cookie_t> cookies;
      for (unsigned state = 0; state < 256; ++state)
        cookies.push_back(xcb_grab_key_checked(c, 1, root, static_cast<std::uint16_t>(state), kc,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      std::set<unsigned> taken;
      for (unsigned state = 0; state < cookies.size(); ++state) {
        if (xcb_generic_error_t* e = xcb_request_check(c, cookies[state]))
          std::free(e);
        else
          taken.insert(state);
      }
      record.held(kc, std::move(taken));
      hold_grabs_.insert(kc);
    }
    xcb_flush(c);
  }
  void drop_hold_grabs(const std::optional<Codes>& only = std::nullopt) {
    xcb_connection_t* c = XGetXCBConnection(grab_dpy_);
    xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(grab_dpy_));
    XFlush(grab_dpy_);
    auto& record = x11::HookGrabs::of_process();
    auto lock = record.lock();
    Codes dropped;
    for (auto it = hold_grabs_.begin(); it != hold_grabs_.end();) {
      if (only && !only->count(*it)) {
        ++it;
        continue;
      }
      for (unsigned state = 0; state < 256; ++state) xcb_ungrab_key(c, *it, root, static_cast<std::uint16_t>(state));
      dropped.insert(*it);
      it = hold_grabs_.erase(it);
    }
    if (dropped.empty()) {
      xcb_flush(c);
      return;
    }
    // The key is free for the program's shortcuts once the server has taken the ungrabs.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::vector<std::function<void()>> waiters;
    for (KeyCode kc : dropped)
      for (auto& then : record.let_go(kc)) waiters.push_back(std::move(then));
    lock.unlock();
    for (auto& then : waiters) then();
  }

  void end_hold() {
    hold_ = 0;
    drop_hold_grabs();
  }

  // A key event through XTest (on the reading connection unless `on` is given); its
  // raw event is ours.
  void fake(KeyCode kc, bool down, Display* on = nullptr) {
    XTestFakeKeyEvent(on ? on : conn_.display(), kc, down ? True : False, CurrentTime);
    own_.emplace_back(kc, down);
    if (down)
      ours_down_.insert(kc);
    else
      ours_down_.erase(kc);
  }

  bool is_own(KeyCode kc, bool down) {
    auto it = std::find(own_.begin(), own_.end(), std::pair{kc, down});
    if (it == own_.end()) return false;
    own_.erase(it);
    return true;
  }

  bool is_layout_event(const XEvent& ev) const {
    if (ev.type == MappingNotify) return true;
    if (xkb_event_ < 0 || ev.type != xkb_event_) return false;
    const auto& xkb = reinterpret_cast<const XkbEvent&>(ev);
    return xkb.any.xkb_type == XkbNewKeyboardNotify || xkb.any.xkb_type == XkbMapNotify;
  }

  // The reading connection: layout changes and raw key events.
  void on_event(XEvent& ev) {
    Display* dpy = conn_.display();
    if (is_layout_event(ev)) {
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
      remap();
      regrab();
      return;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(dpy, &ev.xcookie)) return;
    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
    int type = ev.xcookie.evtype;
    KeyCode kc = static_cast<KeyCode>(raw->detail);
    const int source = raw->sourceid;
    XFreeEventData(dpy, &ev.xcookie);
    if (type != XI_RawKeyPress && type != XI_RawKeyRelease) return;
    const bool down = type == XI_RawKeyPress;
    // Ours come from the XTest keyboard; the user's real keys never do.
    if (source == xtest_id_ && is_own(kc, down)) return;
    if (down)
      user_down_.insert(kc);
    else
      user_down_.erase(kc);
    const bool keep = on_key_ && on_key_(KeyEvent{vk_of_[kc], down});
    // The grabbed keys are kept by their grabs; for another key the answer matters
    // only while a hold's grab has its press (read in on_grab_event).
    if (down && !grabbed_.count(kc)) {
      if (keep)
        kept_.insert(kc);
      else
        kept_.erase(kc);
    }
    // The hold follows the raw events, which may be read before the grab's own
    // events of the same keys.
    if (down && grabbed_.count(kc) && !hold_) hold_ = kc;
    if (!down) {
      // The user let go of a key we pressed through XTest: let it go there too.
      if (ours_down_.count(kc)) {
        fake(kc, false);
        XFlush(dpy);
      }
      if (kc == hold_) end_hold();
    }
  }

  // The grabbing connection: key events our grabs took from the focused window.
  void on_grab_event(XEvent& ev) {
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      return;
    }
    const KeyCode kc = static_cast<KeyCode>(ev.xkey.keycode);
    if (ev.type == KeyRelease) {
      // The grabbed key's release ends its grab.
      if (kc == active_) active_ = 0;
      return;
    }
    if (ev.type != KeyPress) return;
    if (grabbed_.count(kc)) {
      // A swallowed key's press: the keyboard is let go at once (see the top). Through
      // whichever grab it came, the keyboard is ours now and the let-go ends that grab.
      active_ = kc;
      active_time_ = ev.xkey.time;
      drain_raw_events();
      return let_go(0);
    }
    if (hold_grabs_.count(kc) && !active_) {
      active_ = kc;
      active_time_ = ev.xkey.time;
    } else if (!active_) {
      return;
    }
    // Another key during the hold. The server sent this press's raw event before it:
    // read it first, for the rules' answer and so that its replay is told apart.
    drain_raw_events();
    if (kept_.erase(kc)) return;  // the rules keep it: the hold stays ours
    let_go(kc);
  }

  // How long no key must have reached the hold's grab before it ends, and the longest
  // wait for that (the user typing on and on).
  static constexpr std::chrono::milliseconds kQuietBeforeEnd{5};
  static constexpr std::chrono::milliseconds kLongestQuietWait{50};

  // Ends the grab that holds the keyboard (its key released through XTest, which
  // takes the key's modifier off) and hands on `kc`'s press (0: none) and the key
  // events that reached us while the grab held the keyboard, as if the held key were
  // up. The keys kept during a hold are grabbed on their own before the keyboard goes.
  void let_go(KeyCode kc) {
    std::vector<std::pair<KeyCode, bool>> replay;
    if (kc) replay.emplace_back(kc, true);
    Codes skipped;  // presses the rules keep, with their releases
    bool active_let_go = false;
    // What came under the grab that holds the keyboard, and no further: once its key's
    // release is in (the user's or ours) a key event here is a press that started a
    // grab of its own (the push-to-talk key again, the cancel key), and so is a
    // swallowed key's press in any case. Those stay queued for on_grab_event.
    TakeUntil until{this};
    // Takes the key events queued on the grabbing connection, minus `ours` (releases
    // we sent under the grab), into the replay.
    // `sync` false: only what has already come, without a round trip to the server;
    // `sync_raw` likewise for the raw events (the server sends a key's raw event
    // before the grab's, so with the grab's in, its raw event has come too).
    auto take_queued = [&](std::vector<KeyCode> ours, bool sync = true, bool sync_raw = true) {
      if (sync)
        XSync(grab_dpy_, False);
      else
        XEventsQueued(grab_dpy_, QueuedAfterReading);
      std::vector<std::pair<KeyCode, bool>> queued;
      XEvent ev;
      while (XCheckIfEvent(grab_dpy_, &ev, &TakeUntil::test, reinterpret_cast<XPointer>(&until))) {
        const KeyCode code = static_cast<KeyCode>(ev.xkey.keycode);
        const bool down = ev.type == KeyPress;
        if (!down && code == active_) until.ended = true;
        if (!down) {
          if (auto it = std::find(ours.begin(), ours.end(), code); it != ours.end()) {
            ours.erase(it);
            continue;
          }
        }
        if (code == active_ && !down) active_let_go = true;
        if (grabbed_.count(code)) continue;  // ours anyway
        queued.emplace_back(code, down);
      }
      // Their raw events came first: the rules' answers for them.
      drain_raw_events(sync_raw);
      for (auto [code, down] : queued) {
        if (down && kept_.erase(code)) {
          skipped.insert(code);
          continue;
        }
        if (!down && skipped.erase(code)) continue;
        replay.emplace_back(code, down);
      }
    };
    take_queued({});
    // Which replayed keys are still down once the replay is over.
    auto held_after = [&] {
      Codes held;
      for (auto [code, down] : replay)
        if (down)
          held.insert(code);
        else
          held.erase(code);
      return held;
    };
    Display* dpy = conn_.display();
    // The keys kept during the hold are grabbed before the keyboard goes, so that
    // the next key the user types meets them; a replayed one only after its replay,
    // which would meet its own grab.
    auto replayed = [&] {
      Codes codes;
      for (auto [code, down] : replay) codes.insert(code);
      return codes;
    };
    drop_hold_grabs(replayed());
    if (hold_) grab_hold_keys(replayed());
    // Keys typed meanwhile came to the grab, and are handed on with the rest. The grab
    // ends only once no key has come for a moment: a key that reaches it just before
    // its end is read only after, while one typed after the end goes straight to the
    // window, and would arrive first.
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    for (;;) {
      const std::size_t before = replay.size() + skipped.size();
      take_queued({});
      const auto now = std::chrono::steady_clock::now();
      if (replay.size() + skipped.size() != before) last = now;
      if (active_let_go || until.stopped || now - last >= kQuietBeforeEnd || now - start >= kLongestQuietWait) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    drop_hold_grabs(replayed());
    take_queued({}, false, false);  // what came during the last round trip
    const Codes held = held_after();
    // Under the grab still (these come to us): the replayed keys the user holds, so
    // that their replay is a fresh press, and last the grabbed key, which ends the grab
    // and takes its modifier off.
    // A press the rules keep whose release has not come yet is released here too:
    // once the grab has gone, the user's release would reach the focused window alone,
    // while after this one the server drops it (the key is up already).
    // One batch on the grabbing connection, in this order: the releases end the grab,
    // the ungrab makes sure of it, and the keys that reached the grab are handed on
    // at once. A key the user types after the grab's end reaches the window on its
    // own; handed on later, the earlier keys would arrive after it ("xy" as "yx").
    std::vector<KeyCode> ours;
    for (KeyCode code : held) {
      fake(code, false, grab_dpy_);
      ours.push_back(code);
    }
    for (KeyCode code : skipped) {
      fake(code, false, grab_dpy_);
      ours.push_back(code);
    }
    const KeyCode grabbed = active_;
    if (grabbed && !active_let_go && !held.count(grabbed)) {
      fake(grabbed, false, grab_dpy_);
      ours.push_back(grabbed);
    }
    // Only that grab: one a key pressed since has started (a quick tap of the toggle
    // key) began later than its time and stays, or that key's release would reach the
    // focused window.
    XUngrabKeyboard(grab_dpy_, active_time_);
    const std::size_t handed_on = replay.size();
    for (auto [code, down] : replay) fake(code, down, grab_dpy_);
    // Keys the user typed while we did so came to the grab too, and follow now: at
    // once, as the rules' answers for them have come before them.
    take_queued(std::move(ours), true, false);
    take_queued({}, false, false);
    active_ = 0;
    // A key held at the end that reached us too late to be released under the grab:
    // released first all the same (the window sees a release it can ignore), since
    // its replayed press would otherwise be taken for an auto-repeat, or dropped.
    const Codes late = [&] {
      Codes out;
      for (KeyCode code : held_after())
        if (!held.count(code)) out.insert(code);
      return out;
    }();
    for (std::size_t i = handed_on; i < replay.size(); ++i) {
      const auto [code, down] = replay[i];
      if (down && late.count(code)) fake(code, false, grab_dpy_);
      fake(code, down, grab_dpy_);
    }
    XSync(grab_dpy_, False);
    if (replay.empty()) return;
    // A replayed key the user let go of before its replay: its release came while
    // the key was up here and is to be sent now.
    XSync(dpy, False);
    drain_raw_events();
    // Every raw event of ours has come by now; one that has not never will (the
    // server drops a modifier's press while the XTest keyboard holds it).
    own_.clear();
    for (KeyCode code : held_after())
      if (ours_down_.count(code) && !user_down_.count(code)) fake(code, false);
    XFlush(dpy);
    if (hold_) grab_hold_keys();
  }

  // Reads every raw event the server has sent so far.
  void drain_raw_events(bool sync = true) {
    Display* dpy = conn_.display();
    if (sync)
      XSync(dpy, False);
    else
      XEventsQueued(dpy, QueuedAfterReading);
    while (XPending(dpy) > 0) {
      XEvent raw;
      XNextEvent(dpy, &raw);
      on_event(raw);
    }
  }

  // The predicate of let_go's take: key events up to the first that is not the
  // current grab's.
  struct TakeUntil {
    X11KeyHook* hook;
    bool ended = false;    // the grab's key release has been taken
    bool stopped = false;  // an event of a later grab is first in the queue
    static Bool test(Display*, XEvent* ev, XPointer arg) {
      auto* self = reinterpret_cast<TakeUntil*>(arg);
      if (ev->type != KeyPress && ev->type != KeyRelease) return False;
      if (self->stopped) return False;
      if (self->ended || (ev->type == KeyPress && self->hook->grabbed_.count(static_cast<KeyCode>(ev->xkey.keycode)))) {
        self->stopped = true;
        return False;
      }
      return True;
    }
  };

  x11::Connection conn_;
  Display* grab_dpy_ = nullptr;  // closed by conn_
  int xi_opcode_ = 0;
  int xkb_event_ = -1;
  int xtest_id_ = -1;  // the XTest keyboard's device
  OnKey on_key_;
  std::mutex mutex_;
  bool running_ = false;
  std::vector<std::uint8_t> wanted_;
  std::vector<std::uint8_t> in_hold_;
  // Hook thread only, as the members below.
  std::array<std::uint8_t, 256> vk_of_{};
  Codes grabbed_;        // the swallowed keys' keycodes
  Codes in_hold_codes_;  // the keycodes of the keys kept during a hold
  Codes hold_grabs_;     // those grabbed now, for the rest of a handed-on hold
  KeyCode active_ = 0;   // the key whose grab holds the keyboard
  Time active_time_ = CurrentTime;  // the time of the press that started that grab
  KeyCode hold_ = 0;     // the swallowed key the user holds
  Codes kept_;           // presses of ungrabbed keys that the rules keep
  Codes ours_down_;      // keys pressed through XTest and not released there yet
  Codes user_down_;      // keys down by the raw events that are not ours
  std::vector<std::pair<KeyCode, bool>> own_;  // our XTest events whose raw events are to come
};

}  // namespace

std::shared_ptr<KeyHook> make_key_hook() { return std::make_shared<X11KeyHook>(); }

}  // namespace voxkite::platform
