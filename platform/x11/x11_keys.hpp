// What the X11 keyboard backends share beside the key names (platform/xkb/): the
// keycodes of the current layout that carry a keysym or a virtual-key code, the
// lock-modifier variants of a grab, grabs whose refusal comes back as a value (never
// through Xlib's process-wide error handler, which GDK owns), and a connection served
// by one thread that other threads hand work to.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxkite::platform::x11 {

// A layout that has no key with a character's virtual-key code (the letters on "ru"
// alone) gives that code to the key at the character's place on a US keyboard, when
// none of that key's own keysyms has a code: the three lookups below agree on it.

// Every keycode of the current layout that carries `sym` at any level; when none does,
// the key that stands for its virtual-key code by its US place (above).
std::vector<KeyCode> keycodes_for(Display* dpy, KeySym sym);

// The virtual-key code of every keycode of the current keyboard description (read
// afresh from the server): the base level's keysym of the first group that has one
// with a code, else its US place's (above). A key's identity does not change with
// Shift or AltGr.
std::array<std::uint8_t, 256> vk_table(Display* dpy);
// Every keycode whose base-level keysym in any group stands for `vk` (right Alt is
// Alt_R on some layouts and ISO_Level3_Shift on AltGr layouts); when none does, the
// key at its US place (above).
std::vector<KeyCode> keycodes_for_vk(Display* dpy, std::uint8_t vk);

// The modifier states a grab is repeated for: every combination of Caps, Num and
// Scroll Lock (those bound to a modifier in the current mapping).
std::vector<unsigned> lock_variants(Display* dpy);
unsigned lock_mask_all(Display* dpy);

// Grabs `keycode` with `modifiers` on the root window in every lock variant. A refused
// grab undoes the variants made so far and gives "BadAccess" (another client holds it)
// or the error's code.
std::expected<void, std::string> grab_key_all_locks(Display* dpy, KeyCode keycode, unsigned modifiers);
void ungrab_key_all_locks(Display* dpy, KeyCode keycode, unsigned modifiers);

// A connection that belongs to one thread. `run` serves it on the calling thread:
// X events go to `on_event`, work handed over with `post`/`call` runs between them.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the default display; the error text when there is none.
  std::expected<void, std::string> open();
  Display* display() const { return dpy_; }
  bool on_own_thread() const { return owner_.load() == std::this_thread::get_id(); }

  // A further connection served by the same thread (opened by the caller, closed here).
  void add_display(Display* dpy, std::function<void(XEvent&)> on_event);
  // Serves the connection until the process ends (or `stop`).
  void run(const std::function<void(XEvent&)>& on_event);
  void stop();
  // Runs `work` on the connection's thread (at once when already there).
  void post(std::function<void()> work);
  // As post, and waits for it (at most 5 s); false on time-out.
  bool call(std::function<void()> work);

 private:
  void drain_work();
  Display* dpy_ = nullptr;
  std::vector<std::pair<Display*, std::function<void(XEvent&)>>> extra_;
  int wake_fd_ = -1;
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> work_;
};

}  // namespace voxkite::platform::x11
