// The low-level keyboard hook: every key press and release of the desktop, whichever
// window has the focus, as Windows virtual-key codes (the program's key identity),
// synthetic (XTest) events counted like physical ones; plus the keys to keep from the
// focused application: a set known ahead of the press, and the callback's answer for
// the one press where the backend can still decide.
//
// On X11 (platform/x11/key_hook_x11.cpp) the keys come as XInput2 raw events on the
// hook thread's own connection, and a swallowed key is a passive grab of that key on
// the root window: X decides delivery before any client sees the event, so the set
// must be known ahead of the press. While a swallowed key is held its grab holds the
// whole keyboard, so the answer of `on_key` decides for every other press of the hold.
//
// Thread rules: `run` blocks on the thread that calls it (the hook thread) and calls
// `on_key` there; `set_swallowed` and `set_kept_in_hold` may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voxkite::platform {

struct KeyEvent {
  std::uint8_t vk = 0;  // 0: a key without a virtual-key code
  bool down = false;    // auto-repeat arrives as further downs
};

class KeyHook {
 public:
  virtual ~KeyHook() = default;
  // Installs the hook on this thread and delivers events until the process ends.
  // `on_key` answers true to keep that key event from the focused application (where
  // the backend can decide at that moment). Returns an error when the hook cannot be
  // installed.
  using OnKey = std::function<bool(const KeyEvent&)>;
  virtual std::expected<void, std::string> run(OnKey on_key) = 0;
  // The keys kept from other applications from now on (duplicates allowed); once the
  // hook runs, returns when they are kept (waiting at most a few seconds).
  virtual void set_swallowed(std::vector<std::uint8_t> vks) = 0;
  // The keys whose press during a hold of a swallowed key must reach `on_key` and be
  // kept when it answers so (the cancel key), whatever else was typed in that hold;
  // outside a hold they reach the focused application. Same threads and wait as
  // `set_swallowed`.
  virtual void set_kept_in_hold(std::vector<std::uint8_t> vks) = 0;
};

// The system's hook (X11 here). Nothing is opened until `run`.
std::shared_ptr<KeyHook> make_key_hook();

}  // namespace voxkite::platform
