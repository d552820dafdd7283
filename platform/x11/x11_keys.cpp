#include "platform/x11/x11_keys.hpp"

#include "platform/xkb/key_names.hpp"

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
#include <cstring>
#include <memory>
#include <string_view>

namespace voxkite::platform::x11 {

using xkb::keysym_for_vk;
using xkb::vk_for_keysym;

namespace {

// The virtual-key codes of the keys that type a character (letters, digits,
// punctuation): those a layout without a Latin group leaves without a key of their own.
std::vector<std::uint8_t> character_vks() {
  std::vector<std::uint8_t> out;
  for (int vk = 1; vk < 256; ++vk) {
    const xkb_keysym_t sym = keysym_for_vk(static_cast<std::uint8_t>(vk));
    if (sym > XKB_KEY_space && sym <= XKB_KEY_asciitilde) out.push_back(static_cast<std::uint8_t>(vk));
  }
  return out;
}

// The keyboard description the server applies now (read afresh), with the names of
// its keys.
//
// A layout without a Latin group (Russian alone) types none of the keysyms that name
// the letter keys, yet a user's Ctrl+Shift+E is the key where E sits on a US
// keyboard, as it is on Windows: there such a layout's letter keys keep the
// virtual-key codes of their US places. So a key none of whose keysyms (any group,
// any level) has a virtual-key code takes that of its US place, provided no key of
// the layout carries that code already. A layout that has the character somewhere
// keeps it where it is (Dvorak, German, "ru,us"); a key that types a character with a
// code of its own keeps that code (Russian's period on US slash).
class Description {
 public:
  explicit Description(Display* dpy) : desc_(XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd)) {
    if (!desc_) return;
    for (int kc = desc_->min_key_code; kc <= desc_->max_key_code; ++kc) {
      const KeySym* syms = XkbKeySymsPtr(desc_, kc);
      bool any = false;
      for (int i = 0; i < XkbKeyNumSyms(desc_, kc); ++i)
        if (std::uint8_t vk = vk_for_keysym(syms[i])) {
          carried_[vk] = true;
          any = true;
        }
      vk_less_[static_cast<std::size_t>(kc)] = !any;
    }
    if (XkbGetNames(dpy, XkbKeyNamesMask, desc_) != Success || !desc_->names || !desc_->names->keys) return;
    static const std::vector<std::uint8_t> characters = character_vks();
    for (std::uint8_t vk : characters) {
      if (carried_[vk]) continue;
      const std::string place = xkb::us_key_name(keysym_for_vk(vk));
      for (int kc = desc_->min_key_code; kc <= desc_->max_key_code; ++kc) {
        const char* name = desc_->names->keys[kc].name;
        if (std::string_view(name, strnlen(name, XkbKeyNameLength)) != place) continue;
        if (vk_less_[static_cast<std::size_t>(kc)]) at_us_place_[vk] = static_cast<KeyCode>(kc);
        break;
      }
    }
  }
  ~Description() {
    if (desc_) XkbFreeKeyboard(desc_, 0, True);
  }
  Description(const Description&) = delete;
  Description& operator=(const Description&) = delete;

  explicit operator bool() const { return desc_ != nullptr; }
  XkbDescPtr get() const { return desc_; }
  // The keycode that stands for `vk` by its US place only; 0 when there is none.
  KeyCode at_us_place(std::uint8_t vk) const { return at_us_place_[vk]; }

 private:
  XkbDescPtr desc_;
  std::array<bool, 256> carried_{};
  std::array<bool, 256> vk_less_{};
  std::array<KeyCode, 256> at_us_place_{};
};

}  // namespace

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
  if (out.empty())
    if (std::uint8_t vk = vk_for_keysym(static_cast<xkb_keysym_t>(sym)))
      if (KeyCode kc = Description(dpy).at_us_place(vk)) out.push_back(kc);
  return out;
}

std::array<std::uint8_t, 256> vk_table(Display* dpy) {
  std::array<std::uint8_t, 256> out{};
  Description keyboard(dpy);
  if (!keyboard) {
    // No keyboard extension: the core table's first keysym.
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return out;
    for (int kc = min; kc <= max && per > 0; ++kc) out[static_cast<std::size_t>(kc)] = vk_for_keysym(map[(kc - min) * per]);
    XFree(map);
    return out;
  }
  XkbDescPtr xkb = keyboard.get();
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
    const int groups = XkbKeyNumGroups(xkb, kc);
    for (int g = 0; g < groups && out[static_cast<std::size_t>(kc)] == 0; ++g)
      out[static_cast<std::size_t>(kc)] = vk_for_keysym(XkbKeySymEntry(xkb, kc, 0, g));
  }
  for (int vk = 1; vk < 256; ++vk)
    if (KeyCode kc = keyboard.at_us_place(static_cast<std::uint8_t>(vk))) out[kc] = static_cast<std::uint8_t>(vk);
  return out;
}

std::vector<KeyCode> keycodes_for_vk(Display* dpy, std::uint8_t vk) {
  std::vector<KeyCode> out;
  if (vk == 0) return out;
  Description keyboard(dpy);
  if (!keyboard) return keycodes_for(dpy, keysym_for_vk(vk));
  XkbDescPtr xkb = keyboard.get();
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
    const int groups = XkbKeyNumGroups(xkb, kc);
    for (int g = 0; g < groups; ++g)
      if (vk_for_keysym(XkbKeySymEntry(xkb, kc, 0, g)) == vk) {
        out.push_back(static_cast<KeyCode>(kc));
        break;
      }
  }
  if (out.empty())
    if (KeyCode kc = keyboard.at_us_place(vk)) out.push_back(kc);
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
