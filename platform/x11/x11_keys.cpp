#include "platform/x11/x11_keys.hpp"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>

namespace voxkite::platform::x11 {
namespace {

struct KeyRow {
  std::string_view code;
  std::uint8_t vk;  // 0: none
  KeySym sym;
};

// Named keys: UI Events code value, virtual-key code, keysym.
constexpr std::array<KeyRow, 67> kNamed = {{
    {"Backspace", 8, XK_BackSpace},
    {"Tab", 9, XK_Tab},
    {"Enter", 13, XK_Return},
    {"Pause", 19, XK_Pause},
    {"CapsLock", 20, XK_Caps_Lock},
    {"Escape", 27, XK_Escape},
    {"Space", 32, XK_space},
    {"PageUp", 33, XK_Prior},
    {"PageDown", 34, XK_Next},
    {"End", 35, XK_End},
    {"Home", 36, XK_Home},
    {"ArrowLeft", 37, XK_Left},
    {"ArrowUp", 38, XK_Up},
    {"ArrowRight", 39, XK_Right},
    {"ArrowDown", 40, XK_Down},
    {"PrintScreen", 44, XK_Print},
    {"Insert", 45, XK_Insert},
    {"Delete", 46, XK_Delete},
    {"MetaLeft", 91, XK_Super_L},
    {"MetaRight", 92, XK_Super_R},
    {"Numpad0", 96, XK_KP_0},
    {"Numpad1", 97, XK_KP_1},
    {"Numpad2", 98, XK_KP_2},
    {"Numpad3", 99, XK_KP_3},
    {"Numpad4", 100, XK_KP_4},
    {"Numpad5", 101, XK_KP_5},
    {"Numpad6", 102, XK_KP_6},
    {"Numpad7", 103, XK_KP_7},
    {"Numpad8", 104, XK_KP_8},
    {"Numpad9", 105, XK_KP_9},
    {"NumpadMultiply", 106, XK_KP_Multiply},
    {"NumpadAdd", 107, XK_KP_Add},
    {"NumpadSubtract", 109, XK_KP_Subtract},
    {"NumpadDecimal", 110, XK_KP_Decimal},
    {"NumpadDivide", 111, XK_KP_Divide},
    {"NumpadEnter", 0, XK_KP_Enter},
    {"NumpadEqual", 0, XK_KP_Equal},
    {"NumLock", 144, XK_Num_Lock},
    {"ScrollLock", 145, XK_Scroll_Lock},
    {"ShiftLeft", 160, XK_Shift_L},
    {"ShiftRight", 161, XK_Shift_R},
    {"ControlLeft", 162, XK_Control_L},
    {"ControlRight", 163, XK_Control_R},
    {"AltLeft", 164, XK_Alt_L},
    {"AltRight", 165, XK_Alt_R},
    {"AudioVolumeMute", 173, XF86XK_AudioMute},
    {"AudioVolumeDown", 174, XF86XK_AudioLowerVolume},
    {"AudioVolumeUp", 175, XF86XK_AudioRaiseVolume},
    {"MediaTrackNext", 176, XF86XK_AudioNext},
    {"MediaTrackPrevious", 177, XF86XK_AudioPrev},
    {"MediaStop", 178, XF86XK_AudioStop},
    {"MediaPlayPause", 179, XF86XK_AudioPlay},
    {"MediaPlay", 0, XF86XK_AudioPlay},
    {"MediaPause", 0, XF86XK_AudioPause},
    {"Semicolon", 186, XK_semicolon},
    {"Equal", 187, XK_equal},
    {"Comma", 188, XK_comma},
    {"Minus", 189, XK_minus},
    {"Period", 190, XK_period},
    {"Slash", 191, XK_slash},
    {"Backquote", 192, XK_grave},
    {"BracketLeft", 219, XK_bracketleft},
    {"Backslash", 220, XK_backslash},
    {"BracketRight", 221, XK_bracketright},
    {"Quote", 222, XK_apostrophe},
    // Layouts that put AltGr on the right Alt key report it as the third level's shift.
    {"AltRight", 165, XK_ISO_Level3_Shift},
    {"MetaLeft", 91, XK_Meta_L},
}};

}  // namespace

KeySym keysym_for_code(std::string_view c) {
  if (c.size() == 4 && c.substr(0, 3) == "Key" && c[3] >= 'A' && c[3] <= 'Z') return XK_a + (c[3] - 'A');
  if (c.size() == 6 && c.substr(0, 5) == "Digit" && c[5] >= '0' && c[5] <= '9') return XK_0 + (c[5] - '0');
  if (c.size() >= 2 && c.size() <= 3 && c[0] == 'F') {
    int n = 0;
    for (char ch : c.substr(1)) {
      if (ch < '0' || ch > '9') return 0;
      n = n * 10 + (ch - '0');
    }
    return n >= 1 && n <= 24 ? XK_F1 + (n - 1) : 0;
  }
  for (const auto& row : kNamed)
    if (row.code == c) return row.sym;
  return 0;
}

KeySym keysym_for_vk(std::uint8_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
  for (const auto& row : kNamed)
    if (row.vk == vk && vk != 0) return row.sym;
  return 0;
}

std::uint8_t vk_for_keysym(KeySym sym) {
  if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint8_t>('A' + (sym - XK_a));
  if (sym >= XK_A && sym <= XK_Z) return static_cast<std::uint8_t>(sym);
  if (sym >= XK_0 && sym <= XK_9) return static_cast<std::uint8_t>(sym);
  if (sym >= XK_F1 && sym <= XK_F24) return static_cast<std::uint8_t>(112 + (sym - XK_F1));
  for (const auto& row : kNamed)
    if (row.sym == sym && row.vk != 0) return row.vk;
  return 0;
}

std::vector<KeyCode> keycodes_for(Display* dpy, KeySym sym) {
  std::vector<KeyCode> out;
  if (sym == 0) return out;
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!map) return out;
  for (int kc = min; kc <= max; ++kc)
    for (int i = 0; i < per; ++i)
      if (map[(kc - min) * per + i] == sym) {
        out.push_back(static_cast<KeyCode>(kc));
        break;
      }
  XFree(map);
  return out;
}

std::array<std::uint8_t, 256> vk_table(Display* dpy) {
  std::array<std::uint8_t, 256> out{};
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) {
    // No keyboard extension: the core table's first keysym.
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return out;
    for (int kc = min; kc <= max && per > 0; ++kc) out[static_cast<std::size_t>(kc)] = vk_for_keysym(map[(kc - min) * per]);
    XFree(map);
    return out;
  }
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
    const int groups = XkbKeyNumGroups(xkb, kc);
    for (int g = 0; g < groups && out[static_cast<std::size_t>(kc)] == 0; ++g)
      out[static_cast<std::size_t>(kc)] = vk_for_keysym(XkbKeySymEntry(xkb, kc, 0, g));
  }
  XkbFreeKeyboard(xkb, 0, True);
  return out;
}

std::vector<KeyCode> keycodes_for_vk(Display* dpy, std::uint8_t vk) {
  std::vector<KeyCode> out;
  if (vk == 0) return out;
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return keycodes_for(dpy, keysym_for_vk(vk));
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
    const int groups = XkbKeyNumGroups(xkb, kc);
    for (int g = 0; g < groups; ++g)
      if (vk_for_keysym(XkbKeySymEntry(xkb, kc, 0, g)) == vk) {
        out.push_back(static_cast<KeyCode>(kc));
        break;
      }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return out;
}

namespace {
unsigned mask_of(Display* dpy, KeySym sym) {
  unsigned mask = 0;
  XModifierKeymap* mods = XGetModifierMapping(dpy);
  if (!mods) return 0;
  KeyCode kc = XKeysymToKeycode(dpy, sym);
  for (int m = 0; m < 8 && kc; ++m)
    for (int k = 0; k < mods->max_keypermod; ++k)
      if (mods->modifiermap[m * mods->max_keypermod + k] == kc) mask |= 1u << m;
  XFreeModifiermap(mods);
  return mask;
}
}  // namespace

std::vector<unsigned> lock_variants(Display* dpy) {
  std::vector<unsigned> locks{LockMask};
  if (unsigned num = mask_of(dpy, XK_Num_Lock)) locks.push_back(num);
  if (unsigned scroll = mask_of(dpy, XK_Scroll_Lock)) locks.push_back(scroll);
  std::vector<unsigned> out;
  for (unsigned bits = 0; bits < (1u << locks.size()); ++bits) {
    unsigned v = 0;
    for (std::size_t i = 0; i < locks.size(); ++i)
      if (bits & (1u << i)) v |= locks[i];
    out.push_back(v);
  }
  return out;
}

unsigned lock_mask_all(Display* dpy) {
  unsigned all = 0;
  for (unsigned v : lock_variants(dpy)) all |= v;
  return all;
}

std::expected<void, std::string> grab_key_all_locks(Display* dpy, KeyCode keycode, unsigned modifiers) {
  xcb_connection_t* c = XGetXCBConnection(dpy);
  xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(dpy));
  auto variants = lock_variants(dpy);
  XFlush(dpy);
  for (std::size_t i = 0; i < variants.size(); ++i) {
    auto cookie = xcb_grab_key_checked(c, 1, root, static_cast<std::uint16_t>(modifiers | variants[i]), keycode,
                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
      std::string reason = e->error_code == XCB_ACCESS ? "BadAccess" : "X error " + std::to_string(e->error_code);
      std::free(e);
      for (std::size_t j = 0; j < i; ++j)
        xcb_ungrab_key(c, keycode, root, static_cast<std::uint16_t>(modifiers | variants[j]));
      xcb_flush(c);
      return std::unexpected(reason);
    }
  }
  return {};
}

void ungrab_key_all_locks(Display* dpy, KeyCode keycode, unsigned modifiers) {
  xcb_connection_t* c = XGetXCBConnection(dpy);
  xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(dpy));
  XFlush(dpy);
  for (unsigned v : lock_variants(dpy)) xcb_ungrab_key(c, keycode, root, static_cast<std::uint16_t>(modifiers | v));
  xcb_flush(c);
}

// ---------------------------------------------------------------------------

Connection::~Connection() {
  for (auto& [d, f] : extra_) XCloseDisplay(d);
  if (dpy_) XCloseDisplay(dpy_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::expected<void, std::string> Connection::open() {
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return std::unexpected(std::string("cannot open the X display"));
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return std::unexpected(std::string("eventfd failed"));
  return {};
}

void Connection::add_display(Display* dpy, std::function<void(XEvent&)> on_event) {
  extra_.emplace_back(dpy, std::move(on_event));
}

void Connection::run(const std::function<void(XEvent&)>& on_event) {
  owner_ = std::this_thread::get_id();
  std::vector<std::pair<Display*, const std::function<void(XEvent&)>*>> all{{dpy_, &on_event}};
  for (auto& [d, f] : extra_) all.emplace_back(d, &f);
  std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
  for (auto& [d, f] : all) fds.push_back({ConnectionNumber(d), POLLIN, 0});
  while (!stop_.load()) {
    drain_work();
    bool any = true;
    while (any) {
      any = false;
      for (auto& [d, f] : all)
        while (XPending(d) > 0) {
          XEvent ev;
          XNextEvent(d, &ev);
          (*f)(ev);
          drain_work();
          any = true;
        }
    }
    // A flush also reads what the server has sent meanwhile into the connection's
    // queue, where poll() cannot see it: sleeping then would leave those events
    // unread until something else arrives on the socket.
    bool queued = false;
    for (auto& [d, f] : all) {
      XFlush(d);
      queued = XEventsQueued(d, QueuedAlready) > 0 || queued;
    }
    if (queued) continue;
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
    }
  }
}

void Connection::stop() {
  stop_ = true;
  post([] {});
}

void Connection::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

bool Connection::call(std::function<void()> work) {
  if (on_own_thread()) {
    work();
    return true;
  }
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  post([work = std::move(work), done] {
    work();
    std::lock_guard lock(done->m);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->m);
  return done->cv.wait_for(lock, std::chrono::seconds(5), [&] { return done->done; });
}

void Connection::drain_work() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(work_);
    }
    if (batch.empty()) return;
    for (auto& w : batch) w();
  }
}

}  // namespace voxkite::platform::x11
