// Key strokes through the XTest extension on a connection of our own.
//
// XTest sends keycodes, which the X server and every client read with the keymap in
// force when the event is read: the key that types a character is looked up in the
// keyboard description the server applies now (fetched for each key, never Xlib's copy
// of it, which follows a layout change only once this connection reads the change's
// events), in the active group first, then in any group (with "ru,us" and Russian
// active, Control and the key that types "v" in the Latin group pastes in GTK).
// Where no key of the layout types the character ("ru" alone has no "v"), a spare
// keycode (one the layout leaves empty, on no physical key) is mapped to it for the
// moment and given back afterwards, as the standard X tools do. A client translates a
// keycode with the mapping it holds when it reads the event, fetched from the server
// after the mapping's change notice: a keycode given back before the target has read
// the key would reach it as nothing. So it is given back only once the target has had
// as long as the program gives it to fetch a pasted text, on a thread of the synth's
// own, and at once when the synth ends; a key the layout has taken meanwhile (the user
// set another layout) is left alone.
#include "platform/key_synth.hpp"

#include "base/threads.hpp"
#include "platform/x11/x11_errors.hpp"
#include "platform/x11/x11_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace voxkite::platform {
namespace {

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::Control: return XK_Control_L;
    case Key::Shift: return XK_Shift_L;
    case Key::Insert: return XK_Insert;
  }
  return NoSymbol;
}

// Latin-1 characters are their own keysym; the rest use the Unicode keysym range.
KeySym keysym_of_character(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 + c);
}

using Codes = std::set<KeyCode>;

// The keycodes of the modifiers (Caps Lock is a lock, not a held key).
Codes modifier_codes(Display* display) {
  Codes out;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return out;
  for (int modifier = 0; modifier < 8; ++modifier) {
    if (modifier == LockMapIndex) continue;
    for (int i = 0; i < map->max_keypermod; ++i)
      if (KeyCode code = map->modifiermap[modifier * map->max_keypermod + i]) out.insert(code);
  }
  XFreeModifiermap(map);
  return out;
}

bool is_down(const char* keys, KeyCode code) { return keys[code / 8] & (1 << (code % 8)); }

// The modifier keys the keyboard (every device together) holds now, except `own`.
std::vector<KeyCode> held_modifiers(Display* display, const Codes& own) {
  std::vector<KeyCode> down;
  char keys[32];
  XQueryKeymap(display, keys);
  for (KeyCode code : modifier_codes(display))
    if (is_down(keys, code) && !own.count(code)) down.push_back(code);
  return down;
}

// The modifier keys the XTest keyboard holds (pressed through XTest by anyone and not
// released there), except `own`. The real keyboard's keys are not among them.
std::vector<KeyCode> synthetic_modifiers(Display* display, const Codes& own) {
  std::vector<KeyCode> down;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  int xtest = -1;
  for (int i = 0; i < count && xtest < 0; ++i)
    if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST")) xtest = devices[i].deviceid;
  XIFreeDeviceInfo(devices);
  if (xtest < 0) return down;
  XDevice* device = XOpenDevice(display, static_cast<XID>(xtest));
  if (!device) return down;
  char keys[32] = {};
  if (XDeviceState* state = XQueryDeviceState(display, device)) {
    auto* c = state->data;
    for (int i = 0; i < state->num_classes; ++i) {
      if (c->c_class == KeyClass) {
        auto* k = reinterpret_cast<XKeyState*>(c);
        std::memcpy(keys, k->keys, sizeof keys);
      }
      c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
    }
    XFreeDeviceState(state);
  }
  XCloseDevice(display, device);
  for (KeyCode code : modifier_codes(display))
    if (is_down(keys, code) && !own.count(code)) down.push_back(code);
  return down;
}

Codes codes_of(Display* display, const std::vector<std::uint8_t>& vks) {
  Codes out;
  for (std::uint8_t vk : vks)
    for (KeyCode code : x11::keycodes_for_vk(display, vk)) out.insert(code);
  return out;
}

using Clock = std::chrono::steady_clock;

// How long a target has to read a key sent on a borrowed keycode before the keycode
// is given back: as long as the program gives a target to fetch a pasted text (one
// that reads the key later has missed the paste in any case).
constexpr std::chrono::milliseconds kBorrowedKeyGrace{2000};

// The keyboard description the server applies now, and its active group.
class Keymap {
 public:
  explicit Keymap(Display* display)
      : desc_(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd)) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) group_ = state.group;
  }
  ~Keymap() {
    if (desc_) XkbFreeKeyboard(desc_, 0, True);
  }
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;
  explicit operator bool() const { return desc_ != nullptr; }

  // The key that types `sym` with no modifier, in the active group first, then in any
  // group; 0 when none does.
  KeyCode find(KeySym sym) const {
    for (int kc = desc_->min_key_code; kc <= desc_->max_key_code; ++kc)
      if (groups(kc) > 0 && base(kc, effective_group(kc)) == sym) return static_cast<KeyCode>(kc);
    for (int kc = desc_->min_key_code; kc <= desc_->max_key_code; ++kc)
      for (int g = 0; g < groups(kc); ++g)
        if (base(kc, g) == sym) return static_cast<KeyCode>(kc);
    return 0;
  }
  // Whether the key holds `syms` as its only group (a key this synth mapped).
  bool holds(KeyCode kc, const std::array<KeySym, 2>& syms) const {
    if (kc < desc_->min_key_code || kc > desc_->max_key_code || groups(kc) != 1) return false;
    return base(kc, 0) == syms[0] && (XkbKeyGroupWidth(desc_, kc, 0) < 2 || XkbKeySymEntry(desc_, kc, 1, 0) == syms[1]);
  }
  // A keycode the layout leaves empty and no modifier uses: on no physical key.
  bool spare(KeyCode kc) const {
    if (kc < desc_->min_key_code || kc > desc_->max_key_code) return false;
    if (desc_->map->modmap && desc_->map->modmap[kc]) return false;
    for (int i = 0; i < XkbKeyNumSyms(desc_, kc); ++i)
      if (XkbKeySymsPtr(desc_, kc)[i] != NoSymbol) return false;
    return true;
  }
  int min_code() const { return desc_->min_key_code; }
  int max_code() const { return desc_->max_key_code; }

 private:
  int groups(int kc) const { return XkbKeyNumGroups(desc_, kc); }
  KeySym base(int kc, int group) const { return XkbKeySymEntry(desc_, kc, 0, group); }
  // The key's own group that the active group selects (XKB's rule for a key with
  // fewer groups than the layout).
  int effective_group(int kc) const {
    const int n = groups(kc);
    if (group_ < n) return group_;
    const unsigned char info = XkbKeyGroupInfo(desc_, kc);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange: return n - 1;
      case XkbRedirectIntoRange: {
        const int g = XkbOutOfRangeGroupNumber(info);
        return g < n ? g : 0;
      }
      default: return group_ % n;
    }
  }

  XkbDescPtr desc_;
  int group_ = 0;
};

// The keysyms a borrowed keycode carries for `sym`: a lower-case letter with its
// capital for Shift (Control+Shift+V stays that), anything else on both levels.
std::array<KeySym, 2> borrowed_syms(KeySym sym) {
  KeySym lower = NoSymbol, upper = NoSymbol;
  XConvertCase(sym, &lower, &upper);
  if (sym == lower && lower != upper) return {lower, upper};
  return {sym, sym};
}

// Spare keycodes mapped to characters the layout lacks. Every member runs under the
// synth's session mutex.
class BorrowedKeys {
 public:
  // A keycode that types `sym` now: borrowed for it before, or newly borrowed.
  std::expected<KeyCode, std::string> borrow(Display* display, const Keymap& keymap, KeySym sym) {
    const auto syms = borrowed_syms(sym);
    // One the user's new layout took is no longer ours.
    std::erase_if(keys_, [&](const Borrowed& b) { return !keymap.holds(b.code, b.syms); });
    for (auto& b : keys_)
      if (b.syms == syms) {
        b.due.reset();
        return b.code;
      }
    char down[32];
    XQueryKeymap(display, down);
    for (int kc = keymap.max_code(); kc >= keymap.min_code(); --kc) {
      const auto code = static_cast<KeyCode>(kc);
      if (!keymap.spare(code) || is_down(down, code)) continue;
      x11::ErrorTrap trap(display);
      KeySym list[2] = {syms[0], syms[1]};
      XChangeKeyboardMapping(display, code, 2, list, 1);
      if (!trap.ok()) return std::unexpected(std::string("the X server refused a keycode for that character"));
      keys_.push_back(Borrowed{code, syms, std::nullopt});
      return code;
    }
    return std::unexpected(std::string("no key of the keyboard layout types that character, and no keycode is free for it"));
  }
  // A key found in the layout that is one of ours stays while the session runs.
  void in_use(KeyCode code) {
    for (auto& b : keys_)
      if (b.code == code) b.due.reset();
  }
  bool any_in_use() const {
    return std::ranges::any_of(keys_, [](const Borrowed& b) { return !b.due; });
  }
  // The session has sent its keys: the target's time to read them starts now.
  void session_ended() {
    for (auto& b : keys_)
      if (!b.due) b.due = Clock::now() + kBorrowedKeyGrace;
  }
  // Gives back every key whose time is over (every key with `all`); the time of the
  // next one that is due, if any.
  std::optional<Clock::time_point> give_back(Display* display, bool all) {
    std::optional<Clock::time_point> next;
    const auto now = Clock::now();
    std::vector<Borrowed> due;
    std::erase_if(keys_, [&](const Borrowed& b) {
      if (all || (b.due && *b.due <= now)) {
        due.push_back(b);
        return true;
      }
      if (b.due && (!next || *b.due < *next)) next = b.due;
      return false;
    });
    if (due.empty()) return next;
    Keymap keymap(display);
    for (const auto& b : due) {
      if (!keymap || !keymap.holds(b.code, b.syms)) continue;  // the layout has it now
      x11::ErrorTrap trap(display);
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(display, b.code, 1, &none, 1);
      (void)trap.ok();
    }
    return next;
  }

 private:
  struct Borrowed {
    KeyCode code;
    std::array<KeySym, 2> syms;
    std::optional<Clock::time_point> due;  // none while a session uses it
  };
  std::vector<Borrowed> keys_;
};

class XTestKeySynth;

class XTestSession final : public KeySession {
 public:
  XTestSession(XTestKeySynth& owner, Display* display, std::unique_lock<std::mutex> lock, const Codes& own);
  ~XTestSession() override;

  std::expected<void, std::string> press(Key key) override { return press_code(code_of(keysym_of(key))); }
  std::expected<void, std::string> release(Key key) override { return release_code(code_of(keysym_of(key))); }
  std::expected<void, std::string> click(Key key) override { return click_code(code_of(keysym_of(key))); }
  std::expected<void, std::string> click_character(char32_t c) override;

 private:
  KeyCode code_of(KeySym sym) {
    if (sym == NoSymbol) return 0;
    Keymap keymap(display_);
    if (!keymap) return XKeysymToKeycode(display_, sym);
    return keymap.find(sym);
  }

  std::expected<void, std::string> press_code(KeyCode code) {
    if (code == 0) return std::unexpected(std::string("the key is not on the keyboard layout"));
    if (!XTestFakeKeyEvent(display_, code, True, CurrentTime)) return std::unexpected(std::string("XTest refused the key"));
    held_.push_back(code);
    XFlush(display_);
    return {};
  }
  std::expected<void, std::string> release_code(KeyCode code) {
    if (code == 0) return std::unexpected(std::string("the key is not on the keyboard layout"));
    if (!XTestFakeKeyEvent(display_, code, False, CurrentTime)) return std::unexpected(std::string("XTest refused the key"));
    std::erase(held_, code);
    XFlush(display_);
    return {};
  }
  std::expected<void, std::string> click_code(KeyCode code) {
    if (auto r = press_code(code); !r) return r;
    return release_code(code);
  }

  // Synthetic modifiers still down (a session of a process that died) are let go.
  // Only the XTest keyboard's: the server delivers an XTest release of a key that the
  // real keyboard holds, which would take a key from under the user's finger.
  void release_synthetic_modifiers(const Codes& own) {
    for (KeyCode code : synthetic_modifiers(display_, own)) XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  }

  XTestKeySynth& owner_;
  Display* display_;
  std::unique_lock<std::mutex> lock_;
  std::vector<KeyCode> held_;
};

class XTestKeySynth final : public KeySynth {
 public:
  ~XTestKeySynth() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (giver_.joinable()) giver_.join();
    if (display_) {
      (void)borrowed_.give_back(display_, true);
      XCloseDisplay(display_);
    }
  }
  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override {
    std::unique_lock lock(mutex_);
    if (!display_) display_ = XOpenDisplay(nullptr);
    if (!display_) return std::unexpected(std::string("cannot open the X display"));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor))
      return std::unexpected(std::string("the X server has no XTest extension"));
    const Codes own = codes_of(display_, own_keys());
    return std::make_unique<XTestSession>(*this, display_, std::move(lock), own);
  }

  bool await_modifiers_released(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!display_) display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        if (held_modifiers(display_, codes_of(display_, own_keys())).empty()) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void set_own_keys(std::vector<std::uint8_t> vks) override {
    std::lock_guard lock(own_mutex_);
    own_keys_ = std::move(vks);
  }

 private:
  friend class XTestSession;

  // Session side, under the session's lock.
  std::expected<KeyCode, std::string> key_for(KeySym sym) {
    Keymap keymap(display_);
    if (!keymap) {
      if (KeyCode code = XKeysymToKeycode(display_, sym)) return code;
      return std::unexpected(std::string("no key of the keyboard layout types that character"));
    }
    if (KeyCode code = keymap.find(sym)) {
      borrowed_.in_use(code);
      return code;
    }
    auto code = borrowed_.borrow(display_, keymap, sym);
    if (code && !giver_.joinable()) {
      // Without the thread that gives keys back, none is borrowed.
      auto started = threads::spawn("voxkite-key-return", [this] { give_back_loop(); });
      if (!started) {
        (void)borrowed_.give_back(display_, true);
        return std::unexpected("cannot start the thread that gives a borrowed key back: " + started.error());
      }
      giver_ = std::move(*started);
    }
    return code;
  }
  void session_ended() {
    if (!borrowed_.any_in_use()) return;
    borrowed_.session_ended();
    wake_.notify_all();
  }

  void give_back_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      auto next = borrowed_.give_back(display_, false);
      if (next)
        wake_.wait_until(lock, *next);
      else
        wake_.wait(lock);
    }
  }

  std::vector<std::uint8_t> own_keys() {
    std::lock_guard lock(own_mutex_);
    return own_keys_;
  }

  std::mutex mutex_;  // held by an open session
  Display* display_ = nullptr;
  BorrowedKeys borrowed_;
  std::condition_variable wake_;  // the time of a borrowed key's return has changed, or the synth ends
  bool stopping_ = false;
  threads::Thread giver_;
  std::mutex own_mutex_;
  std::vector<std::uint8_t> own_keys_;
};

XTestSession::XTestSession(XTestKeySynth& owner, Display* display, std::unique_lock<std::mutex> lock, const Codes& own)
    : owner_(owner), display_(display), lock_(std::move(lock)) {
  release_synthetic_modifiers(own);
}

XTestSession::~XTestSession() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
  XSync(display_, False);
  owner_.session_ended();
}

std::expected<void, std::string> XTestSession::click_character(char32_t c) {
  auto code = owner_.key_for(keysym_of_character(c));
  if (!code) return std::unexpected(code.error());
  return click_code(*code);
}

}  // namespace

std::shared_ptr<KeySynth> system_key_synth() { return std::make_shared<XTestKeySynth>(); }

}  // namespace voxkite::platform
