// The accessibility layer: what the focused element is and the text selected in it.
//
// On Linux this is AT-SPI, asked over a D-Bus connection of our own to the
// accessibility bus (never libatspi, which GTK's accessibility bridge uses in the
// same process). A bus that cannot be found or reached is answered as "could not be
// determined" (none) and never ends the process.
//
// Threads: any thread; calls are serialised inside and may block for as long as the
// target application takes to answer, each question to it at most 500 ms (callers
// put a time limit around them).
#pragma once

#include "platform/focus.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::platform {

enum class ElementKind {
  Edit,      // a single- or multi-line text field
  Document,  // a text document or web document
  Terminal,  // a terminal emulator's screen: what is pasted goes to its program
  Other,     // anything else: buttons, lists, labels, ...
};

struct FocusedElement {
  ElementKind kind = ElementKind::Other;
  // True when the element says it cannot be edited; none when its states could not
  // be read.
  std::optional<bool> read_only;
};

// The error of an insertion the application did not answer in time (it may still
// have taken the text).
inline constexpr std::string_view kNoAnswer = "the focused element did not answer in time";

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The focused element, looked for in the application of process `process` first
  // when one is given; none when nothing has the focus or it could not be determined.
  virtual std::optional<FocusedElement> focused_element(std::optional<std::int64_t> process) = 0;
  // The first selected range of the focused element's text; none when there is no
  // text interface, no selection, or it could not be determined.
  virtual std::optional<std::string> focused_selection(std::optional<std::int64_t> process) = 0;
  // Puts `text` into the focused element's text as a paste would: in place of its
  // selection, else at the caret, leaving the caret after it. An error when the
  // element takes no edits, refuses them or went away; nothing is changed then,
  // except that an element which went away between removing the selection and
  // inserting has lost the selection.
  virtual std::expected<void, std::string> insert_text(std::optional<std::int64_t> process, const std::string& text) = 0;
};

std::shared_ptr<Accessibility> system_accessibility();

// The window in front where the desktop names none to other programs (GNOME and KDE
// on Wayland): the application on the accessibility bus one of whose windows is
// active, one window per program (its process id). It cannot bring a window back to
// the front; applications that are not on the bus are not seen.
std::shared_ptr<Focus> accessibility_focus();

}  // namespace voxkite::platform
