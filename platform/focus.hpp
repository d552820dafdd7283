// The foreground window, the keyboard focus inside it, the identity of a window
// (class name and process) and bringing a window back to the front.
//
// On X11: the active window is the window manager's _NET_ACTIVE_WINDOW, or the
// top-level window holding the input focus when no window manager answers; a window
// is brought back with the _NET_ACTIVE_WINDOW client message and then given the
// input focus; the class name is WM_CLASS (its class part), the process _NET_WM_PID.
//
// Threads: every member may be called from any thread; calls are serialised inside.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::platform {

// A window of the windowing system; 0 is never a window.
using WindowId = std::uint64_t;

// What a window's class name says about it.
enum class ClassMeaning {
  Unknown,    // ask the accessibility layer
  TextField,  // takes typed and pasted text (an edit control, a terminal)
  NotText,    // the desktop, a panel or dock, the notification area
};

// The keys that paste into a window of a given class.
enum class PasteKeys {
  ControlV,            // most applications
  ControlShiftV,       // terminal emulators with a clipboard shortcut
  ShiftInsertPrimary,  // terminals without one: the text is also offered as PRIMARY
  ShiftInsert,         // editors whose Control+V is taken (GNU Emacs scrolls): Shift+Insert
                       // pastes the clipboard there, Control+Insert copies
};

struct ClassTraits {
  ClassMeaning meaning = ClassMeaning::Unknown;
  PasteKeys paste = PasteKeys::ControlV;
};

class Focus {
 public:
  virtual ~Focus() = default;

  // The window in front; none when no window is active (the desktop, nothing mapped)
  // or the display cannot be reached.
  virtual std::optional<WindowId> foreground_window() = 0;
  // The window holding the keyboard focus inside top-level `window` (it may be
  // `window` itself): none when the focus is elsewhere or on nothing; an error when
  // the windowing system could not be asked.
  virtual std::expected<std::optional<WindowId>, std::string> focus_inside(WindowId window) = 0;
  virtual bool window_exists(WindowId window) = 0;
  // The process that owns the window, when the window says so.
  virtual std::optional<std::int64_t> window_process(WindowId window) = 0;
  // The window's class name; none when it has none.
  virtual std::optional<std::string> window_class(WindowId window) = 0;
  // What the class name means here (the platform's own tables); any thread, no I/O.
  virtual ClassTraits class_traits(std::string_view class_name) const = 0;
  // Asks for `window` to be restored, raised and activated, then moves the keyboard
  // focus to `focus` when that still exists. Returns once asked; the change itself
  // may come later (check `foreground_window`).
  virtual std::expected<void, std::string> activate(WindowId window, std::optional<WindowId> focus) = 0;
  // This program's process.
  virtual std::int64_t current_process() const = 0;
  // True when windows `a` and `b` belong to one program: made by the same connection
  // to the windowing system (a program's hidden helper windows included) or owned by
  // the same process.
  virtual bool same_client(WindowId a, WindowId b) = 0;
  // The process behind the connection that made `window` (a hidden helper window
  // too, where the windowing system tells); none when it cannot be told.
  virtual std::optional<std::int64_t> client_process(WindowId window) { return window_process(window); }
  // False where some windows in front go unnamed (a road that sees only some
  // applications): no foreground window then means that it is not known, not that
  // nothing is in front.
  virtual bool names_every_window() const { return true; }
};

// The X11 implementation on the display named by DISPLAY; it opens its own
// connection on first use.
std::shared_ptr<Focus> system_focus();

}  // namespace voxkite::platform
