/*
 * Checks the hotkey texts, binds them, and keeps the stored values in step with what the platform
 * facility and the keyboard hook hold. A toggle without a plus sign goes to the hook; combinations
 * go through register_combination and bind, whose handlers send an event to the push-to-talk
 * object. The temporary keys take another path: a public call queues a step, the queue thread
 * posts it, and the step calls register_text or unregister_text. Stored values are copied or
 * swapped out under their lock before the facility is called, and a new value is stored only after
 * the call succeeded.
 */
#include "src/dictation/shortcuts.hpp"

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace voxkite::shortcuts {
namespace {

platform::Chord chord_of(const hotkeys::Accelerator& a) { return platform::Chord{a.modifiers, a.key}; }

// Expects text already trimmed. "F8" is a single key and "Ctrl+K" is not; empty text is not one
// either, so it goes on to the parser, which decides about it.
bool is_single_key(std::string_view trimmed) { return !trimmed.empty() && trimmed.find('+') == std::string_view::npos; }

}  // namespace

// The deferred changes: one thread takes the requests in order, lets each wait its
// 20 ms from the moment it was made, and posts it to the main thread, whose loop runs
// what was posted in the same order.
struct Shortcuts::Queue {
  struct Request {
    std::chrono::steady_clock::time_point due;
    std::function<void()> step;
  };
  channel::Sender<Request> tx;

  explicit Queue(const Deps& deps) {
    auto [sender, receiver] = channel::make_channel<Request>();
    tx = std::move(sender);
    // Copied, because the detached thread can outlive this constructor and the reference it was
    // given.
    auto post = deps.post_to_main;
    // The shared pointer lets the closure be copied without copying the receiver itself.
    auto body = [rx = std::make_shared<channel::Receiver<Request>>(std::move(receiver)), post] {
      while (auto r = rx->recv()) {
        // Returns at once when the due time has passed, so a backlog adds no further waiting.
        std::this_thread::sleep_until(r->due);
        // A missing post function takes the same error path as a failed post: that step is dropped
        // with a log line and the loop goes on with the next request.
        auto posted = post ? post(std::move(r->step)) : std::unexpected(std::string("no main thread"));
        if (!posted) log::err("[zerin] defer_shortcut_op: failed to dispatch to main thread: {}", posted.error());
      }
    };
    if (auto started = threads::spawn_detached("zerin-shortcut-ops", std::move(body)); !started) {
      log::err("failed to spawn thread: {}", started.error());
      // Without this thread the temporary shortcuts could be requested but would never change, so
      // the program stops here.
      std::abort();
    }
  }
};

// The queue reads deps_, not the moved-from parameter; this works because deps_ is declared before
// queue_ in the class and is therefore initialised first.
Shortcuts::Shortcuts(Deps deps) : deps_(std::move(deps)), queue_(std::make_unique<Queue>(deps_)) {}

// Defined here because destroying the unique_ptr needs the complete Queue type, which the header
// only declares.
Shortcuts::~Shortcuts() = default;

// Drops every state but Pressed, so the release that follows a press does not run the action a
// second time.
platform::ShortcutHandler Shortcuts::on_press(std::function<void()> action) const {
  return [action = std::move(action)](platform::ShortcutState s) {
    if (s == platform::ShortcutState::Pressed) action();
  };
}

std::expected<AppliedHotkeys, std::string> Shortcuts::apply_hotkey_settings(std::string_view toggle_text,
                                                                             std::string_view ptt_text,
                                                                             std::string_view polish_text) {
  std::string toggle(text::trim(toggle_text));
  // A single key is kept as trimmed text, " F8 " becoming "F8", and is not parsed as a
  // combination. Everything else must normalise and parse before anything is changed.
  if (!is_single_key(toggle)) {
    toggle = hotkeys::normalize_hotkey_text(toggle_text);
    if (auto a = hotkeys::parse_hotkey(toggle); !a) return std::unexpected(a.error());
  }
  std::string push_to_talk = hotkeys::normalize_ptt_hotkey(ptt_text);
  std::string polish = hotkeys::normalize_hotkey_text(polish_text);
  if (auto a = hotkeys::parse_hotkey(polish); !a) return std::unexpected(a.error());
  if (toggle == push_to_talk) return std::unexpected(std::string(kToggleEqualsPtt));
  // Compared without regard to ASCII case, so "ctrl+k" and "Ctrl+K" count as the same combination.
  if (text::ascii_lower(toggle) == text::ascii_lower(polish)) return std::unexpected(std::string(kPolishEqualsToggle));

  std::optional<std::string> previous_toggle;
  {
    std::lock_guard lock(hotkey_mutex_);
    // Must be read before the next registration, which overwrites toggle_text_. It is empty when
    // no toggle has been registered yet.
    previous_toggle = toggle_text_;
  }
  if (auto r = register_toggle_hotkey(toggle); !r) return std::unexpected(r.error());
  if (auto r = register_polish_hotkey(polish); !r) {
    // If the toggle went from Ctrl+A to Ctrl+B and the polish text then fails, this registers
    // Ctrl+A again. The result is ignored because the caller is told the polish error. An
    // unchanged toggle needs no rollback.
    if (previous_toggle && *previous_toggle != toggle) (void)register_toggle_hotkey(*previous_toggle);
    return std::unexpected(r.error());
  }
  // Comes last, after both steps that can fail, so a refused apply leaves the push-to-talk key as
  // it was.
  if (deps_.ptt) deps_.ptt->set_ptt_key(push_to_talk);
  return AppliedHotkeys{toggle, push_to_talk, polish};
}

std::expected<void, std::string> Shortcuts::register_toggle_hotkey(std::string_view text) {
  std::string trimmed(text::trim(text));
  if (is_single_key(trimmed)) {
    std::optional<hotkeys::Accelerator> old;
    {
      std::lock_guard lock(hotkey_mutex_);
      // Swapping empties hotkey_ under the lock and leaves the old combination in a local, so it
      // can be released unlocked and a later combination does not find it as the current one.
      old.swap(hotkey_);
    }
    if (old)
      if (auto r = deps_.facility->unregister_chord(chord_of(*old)); !r)
        log::err("[zerin] failed to unregister previous hotkey: {}", r.error());
    if (deps_.ptt) deps_.ptt->set_toggle_key(trimmed);
    std::lock_guard lock(hotkey_mutex_);
    toggle_text_ = trimmed;
    return {};
  }
  // A former single-key toggle must not stay active in the hook beside the combination.
  if (deps_.ptt) deps_.ptt->clear_toggle_key();
  auto r = register_combination(Kind::Toggle, text);
  if (r) {
    std::lock_guard lock(hotkey_mutex_);
    // Stored only on success, since apply_hotkey_settings uses this text for its rollback. On a
    // desktop without global shortcuts register_combination also reports success, so the text is
    // kept there too.
    toggle_text_ = std::string(text);
  }
  return r;
}

std::expected<void, std::string> Shortcuts::register_polish_hotkey(std::string_view text) {
  return register_combination(Kind::Polish, text);
}

// Swaps one combination for another: release the current one, try the wanted one, and bind the
// current one again if that fails. Text that does not parse is refused before anything is
// released.
std::expected<void, std::string> Shortcuts::register_combination(Kind kind, std::string_view text) {
  auto wanted = hotkeys::parse_hotkey(text);
  if (!wanted) return std::unexpected(wanted.error());
  if (deps_.unavailable) {
    say_unavailable();
    return {};
  }
  // The mutex and the slot must be chosen as a pair; bind makes the same choice when it stores the
  // new value.
  auto& mutex = kind == Kind::Toggle ? hotkey_mutex_ : polish_mutex_;
  auto& slot = kind == Kind::Toggle ? hotkey_ : polish_;
  std::optional<hotkeys::Accelerator> current;
  {
    std::lock_guard lock(mutex);
    current = slot;
  }
  // Applying unchanged settings leaves the binding alone, so there is no moment in which the keys
  // do nothing.
  if (current && *current == *wanted) return {};
  if (current) {
    if (auto r = deps_.facility->unregister_chord(chord_of(*current)); !r)
      log::err("[zerin] failed to unregister previous {}hotkey: {}", kind == Kind::Toggle ? "" : "polish ", r.error());
  }
  if (deps_.facility->is_registered(chord_of(*wanted))) {
    if (current) (void)bind(kind, *current);
    // Shown here because bind, which shows its own notice on failure, was never tried for the
    // wanted combination.
    if (deps_.toast) deps_.toast(std::string(kHotkeyInUse), kToastMs);
    return std::unexpected(std::string(kHotkeyInUse));
  }
  if (bind(kind, *wanted)) return {};
  if (current) (void)bind(kind, *current);
  return std::unexpected(std::string(kHotkeyInUse));
}

bool Shortcuts::bind_toggle_hotkey(const hotkeys::Accelerator& a) { return bind(Kind::Toggle, a); }
bool Shortcuts::bind_polish_hotkey(const hotkeys::Accelerator& a) { return bind(Kind::Polish, a); }

// Call only when deps_.unavailable is set, as the reason is dereferenced. The once flag keeps it
// to one log line even when several threads arrive together.
void Shortcuts::say_unavailable() {
  std::call_once(unavailable_said_,
                 [this] { log::err("[voxkite] global shortcuts are not bound: {}", *deps_.unavailable); });
}

bool Shortcuts::bind(Kind kind, const hotkeys::Accelerator& a) {
  if (deps_.unavailable) {
    say_unavailable();
    return false;
  }
  if (deps_.ptt) deps_.ptt->ensure_ptt_worker();
  // The handler captures this pointer and the event rather than the Shortcuts object; the pointer
  // stays valid for the life of the program.
  ptt::Ptt* ptt = deps_.ptt;
  auto event = kind == Kind::Toggle ? ptt::PttEvent::Toggle : ptt::PttEvent::Polish;
  auto r = deps_.facility->register_chord(chord_of(a), on_press([ptt, event] {
                                            if (ptt) ptt->send(event);
                                          }));
  if (!r) {
    log::err("[zerin] {} ({})", kHotkeyInUse, r.error());
    if (deps_.toast) deps_.toast(std::string(kHotkeyInUse), kToastMs);
    return false;
  }
  log::out("[zerin] registered global hotkey \"{}\" ({})", hotkeys::accelerator_to_string(a),
           kind == Kind::Toggle ? "toggle" : "polish selection");
  std::lock_guard lock(kind == Kind::Toggle ? hotkey_mutex_ : polish_mutex_);
  (kind == Kind::Toggle ? hotkey_ : polish_) = a;
  return true;
}

// Keeps no record and shows no notice: a caller that must release the key later has to remember
// the text.
std::expected<void, std::string> Shortcuts::register_text(std::string_view text, platform::ShortcutHandler handler) {
  auto a = hotkeys::parse_accelerator(text);
  if (!a) return std::unexpected(a.error());
  if (deps_.unavailable) return {};  // said once at start; nothing to bind each time
  return deps_.facility->register_chord(chord_of(*a), std::move(handler));
}

std::expected<void, std::string> Shortcuts::unregister_text(std::string_view text) {
  auto a = hotkeys::parse_accelerator(text);
  if (!a) return std::unexpected(a.error());
  if (deps_.unavailable) return {};
  return deps_.facility->unregister_chord(chord_of(*a));
}

std::vector<std::string> Shortcuts::cancel_shortcut_candidates() const {
  // These defaults hold when there is no settings callback or when it returns nothing.
  std::string cancel = "Escape", push_to_talk = "AltRight";
  if (deps_.key_settings)
    if (auto keys = deps_.key_settings()) {
      cancel = normalize_cancel_hotkey(keys->first);
      push_to_talk = hotkeys::normalize_ptt_hotkey(keys->second);
    }
  return hotkeys::cancel_shortcut_variants(hotkeys::key_code_to_accelerator(cancel), push_to_talk);
}

void Shortcuts::defer(std::function<void()> step) {
  // The due time is fixed on the caller's thread: requests made at 0 ms and 5 ms are due at 20 ms
  // and 25 ms, not 20 ms and 40 ms.
  queue_->tx.send(Queue::Request{std::chrono::steady_clock::now() + std::chrono::milliseconds(20), std::move(step)});
}

// Each step captures this, so the object must outlive the steps it queued. Request order matters:
// a register followed at once by an unregister ends with the key released.
void Shortcuts::register_cancel_shortcut() { defer([this] { cancel_register_step(); }); }
void Shortcuts::unregister_cancel_shortcut() { defer([this] { cancel_unregister_step(); }); }
void Shortcuts::register_polish_escape() { defer([this] { polish_escape_step(); }); }
void Shortcuts::register_preview_keys() { defer([this] { preview_keys_step(); }); }
void Shortcuts::unregister_preview_keys() { defer([this] { preview_keys_unregister_step(); }); }

void Shortcuts::cancel_register_step() {
  ptt::Ptt* ptt = deps_.ptt;
  auto actions = deps_.actions;
  // Collects only what was really registered. If the second of three variants fails, cancel_ holds
  // the first and the third, and only those are released later.
  std::vector<std::string> registered;
  for (const auto& text : cancel_shortcut_candidates()) {
    auto r = register_text(text, on_press([ptt, actions] {
                             if (ptt) ptt->mark_cancelled_during_hold();
                             if (actions) actions->cancel_recording();
                           }));
    if (!r) {
      log::err("[zerin] failed to register cancel shortcut ({}): {}", text, r.error());
      continue;
    }
    registered.push_back(text);
  }
  std::lock_guard lock(cancel_mutex_);
  cancel_ = std::move(registered);
}

void Shortcuts::cancel_unregister_step() {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(cancel_mutex_);
    // Releases the texts recorded at registration instead of computing the candidates anew, so a
    // settings change in between cannot leave an old key bound. The swap empties the list, so a
    // second call does nothing.
    texts.swap(cancel_);
  }
  for (const auto& text : texts)
    if (auto r = unregister_text(text); !r) log::err("[zerin] failed to unregister cancel shortcut ({}): {}", text, r.error());
}

// Escape may still carry another handler, so it is released first. That result is ignored because
// the key is often not registered at all.
void Shortcuts::polish_escape_step() {
  auto actions = deps_.actions;
  (void)unregister_text("Escape");
  if (auto r = register_text("Escape", on_press([actions] {
                               if (actions) actions->preview_escape();
                             }));
      !r)
    log::err("[zerin] failed to register polish Esc: {}", r.error());
}

void Shortcuts::preview_keys_step() {
  auto actions = deps_.actions;
  (void)unregister_text("Enter");
  (void)unregister_text("Escape");
  // Enter and Escape are registered independently: a failure of one is logged and the other is
  // still tried.
  if (auto r = register_text("Enter", on_press([actions] {
                               if (actions) actions->preview_enter();
                             }));
      !r)
    log::err("[zerin] failed to register preview Enter: {}", r.error());
  if (auto r = register_text("Escape", on_press([actions] {
                               if (actions) actions->preview_escape();
                             }));
      !r)
    log::err("[zerin] failed to register preview Esc: {}", r.error());
}

void Shortcuts::preview_keys_unregister_step() {
  (void)unregister_text("Enter");
  (void)unregister_text("Escape");
}

// Gives the last combination bound; empty while the toggle is a single key, because that one lives
// in the hook.
std::optional<hotkeys::Accelerator> Shortcuts::registered_hotkey() const {
  std::lock_guard lock(hotkey_mutex_);
  return hotkey_;
}
std::optional<hotkeys::Accelerator> Shortcuts::registered_polish_hotkey() const {
  std::lock_guard lock(polish_mutex_);
  return polish_;
}
std::vector<std::string> Shortcuts::registered_cancel_hotkeys() const {
  std::lock_guard lock(cancel_mutex_);
  return cancel_;
}

}  // namespace voxkite::shortcuts
