// Putting a finished text into the application the user was working in.
//
// When a recording (or a selection polish) begins, the window in front and its
// keyboard focus are remembered as the dictation target. When the text is ready,
// `apply_result` pastes it into that window — only when the window comes back to the
// front and a text field has the focus there, the keys waiting until the keyboard
// focus is back inside it — and puts the user's clipboard back
// afterwards; otherwise the text is left on the clipboard with a short notice.
//
// Pasting on X11 is asynchronous: the target fetches the text after it has seen the
// paste keys. The clipboard (and PRIMARY, on the Shift+Insert road) is put back with
// every format it held (an image, HTML, copied files), and only once the target
// itself has fetched the text — a clipboard manager's fetch
// is told apart by the requesting window — and only while it still holds our text, so
// a copy the user made meanwhile is kept. The text is offered as transient, so that
// clipboard managers leave it out of their history. A target that has not fetched it
// within the limit did not take the paste: the text then stays on the clipboard with
// the notice to paste it by hand, and "Pasted ✓" is logged only once the target's
// fetch was seen. The target's fetch is told by its process, which the window system
// knows even for a program's second connection. A fetch by a program whose process
// cannot be told may have been the target's: then the clipboard comes back and
// nothing asks the user to paste (that could give a second copy).
//
// Threads: `capture_dictation_target` runs on the push-to-talk worker; the rest on
// the job's background thread. Only the paste and copy keys and the preview hide run
// on the main thread; the background thread waits for them.
#pragma once

#include "base/channel.hpp"
#include "platform/accessibility.hpp"
#include "platform/clipboard.hpp"
#include "platform/focus.hpp"
#include "platform/key_synth.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::insertion {

using std::chrono::milliseconds;

// The notices of this module.
inline constexpr std::string_view kCopied = "Copied to clipboard.";
inline constexpr std::string_view kCopiedWindowClosed = "Copied to clipboard — original window was closed.";
inline constexpr std::string_view kCopiedClickField = "Copied to clipboard — click a text field and paste.";
inline constexpr std::string_view kSomethingWentWrong = "Something went wrong on our side. Try again.";
// After a paste whose clipboard could not be kept whole (too large, or its owner too
// slow to answer every format): its text alone comes back, when it had one.
inline constexpr std::string_view kClipboardTextOnly =
    "Pasted — your clipboard could not be kept whole; only its text is back.";
inline constexpr std::string_view kClipboardNotKept =
    "Pasted — your clipboard could not be kept; it now holds the dictated text.";
inline constexpr std::uint32_t kNoticeMs = 3200;

// The dictation target: the top-level window in front when it was captured, and the
// window holding the keyboard focus inside it (none when none was reported).
struct FocusToken {
  platform::WindowId window = 0;
  std::optional<platform::WindowId> focus;
  // No road of this desktop could name the window in front (an application the focus
  // road does not see): the text goes to whatever holds the keyboard focus, by keys
  // that are safe in any kind of window.
  bool unknown = false;
  bool operator==(const FocusToken&) const = default;
};

enum class FocusDecision { Copy = 0, Paste = 1, PasteUndecidable = 2 };

// How a finished text ended, as far as this program can tell when it is done: put in
// (the accessibility layer answered), the paste keys sent (the target's fetch, where
// it can be seen, comes later), or left on the clipboard.
enum class Landing { Pasted, KeysSent, Copied };
// "copy", "paste", "paste (undecidable; report this if nothing pasted)".
std::string_view decision_text(FocusDecision decision);

// The answer of the accessibility probe.
enum class ValuePattern { NotEditable = 0, Editable = 1, Undetermined = 2 };

struct FocusVerdict {
  FocusDecision decision = FocusDecision::Copy;
  platform::PasteKeys keys = platform::PasteKeys::ControlV;  // what pastes into the window in front
};

// What the restore after a paste needs: the text pasted, the selections' content
// before it and our offers.
struct PastedOffer {
  std::string text;
  // CLIPBOARD's content before, every format of it (none: nothing to put back).
  std::optional<platform::ClipboardContent> saved;
  // It could not be kept whole: only its text (if any) is in `saved`.
  bool saved_text_only = false;
  std::uint64_t ours = 0;            // our CLIPBOARD offer
  // The Shift+Insert road: our PRIMARY offer and PRIMARY's content before.
  std::optional<std::uint64_t> primary;
  std::optional<platform::ClipboardContent> saved_primary;
  std::uint64_t pasted = 0;          // the offer the paste keys fetch
  platform::WindowId target = 0;     // the window the keys went to
  std::size_t fetches_before = 0;    // fetches of `pasted` before the keys
  // Shift+Insert pastes CLIPBOARD in most windows and PRIMARY in the xterm family:
  // with both offered, a fetch of either is the paste. Fetches of `ours` before the keys.
  std::size_t clipboard_fetches_before = 0;
};

// The one-shot signal of the paste warm-up: it has hidden the preview and brought
// the target back.
struct Warmed {};
using WarmupReceiver = channel::Receiver<Warmed>;

// Time limits and pauses; the defaults are the program's.
struct Timings {
  milliseconds warmup_wait{500};
  milliseconds warmup_hide_wait{80};
  milliseconds hide_wait{300};
  milliseconds hide_pause{80};
  int restore_checks = 8;
  milliseconds restore_check_interval{25};
  milliseconds target_wait{400};
  milliseconds target_poll{20};
  milliseconds target_settle{40};
  // The paste keys wait this long for the target to hold the keyboard focus (a busy
  // desktop's window manager hands it back from the error chip in up to ~2 s, as
  // long as a hide's reply waits); without it they are not sent.
  milliseconds focus_wait{2000};
  milliseconds probe_limit{400};
  milliseconds paste_pause{30};
  // The target has `restore_limit` after the paste keys to fetch the text; the
  // clipboard is put back once it has fetched and then made no further fetch for
  // `restore_settle` (at most `restore_limit` after its first fetch).
  milliseconds restore_limit{2000};
  milliseconds restore_poll{10};
  // Chromium's second question of one paste came up to ~0.9 s after its first on a
  // loaded machine (measured with a load average of 40).
  milliseconds restore_settle{1000};
};

struct Facilities {
  std::shared_ptr<platform::Focus> focus;
  std::shared_ptr<platform::Accessibility> accessibility;
  // None: this desktop gives no key road (absent by design); the text goes in through
  // the accessibility layer, and a selection is read from it or from PRIMARY.
  std::shared_ptr<platform::KeySynth> keys;
  std::shared_ptr<platform::Clipboard> clipboard;
  // False where the clipboard's fetchers are not windows of `focus` (on Wayland the
  // data-control protocol names no requester, and XWayland fetches from an X11 owner
  // for every Wayland client): a fetch after the paste keys is then taken as the
  // target's, and the log says who fetched is not known.
  bool fetchers_are_windows = true;
  // True where the selection is read from PRIMARY before any copy key (Wayland, whose
  // compositor keeps every application's selection there).
  bool primary_first = false;
};

// What insertion uses of the preview session and of its neighbours. Every member
// may be called from a background thread; none is called with a lock held.
struct InsertionHooks {
  // The session's target.
  std::function<void(std::optional<FocusToken>)> set_target;
  std::function<std::optional<FocusToken>()> target;
  // Under the session lock: when the phase is Polishing, moves it to Idle, clears the
  // error with its stage and actions, advances the job epoch and takes the target
  // out, returning it (inner none: there was none). Outer none, nothing changed: the
  // job was cancelled, superseded or closed.
  std::function<std::optional<std::optional<FocusToken>>()> finish_job;
  // Puts the preview into the polish-stage error with retry and cancel although the
  // job had finished (setting the clipboard failed), then shows it as any error.
  std::function<void(std::string message)> enter_finished_error;
  std::function<void()> close_preview;
  std::function<void(Landing how)> log_dictation_summary;
  std::function<void()> play_done_cue;
  std::function<void(std::string message, std::uint32_t duration_ms)> emit_toast;
  std::function<bool()> copy_instead_of_paste;
  std::function<void(std::string message)> report_paste_failure;
  // Opens the paste span on the kept dictation trace; the function returned ends it.
  std::function<std::function<void()>()> begin_paste_span;
  // The window one of our own windows (the error chip) took the keyboard focus from
  // and still holds or is handing back; none when none did.
  std::function<std::optional<platform::WindowId>()> window_behind_own;
};

class Inserter : public std::enable_shared_from_this<Inserter> {
 public:
  static std::shared_ptr<Inserter> create(Facilities facilities, InsertionHooks hooks, Timings timings = {});

  // Remembers the window in front now (and its focus) as the session's target. Our
  // own windows are never the target: while one of them is in front, the window it
  // took the focus from is, when there is one, else there is no target.
  void capture_dictation_target(shell::App& app);
  // Starts "voxkite-paste-warmup": hides the preview and brings the target back while
  // the caller's request runs. The receiver gets one signal when that is done.
  WarmupReceiver start_paste_warmup(shell::App& app);
  // Pastes `text` into the target or leaves it on the clipboard with a notice; with
  // `instructions` the notice of a successful insertion is the language notice.
  // Blocks until pasted or copied. Does nothing when the job is no longer polishing.
  void apply_result(shell::App& app, std::string text, std::optional<WarmupReceiver> warm,
                    std::optional<std::string> instructions);

  // True when the token's window is, or has become, the window in front.
  bool restore_target_foreground(const FocusToken& token);
  // True when the token's window is in front and, where the token had a focus window
  // and the windowing system answers, the keyboard focus is inside it.
  bool has_keyboard_focus(const FocusToken& token);
  // Waits until the target can take keyboard input, at most about `target_wait`.
  void wait_target_foreground(const FocusToken& token);
  // Waits at most `focus_wait` for `has_keyboard_focus`; false when it never held.
  bool await_keyboard_focus(const FocusToken& token);
  FocusVerdict focus_decision();
  // On the thread "zerin-uia-focus".
  ValuePattern focused_value_pattern(std::optional<std::int64_t> process);
  // The focused element of process `process` asked on "zerin-uia-focus", waited for at
  // most `probe_limit`; none when it could not be determined in time.
  std::optional<platform::FocusedElement> probe_focused_element(std::optional<std::int64_t> process);
  // Pastes into the target (none: whatever is in front now). The keys go out only
  // once the target has the keyboard focus (`await_keyboard_focus`); otherwise no
  // key is sent and the error says so (the text is then left on the clipboard).
  std::expected<void, std::string> paste_with_clipboard_restore(std::string text, shell::App& app,
                                                                platform::PasteKeys keys,
                                                                std::optional<FocusToken> target = std::nullopt);
  std::expected<void, std::string> paste_on_main_thread(shell::App& app, platform::PasteKeys keys);
  // Puts the text into the focused element of the window in front through the
  // accessibility layer (where no key road exists or the keys were refused), or
  // leaves it on the clipboard with a notice; then finishes as a paste does.
  void insert_through_accessibility(std::string text, std::optional<std::string> notice);
  // "clipboard set: {}" on failure; the serial of the offer.
  std::expected<std::uint64_t, std::string> set_clipboard_text(std::string text,
                                                              platform::Offer offer = platform::Offer::Kept);

  // The body of "zerin-clipboard-restore": waits until the target has fetched the
  // pasted offer, then puts the saved texts back where our offers still are. A
  // clipboard manager that took the selection with our text in it counts as our
  // offer still being there (put back once the limit has passed). When the target
  // has not fetched by the limit, the text stays on the clipboard with the notice.
  void restore_clipboard_job(PastedOffer offer);

  const Facilities& facilities() const { return facilities_; }
  const InsertionHooks& hooks() const { return hooks_; }
  const Timings& timings() const { return timings_; }

  // Hides the window "preview" on the main thread when it is visible and waits at
  // most `limit` for that; true when it was hidden.
  static bool hide_preview_and_wait(shell::App& app, milliseconds limit);

 private:
  Inserter(Facilities facilities, InsertionHooks hooks, Timings timings);
  void copy_fallback(std::string text, std::string_view notice);
  // The target never took the keyboard focus: no key went out, the text stays on the clipboard.
  void focus_not_back(std::string text);
  void finish(std::optional<std::string> notice, Landing how);
  // The target no road could name: the keys go to whatever holds the focus.
  void paste_into_unknown(shell::App& app, std::string text, std::optional<std::string> notice);
  // Where the text goes when the paste keys could not do their work (`error`, from
  // `paste_with_clipboard_restore`).
  void paste_failed(std::string text, std::optional<std::string> notice, const std::string& error);
  void note_unrestorable(std::string_view road);
  Facilities facilities_;
  InsertionHooks hooks_;
  Timings timings_;
};

// Main thread only. Sends the paste keys of `keys` in one key session: Control+V,
// Control+Shift+V, or Shift+Insert. Keys still held when the session ends are
// released.
std::expected<void, std::string> send_paste_shortcut(platform::KeySynth& synth, platform::PasteKeys keys);
// Main thread only: the copy keys of a window that pastes with `keys`: Control+C,
// Control+Shift+C for terminals (where Control+C interrupts the running program), or
// Control+Insert where Shift+Insert pastes (Control+C is a prefix key in Emacs).
// The xterm family has no copy key (its selection is PRIMARY): an error, no key sent.
std::expected<void, std::string> send_copy_shortcut(platform::KeySynth& synth,
                                                    platform::PasteKeys keys = platform::PasteKeys::ControlV);

// Runs `work` on the main thread and waits for its answer with no time limit:
// "main thread dispatch: {}" when the hand-off fails, "main thread recv: {}" when the
// work was dropped without an answer.
std::expected<void, std::string> run_keys_on_main(shell::App& app,
                                                  std::function<std::expected<void, std::string>()> work);

}  // namespace voxkite::insertion
