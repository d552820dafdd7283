// The system clipboard (CLIPBOARD) and the primary selection, as text.
//
// Setting text makes this program the owner of the selection and returns the serial
// of that offer; the offer's fetches say how often, and by which window, another
// program has asked for it, and the offer ends when anyone else (or a later offer)
// takes the selection. On X11 a paste is asynchronous: the target fetches the text
// after the paste keys, so callers wait for the target's fetch before they put other
// content back. Clipboard managers fetch (and may copy) every new offer too; an offer
// made `Transient` carries the mark most of them honour by leaving it out of their
// history.
//
// Threads: any thread. On Linux the work runs on the GTK main thread and the caller
// waits for it, at most the limit given to `system_clipboard`; work the caller gave up
// on is never done later. The main thread itself never waits: a read there fails
// (another program's answer may take long), a set or clear runs at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voxkite::platform {

enum class Selection { Clipboard, Primary };

// Kept: the user may paste it again later (a copied result, the user's own text put
// back). Transient: on the selection only for one paste or one read.
enum class Offer { Kept, Transient };

struct ClipboardContent {
  std::optional<std::string> text;  // none: no text offered
  bool other_formats = false;       // something that is not text (an image, files)
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::expected<ClipboardContent, std::string> read(Selection which = Selection::Clipboard) = 0;
  // Replaces the selection's content with `text`; the serial of this offer.
  virtual std::expected<std::uint64_t, std::string> set_text(std::string text, Selection which = Selection::Clipboard,
                                                              Offer offer = Offer::Kept) = 0;
  // Takes the selection with an offer of no content at all (no text, so clipboard
  // managers have nothing to record); its serial ends, like any offer's, when another
  // program takes the selection. A read while it is there finds no text.
  virtual std::expected<std::uint64_t, std::string> set_marker(Selection which = Selection::Clipboard) = 0;
  // Gives the selection up when this program holds it; no content afterwards.
  virtual std::expected<void, std::string> clear(Selection which = Selection::Clipboard) = 0;
  // How many times offer `serial` has been fetched; none once it is no longer on
  // its selection.
  virtual std::optional<unsigned> fetch_count(std::uint64_t serial) = 0;
  // The window that asked for each fetch of offer `serial`, in order (0: unknown);
  // none once the offer is no longer on its selection.
  virtual std::optional<std::vector<std::uint64_t>> fetchers(std::uint64_t serial) = 0;
  // The window that made each request of offer `serial` of any kind (the question
  // which formats it has included), in order; none once the offer is gone. A paste
  // may ask several times before and after it fetches the text.
  virtual std::optional<std::vector<std::uint64_t>> requesters(std::uint64_t serial) = 0;
};

// Hands work to the GTK main thread; false when the event loop no longer takes it.
struct MainThread {
  std::function<bool(std::function<void()>)> post;
  std::function<bool()> is_current;
};

// The GTK clipboard; each operation waits at most `limit` for the main thread and
// for the selection's owner.
std::shared_ptr<Clipboard> system_clipboard(MainThread main_thread,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace voxkite::platform
