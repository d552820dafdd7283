// The system clipboard (CLIPBOARD) and the primary selection, as text.
//
// Setting text makes this program the owner of the selection and returns the serial
// of that offer; the offer's fetch count says how often another program has asked
// for it, and it ends when anyone else (or a later offer) takes the selection. On
// X11 a paste is asynchronous: the target fetches the text after the paste keys, so
// callers wait for a fetch before they put other content back.
//
// Threads: any thread. On Linux the work runs on the GTK main thread (the caller's
// own when it is the main thread) and the caller waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace voxkite::platform {

enum class Selection { Clipboard, Primary };

struct ClipboardContent {
  std::optional<std::string> text;  // none: no text offered
  bool other_formats = false;       // something that is not text (an image, files)
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::expected<ClipboardContent, std::string> read(Selection which = Selection::Clipboard) = 0;
  // Replaces the selection's content with `text`; the serial of this offer.
  virtual std::expected<std::uint64_t, std::string> set_text(std::string text,
                                                              Selection which = Selection::Clipboard) = 0;
  // Gives the selection up when this program holds it; no content afterwards.
  virtual std::expected<void, std::string> clear(Selection which = Selection::Clipboard) = 0;
  // How many times offer `serial` has been fetched; none once it is no longer on
  // its selection.
  virtual std::optional<unsigned> fetch_count(std::uint64_t serial) = 0;
};

// Hands work to the GTK main thread; false when the event loop no longer takes it.
struct MainThread {
  std::function<bool(std::function<void()>)> post;
  std::function<bool()> is_current;
};

// The GTK clipboard; each operation waits at most `limit` for the main thread.
std::shared_ptr<Clipboard> system_clipboard(MainThread main_thread,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace voxkite::platform
