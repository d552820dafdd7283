// Key strokes through the XTest extension on a connection of our own.
#include "platform/key_synth.hpp"

#include "platform/x11/x11_errors.hpp"
#include "platform/x11/x11_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <mutex>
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

class XTestSession final : public KeySession {
 public:
  XTestSession(Display* display, std::unique_lock<std::mutex> lock, const Codes& own)
      : display_(display), lock_(std::move(lock)) {
    release_synthetic_modifiers(own);
  }
  ~XTestSession() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    XSync(display_, False);
  }

  std::expected<void, std::string> press(Key key) override { return press_code(code_of(keysym_of(key))); }
  std::expected<void, std::string> release(Key key) override { return release_code(code_of(keysym_of(key))); }
  std::expected<void, std::string> click(Key key) override { return click_code(code_of(keysym_of(key))); }
  std::expected<void, std::string> click_character(char32_t c) override {
    auto code = code_of(keysym_of_character(c));
    if (code == 0) return std::unexpected(std::string("no key of the keyboard layout types that character"));
    return click_code(code);
  }

 private:
  KeyCode code_of(KeySym sym) { return sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym); }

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

  Display* display_;
  std::unique_lock<std::mutex> lock_;
  std::vector<KeyCode> held_;
};

class XTestKeySynth final : public KeySynth {
 public:
  ~XTestKeySynth() override {
    if (display_) XCloseDisplay(display_);
  }
  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override {
    std::unique_lock lock(mutex_);
    if (!display_) display_ = XOpenDisplay(nullptr);
    if (!display_) return std::unexpected(std::string("cannot open the X display"));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor))
      return std::unexpected(std::string("the X server has no XTest extension"));
    const Codes own = codes_of(display_, own_keys());
    return std::make_unique<XTestSession>(display_, std::move(lock), own);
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
  std::vector<std::uint8_t> own_keys() {
    std::lock_guard lock(own_mutex_);
    return own_keys_;
  }

  std::mutex mutex_;  // held by an open session
  Display* display_ = nullptr;
  std::mutex own_mutex_;
  std::vector<std::uint8_t> own_keys_;
};

}  // namespace

std::shared_ptr<KeySynth> system_key_synth() { return std::make_shared<XTestKeySynth>(); }

}  // namespace voxkite::platform
