// The system clipboard (CLIPBOARD) and the primary selection.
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
// Keeping the user's content: `read(which, Read::Everything)` must return every
// format the owner offers, in the owner's order, each with its bytes exactly as
// answered (an image, the HTML beside the plain text, a file manager's copied files,
// a password manager's hint) — only the formats that describe the offer itself
// (`is_meta_format`) left out. A format the owner lists but refuses is left out too.
// The read is bounded: at most `kKeepCap` bytes in all, and all of it within the
// limit the clipboard was made with; content that does not fit comes back with
// `whole` false and no formats (its text, when it has one, is still read).
// `set_content` must then offer every one of those formats again, answering each
// request with the same bytes (large ones in pieces where the protocol needs that,
// X11's INCR), and count fetches as `set_text` does (a request of any of them).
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
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::platform {

enum class Selection { Clipboard, Primary };

// Kept: the user may paste it again later (a copied result, the user's own text put
// back). Transient: on the selection only for one paste or one read.
enum class Offer { Kept, Transient };

// The most a read keeps of a selection's content, every format together.
inline constexpr std::size_t kKeepCap = std::size_t{64} << 20;

// One format of a selection's content as its owner answered it.
struct ClipboardFormat {
  std::string target;  // the format's name: "image/png", "text/html", "UTF8_STRING"
  std::string bytes;   // the answer, unchanged
  // X11: the type and unit (8, 16 or 32 bits) of the answer. Empty type: the target
  // itself, unit 8 (all a Wayland offer has).
  std::string type;
  int unit = 8;
  bool operator==(const ClipboardFormat&) const = default;
};

// Formats every owner answers that say nothing about the content: "TARGETS",
// "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_PROPERTY",
// "INSERT_SELECTION".
inline bool is_meta_format(std::string_view target) {
  for (std::string_view meta : {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_PROPERTY",
                                "INSERT_SELECTION"})
    if (target == meta) return true;
  return false;
}

enum class Read {
  Text,        // the text alone (and whether anything else is offered)
  Everything,  // also every format with its bytes, to be put back later
};

struct ClipboardContent {
  std::optional<std::string> text;  // none: no text offered
  bool other_formats = false;       // something that is not text (an image, files)
  // Read::Everything: every format offered, with its bytes; `whole` says they are
  // all there. False: not read that way, or over `kKeepCap` or the time limit
  // (then no formats: only the text can be put back).
  std::vector<ClipboardFormat> formats;
  bool whole = false;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::expected<ClipboardContent, std::string> read(Selection which = Selection::Clipboard,
                                                            Read what = Read::Text) = 0;
  // Replaces the selection's content with `text`; the serial of this offer.
  virtual std::expected<std::uint64_t, std::string> set_text(std::string text, Selection which = Selection::Clipboard,
                                                              Offer offer = Offer::Kept) = 0;
  // Offers `content` read with Read::Everything again: each of its formats with the
  // same bytes; content without formats offers its text as `set_text` does (none:
  // an offer of nothing, as `set_marker`).
  virtual std::expected<std::uint64_t, std::string> set_content(ClipboardContent content,
                                                                 Selection which = Selection::Clipboard,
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
