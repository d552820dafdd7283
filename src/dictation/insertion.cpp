#include "src/dictation/insertion.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "src/speech/polish.hpp"

#include <thread>

namespace voxkite::insertion {

using platform::ClassMeaning;
using platform::PasteKeys;
using platform::Selection;
using Clock = std::chrono::steady_clock;

// How long the user may still hold the modifiers of a shortcut before the keys go out.
constexpr milliseconds kModifierWait{1000};
// The start of the error of a key session that did not open: no key went out.
constexpr std::string_view kNoKeySession = "key synthesis: ";
// The error of a paste whose target never took the keyboard focus: no key went out.
constexpr std::string_view kFocusNotBack = "the target does not have the keyboard focus";
// The error of a paste whose selection did not hold the dictation when the keys were
// due (another program took it): no key went out.
constexpr std::string_view kNotOnSelection = "the clipboard does not hold the dictated text";

std::string_view decision_text(FocusDecision decision) {
  switch (decision) {
    case FocusDecision::Copy: return "copy";
    case FocusDecision::Paste: return "paste";
    case FocusDecision::PasteUndecidable: return "paste (undecidable; report this if nothing pasted)";
  }
  return "copy";
}

std::shared_ptr<Inserter> Inserter::create(Facilities facilities, InsertionHooks hooks, Timings timings) {
  return std::shared_ptr<Inserter>(new Inserter(std::move(facilities), std::move(hooks), timings));
}

Inserter::Inserter(Facilities facilities, InsertionHooks hooks, Timings timings)
    : facilities_(std::move(facilities)), hooks_(std::move(hooks)), timings_(timings) {}

void Inserter::capture_dictation_target(shell::App&) {
  auto& focus = *facilities_.focus;
  auto ours = [&](platform::WindowId w) { return focus.window_process(w) == focus.current_process(); };
  std::optional<FocusToken> token;
  auto window = focus.foreground_window();
  // A press while the error chip holds the focus dictates into the window the chip took it from.
  if (window && ours(*window)) {
    window = hooks_.window_behind_own ? hooks_.window_behind_own() : std::nullopt;
    if (window && (!focus.window_exists(*window) || ours(*window))) window.reset();
  }
  if (window) {
    auto inside = focus.focus_inside(*window);
    token = FocusToken{*window, inside ? *inside : std::nullopt};
  } else if (!focus.foreground_window() && !focus.names_every_window()) {
    // A window the focus road cannot see (a terminal, a browser off the accessibility
    // bus) is in front, not none at all.
    token = FocusToken{.unknown = true};
  }
  if (hooks_.set_target) hooks_.set_target(token);
}

bool Inserter::hide_preview_and_wait(shell::App& app, milliseconds limit) {
  auto [tx, rx] = channel::make_channel<bool>();
  auto posted = app.run_on_main_thread([&app, tx = std::move(tx)]() mutable {
    bool hid = false;
    if (auto* preview = app.get_window("preview"); preview && preview->is_visible()) hid = preview->hide().has_value();
    tx.send(hid);
  });
  if (!posted) return false;
  return rx.recv_for(limit).value_or(false);
}

WarmupReceiver Inserter::start_paste_warmup(shell::App& app) {
  auto target = hooks_.target ? hooks_.target() : std::nullopt;
  auto [tx, rx] = channel::make_channel<Warmed>();
  auto self = shared_from_this();
  // A thread that cannot start drops the sender: the receiver then sees the channel closed.
  (void)threads::spawn_detached("voxkite-paste-warmup", [self, &app, target, tx = std::move(tx)] {
    hide_preview_and_wait(app, self->timings_.warmup_hide_wait);
    if (target && !target->unknown) {
      self->restore_target_foreground(*target);
      self->wait_target_foreground(*target);
    }
    tx.send(Warmed{});
  });
  return std::move(rx);
}

bool Inserter::restore_target_foreground(const FocusToken& token) {
  if (token.unknown) return false;  // nothing to bring back: it is wherever the focus is
  auto& focus = *facilities_.focus;
  if (!focus.window_exists(token.window)) return false;
  auto front = focus.foreground_window();
  if (front == token.window) return true;
  std::optional<platform::WindowId> inner;
  if (token.focus && focus.window_exists(*token.focus)) inner = token.focus;
  (void)focus.activate(token.window, inner);
  for (int i = 0; i < timings_.restore_checks; ++i) {
    if (focus.foreground_window() == token.window) return true;
    std::this_thread::sleep_for(timings_.restore_check_interval);
  }
  log::err("[zerin] FR-D-16 Windows restore: SetForegroundWindow did not stick (fg still elsewhere)");
  return false;
}

bool Inserter::has_keyboard_focus(const FocusToken& token) {
  auto& focus = *facilities_.focus;
  if (!focus.window_exists(token.window) || focus.foreground_window() != token.window) return false;
  // A window the window manager names active may not hold the input focus yet (the
  // manager makes a window active before, or after, the focus moves): where the
  // target had a focus window of its own, keys reach it only once the focus is
  // inside it again. A windowing system that cannot be asked leaves the front alone.
  if (!token.focus) return true;
  auto inside = focus.focus_inside(token.window);
  return !inside || inside->has_value();
}

void Inserter::wait_target_foreground(const FocusToken& token) {
  if (token.unknown) return;
  const auto start = Clock::now();
  for (;;) {
    if (Clock::now() - start >= timings_.target_wait) {
      log::err("[zerin] FR-D-15a Windows focus token did not become foreground within 400ms");
      return;
    }
    if (has_keyboard_focus(token)) {
      std::this_thread::sleep_for(timings_.target_settle);
      return;
    }
    std::this_thread::sleep_for(timings_.target_poll);
  }
}

bool Inserter::await_keyboard_focus(const FocusToken& token) {
  const auto start = Clock::now();
  if (has_keyboard_focus(token)) return true;
  while (Clock::now() - start < timings_.focus_wait) {
    std::this_thread::sleep_for(timings_.target_poll);
    if (has_keyboard_focus(token)) {
      std::this_thread::sleep_for(timings_.target_settle);
      return true;
    }
  }
  return false;
}

namespace {

ValuePattern value_pattern_of(const std::optional<platform::FocusedElement>& element) {
  if (!element) return ValuePattern::Undetermined;
  switch (element->kind) {
    case platform::ElementKind::Edit:
    case platform::ElementKind::Document:
      return element->read_only.value_or(false) ? ValuePattern::NotEditable : ValuePattern::Editable;
    // A terminal takes pasted text whatever its states say: its program reads it.
    case platform::ElementKind::Terminal: return ValuePattern::Editable;
    case platform::ElementKind::Other: return ValuePattern::NotEditable;
  }
  return ValuePattern::Undetermined;
}

}  // namespace

ValuePattern Inserter::focused_value_pattern(std::optional<std::int64_t> process) {
  return value_pattern_of(facilities_.accessibility->focused_element(process));
}

std::optional<platform::FocusedElement> Inserter::probe_focused_element(std::optional<std::int64_t> process) {
  auto [tx, rx] = channel::make_channel<std::optional<platform::FocusedElement>>();
  auto a11y = facilities_.accessibility;
  auto started = threads::spawn_detached("zerin-uia-focus", [a11y, process, tx = std::move(tx)] {
    tx.send(a11y->focused_element(process));
  });
  if (!started) return std::nullopt;
  auto answer = rx.recv_for(timings_.probe_limit);
  if (!answer) {
    log::err("[zerin] FR-D-15a UIA focus query timed out; falling back");
    return std::nullopt;
  }
  return *answer;
}

FocusVerdict Inserter::focus_decision() {
  auto& focus = *facilities_.focus;
  auto front = focus.foreground_window();
  if (front && focus.window_process(*front) == focus.current_process()) {
    log::out("[zerin] FR-D-15a focus: VoxKite itself is foreground → copy");
    return {FocusDecision::Copy};
  }
  if (!front) {
    log::out("[zerin] FR-D-15a focus: no foreground window → copy");
    return {FocusDecision::Copy};
  }

  bool focused_control = true;
  std::optional<std::string> class_name;
  auto inside = focus.focus_inside(*front);
  if (inside) {
    focused_control = inside->has_value();
    class_name = focus.window_class(inside->value_or(*front));
  }

  FocusVerdict verdict;
  std::string_view via;
  std::optional<FocusDecision> decided;
  if (class_name) {
    auto traits = focus.class_traits(*class_name);
    verdict.keys = traits.paste;
    if (traits.meaning == ClassMeaning::TextField) decided = FocusDecision::Paste;
    if (traits.meaning == ClassMeaning::NotText) decided = FocusDecision::Copy;
    if (decided) via = "class";
  }
  if (!decided) {
    auto element = probe_focused_element(focus.window_process(*front));
    // A terminal the class table does not know: it passes Control+V to the program
    // running in it, and every terminal of this kind pastes with Control+Shift+V.
    if (element && element->kind == platform::ElementKind::Terminal) verdict.keys = PasteKeys::ControlShiftV;
    auto answer = element ? std::optional(value_pattern_of(element)) : std::nullopt;
    if (answer == ValuePattern::Editable) decided = FocusDecision::Paste, via = "uia";
    if (answer == ValuePattern::NotEditable) decided = FocusDecision::Copy, via = "uia";
    if (!decided) {
      decided = focused_control ? FocusDecision::PasteUndecidable : FocusDecision::Copy;
      via = focused_control ? "ambiguous" : "no-focused-control";
      // Where the focus road does not see every window (terminals among them), a
      // window of unknown kind may be a terminal, where Control+V reaches the program
      // inside. Shift+Insert pastes in editors, browsers and terminals alike, from
      // CLIPBOARD or PRIMARY, and both then hold the text. (Where every window's class
      // is read, the terminals are known by it; taking PRIMARY there would end the
      // selection a polish is to replace.)
      if (verdict.keys == PasteKeys::ControlV && !focus.names_every_window()) verdict.keys = PasteKeys::ShiftInsertPrimary;
    }
  }
  verdict.decision = *decided;
  log::out("[zerin] FR-D-15a focus: class={} focused_control={} via={} → {}", class_name.value_or("<unknown>"),
           focused_control ? "true" : "false", via, decision_text(verdict.decision));
  return verdict;
}

std::expected<std::uint64_t, std::string> Inserter::set_clipboard_text(std::string text, platform::Offer offer) {
  auto serial = facilities_.clipboard->set_text(std::move(text), Selection::Clipboard, offer);
  if (!serial) return std::unexpected("clipboard set: " + serial.error());
  return *serial;
}

std::expected<void, std::string> run_keys_on_main(shell::App& app,
                                                  std::function<std::expected<void, std::string>()> work) {
  using Outcome = std::expected<void, std::string>;
  auto [tx, rx] = channel::make_channel<Outcome>();
  auto posted = app.run_on_main_thread([work = std::move(work), tx = std::move(tx)] {
    Outcome outcome;
    try {
      outcome = work();
    } catch (const std::exception& e) {
      outcome = std::unexpected(
          std::string("key synthesis failed on the main thread (check that the display accepts synthetic keys): ") +
          e.what());
    }
    tx.send(std::move(outcome));
  });
  if (!posted) return std::unexpected("main thread dispatch: " + posted.error());
  auto outcome = rx.recv();
  if (!outcome) return std::unexpected(std::string("main thread recv: the main thread dropped the work"));
  return *outcome;
}

std::expected<void, std::string> Inserter::paste_on_main_thread(shell::App& app, PasteKeys keys) {
  auto synth = facilities_.keys;
  synth->await_modifiers_released(kModifierWait);
  auto outcome = run_keys_on_main(app, [synth, keys] { return send_paste_shortcut(*synth, keys); });
  if (!outcome && outcome.error().starts_with("key synthesis failed on the main thread") && hooks_.report_paste_failure)
    hooks_.report_paste_failure(outcome.error());
  return outcome;
}

namespace {

std::expected<void, std::string> step(std::expected<void, std::string> r, std::string_view prefix) {
  if (!r) return std::unexpected(std::string(prefix) + r.error());
  return {};
}

}  // namespace

std::expected<void, std::string> send_paste_shortcut(platform::KeySynth& synth, PasteKeys keys) {
  using platform::Key;
  auto session = synth.open_session();
  if (!session) return std::unexpected(std::string(kNoKeySession) + session.error());
  auto& s = **session;
  switch (keys) {
    case PasteKeys::ControlV:
      if (auto r = step(s.press(Key::Control), "modifier press: "); !r) return r;
      if (auto r = step(s.click_character(U'v'), "v click: "); !r) return r;
      return step(s.release(Key::Control), "modifier release: ");
    case PasteKeys::ControlShiftV:
      if (auto r = step(s.press(Key::Control), "modifier press: "); !r) return r;
      if (auto r = step(s.press(Key::Shift), "modifier press: "); !r) return r;
      if (auto r = step(s.click_character(U'v'), "v click: "); !r) return r;
      if (auto r = step(s.release(Key::Shift), "modifier release: "); !r) return r;
      return step(s.release(Key::Control), "modifier release: ");
    case PasteKeys::ShiftInsertPrimary:
    case PasteKeys::ShiftInsert:
      if (auto r = step(s.press(Key::Shift), "modifier press: "); !r) return r;
      if (auto r = step(s.click(Key::Insert), "Insert click: "); !r) return r;
      return step(s.release(Key::Shift), "modifier release: ");
  }
  return {};
}

std::expected<void, std::string> send_copy_shortcut(platform::KeySynth& synth, PasteKeys keys) {
  using platform::Key;
  if (keys == PasteKeys::ShiftInsertPrimary) return std::unexpected(std::string("this window has no copy key"));
  auto session = synth.open_session();
  if (!session) return std::unexpected(std::string(kNoKeySession) + session.error());
  auto& s = **session;
  if (keys == PasteKeys::ShiftInsert) {
    if (auto r = step(s.press(Key::Control), "modifier press: "); !r) return r;
    if (auto r = step(s.click(Key::Insert), "Insert click: "); !r) return r;
    return step(s.release(Key::Control), "modifier release: ");
  }
  const bool shift = keys == PasteKeys::ControlShiftV;
  if (auto r = step(s.press(Key::Control), "modifier press: "); !r) return r;
  if (shift)
    if (auto r = step(s.press(Key::Shift), "modifier press: "); !r) return r;
  if (auto r = step(s.click_character(U'c'), "c click: "); !r) return r;
  if (shift)
    if (auto r = step(s.release(Key::Shift), "modifier release: "); !r) return r;
  return step(s.release(Key::Control), "modifier release: ");
}

void Inserter::note_unrestorable(std::string_view road) {
  log::out("[zerin] {} the clipboard held content that is not text (an image or files); it is replaced and cannot be put back",
           road);
}

namespace {

// The selection's content to put back after the paste: every format, or — when it
// cannot be kept whole (over the cap, or an owner too slow) — its text alone (`text_only` set). None: nothing to
// put back (it was empty, or could not be read).
std::optional<platform::ClipboardContent> save_selection(platform::Clipboard& clipboard, Selection which,
                                                         bool& text_only) {
  auto before = clipboard.read(which, platform::Read::Everything);
  if (!before) return std::nullopt;
  if (before->whole) {
    if (before->formats.empty() && !before->text) return std::nullopt;
    return std::move(*before);
  }
  text_only = true;
  log::out("[zerin] FR-D-15 the {} cannot be kept whole (too large, or its owner too slow); {}",
           which == Selection::Primary ? "selection" : "clipboard",
           before->text ? "only its text comes back" : "the dictated text stays on it");
  if (!before->text) return std::nullopt;
  return platform::ClipboardContent{std::move(before->text)};
}

}  // namespace

std::expected<void, std::string> Inserter::paste_with_clipboard_restore(std::string text, shell::App& app,
                                                                        PasteKeys keys,
                                                                        std::optional<FocusToken> token) {
  std::function<void()> end_span = hooks_.begin_paste_span ? hooks_.begin_paste_span() : nullptr;
  struct SpanEnd {
    std::function<void()>& end;
    ~SpanEnd() {
      if (end) end();
    }
  } span_end{end_span};

  auto& clipboard = *facilities_.clipboard;
  const platform::WindowId target = token ? token->window : facilities_.focus->foreground_window().value_or(0);
  PastedOffer offer;
  offer.text = text;
  offer.target = target;
  offer.saved = save_selection(clipboard, Selection::Clipboard, offer.saved_text_only);
  auto ours = set_clipboard_text(text, platform::Offer::Transient);
  if (!ours) return std::unexpected(ours.error());
  offer.ours = offer.pasted = *ours;
  if (keys == PasteKeys::ShiftInsertPrimary) {
    bool primary_text_only = false;
    offer.saved_primary = save_selection(clipboard, Selection::Primary, primary_text_only);
    auto primary = clipboard.set_text(text, Selection::Primary, platform::Offer::Transient);
    if (!primary) return std::unexpected("primary set: " + primary.error());
    offer.primary = offer.pasted = *primary;
  }
  std::this_thread::sleep_for(timings_.paste_pause);
  // Keys sent before the focus is back reach whichever window holds it then (on a
  // busy desktop the window manager hands it back from the error chip late).
  if (token && !await_keyboard_focus(*token)) {
    if (offer.primary && clipboard.fetch_count(*offer.primary)) {
      if (offer.saved_primary) (void)clipboard.set_content(*offer.saved_primary, Selection::Primary, platform::Offer::Kept);
      else (void)clipboard.clear(Selection::Primary);
    }
    return std::unexpected(std::string(kFocusNotBack));
  }
  // A paste inserts what the selection holds then: never the user's earlier content
  // (or nothing) in place of the dictation.
  auto holds_text = [&](std::uint64_t serial, Selection which) {
    if (clipboard.fetch_count(serial)) return true;
    auto now = clipboard.read(which);
    return now && now->text == text;
  };
  if (!holds_text(offer.ours, Selection::Clipboard) ||
      (offer.primary && !holds_text(*offer.primary, Selection::Primary))) {
    if (offer.primary && clipboard.fetch_count(*offer.primary)) {
      if (offer.saved_primary) (void)clipboard.set_content(*offer.saved_primary, Selection::Primary, platform::Offer::Kept);
      else (void)clipboard.clear(Selection::Primary);
    }
    return std::unexpected(std::string(kNotOnSelection));
  }
  offer.fetches_before = clipboard.fetchers(offer.pasted).value_or(std::vector<std::uint64_t>{}).size();
  offer.clipboard_fetches_before = clipboard.fetchers(offer.ours).value_or(std::vector<std::uint64_t>{}).size();
  if (auto r = paste_on_main_thread(app, keys); !r) {
    // Keys that could not even start went nowhere: the user's clipboard goes back
    // at once, as another road may still put the text in.
    if (r.error().starts_with(kNoKeySession)) {
      if (offer.primary && clipboard.fetch_count(*offer.primary)) (void)clipboard.clear(Selection::Primary);
      if (clipboard.fetch_count(offer.ours)) {
        if (offer.saved) (void)clipboard.set_content(*offer.saved, Selection::Clipboard, platform::Offer::Kept);
        else (void)clipboard.clear(Selection::Clipboard);
      }
    }
    return r;
  }
  auto self = shared_from_this();
  auto started = threads::spawn_detached("zerin-clipboard-restore",
                                         [self, offer = std::move(offer)]() mutable { self->restore_clipboard_job(std::move(offer)); });
  if (!started) return std::unexpected("clipboard restore spawn: " + started.error());
  return {};
}

void Inserter::restore_clipboard_job(PastedOffer offer) {
  auto& clipboard = *facilities_.clipboard;
  auto& focus = *facilities_.focus;
  const auto deadline = Clock::now() + timings_.restore_limit;
  enum class Seen { TargetFetched, Taken, NoFetch } seen;
  // The offers a paste may fetch: the one the keys paste, and CLIPBOARD's too where
  // both hold the text (Shift+Insert).
  struct Watched {
    std::uint64_t serial;
    std::size_t checked;
  };
  std::vector<Watched> watched{{offer.pasted, offer.fetches_before}};
  if (offer.pasted != offer.ours) watched.push_back({offer.ours, offer.clipboard_fetches_before});
  // A fetch after the keys by a program whose process cannot be told (a remote
  // client): it may have been the target's.
  bool unknown_fetch = false;
  for (;;) {
    bool by_target = false;
    // The offer the keys paste taken by someone else ends the watch, as it always did.
    bool pasted_left = true;
    for (auto& w : watched) {
      auto fetchers = clipboard.fetchers(w.serial);
      if (!fetchers) {
        if (w.serial == watched.front().serial) pasted_left = false;
        continue;
      }
      for (; w.checked < fetchers->size() && !by_target; ++w.checked) {
        const auto requestor = (*fetchers)[w.checked];
        if (!facilities_.fetchers_are_windows) {
          by_target = true;
          continue;
        }
        by_target = requestor != 0 && offer.target != 0 && focus.same_client(requestor, offer.target);
        if (!by_target && requestor != 0 && !focus.client_process(requestor)) unknown_fetch = true;
      }
      if (by_target) {
        offer.pasted = w.serial;  // the settle below follows the offer the target took
        break;
      }
    }
    if (!by_target && !pasted_left) {
      seen = Seen::Taken;
      break;
    }
    if (by_target) {
      seen = Seen::TargetFetched;
      break;
    }
    if (Clock::now() >= deadline) {
      seen = Seen::NoFetch;
      break;
    }
    std::this_thread::sleep_for(timings_.restore_poll);
  }

  // PRIMARY goes back (or is given up) while our offer is still there.
  auto put_primary_back = [&] {
    if (!offer.primary || !clipboard.fetch_count(*offer.primary)) return;
    if (offer.saved_primary)
      (void)clipboard.set_content(*offer.saved_primary, Selection::Primary, platform::Offer::Kept);
    else
      (void)clipboard.clear(Selection::Primary);
  };
  // Whether CLIPBOARD still holds the text we pasted: our offer, or a clipboard
  // manager's copy of it (one that takes over every new owner's content).
  auto still_ours = [&] {
    if (clipboard.fetch_count(offer.ours)) return true;
    auto now = clipboard.read(Selection::Clipboard);
    return now && now->text == offer.text;
  };
  auto put_back = [&] {
    put_primary_back();
    if (offer.saved_text_only && hooks_.emit_toast)
      hooks_.emit_toast(std::string(offer.saved ? kClipboardTextOnly : kClipboardNotKept), kNoticeMs);
    if (!offer.saved) return;  // nothing to put back: the dictated text stays
    if (!still_ours()) {
      log::out("[zerin] FR-D-15 clipboard changed since the paste; the new content is kept");
      return;
    }
    if (auto r = facilities_.clipboard->set_content(std::move(*offer.saved), Selection::Clipboard); !r)
      log::err("[zerin] FR-D-15 clipboard restore failed: clipboard set: {}", r.error());
  };

  switch (seen) {
    case Seen::TargetFetched: {
      // Where the fetcher is not known, a fetch after the keys is most likely the
      // target's, but that is not claimed.
      if (facilities_.fetchers_are_windows)
        log::out("[zerin] toast:show \"Pasted ✓\"");
      else
        log::out("[zerin] FR-D-15 the pasted text was fetched (the compositor does not say by whom)");
      // One paste may ask more than once (Chromium asks for the formats and the text
      // again, later still on a busy machine, and drops the paste when the clipboard
      // changed in between): put back only once the target has asked nothing for the
      // settle pause, within the limit.
      const auto first = Clock::now();
      auto last = first;
      std::size_t asked = 0;
      for (;;) {
        auto requests = clipboard.requesters(offer.pasted);
        if (!requests) break;
        for (; asked < requests->size(); ++asked) {
          const auto requestor = (*requests)[asked];
          if (!facilities_.fetchers_are_windows || (requestor != 0 && focus.same_client(requestor, offer.target)))
            last = Clock::now();
        }
        const auto now = Clock::now();
        if (now - last >= timings_.restore_settle || now - first >= timings_.restore_limit) break;
        std::this_thread::sleep_for(timings_.restore_poll);
      }
      return put_back();
    }
    case Seen::Taken: {
      // Someone took the selection before the target fetched from us. A manager that
      // copied our text may still be serving it to the target: put back only after
      // the limit. A new copy of the user's is kept (put_back says so).
      if (still_ours()) std::this_thread::sleep_until(deadline);
      return put_back();
    }
    case Seen::NoFetch:
      if (unknown_fetch) {
        // It may have landed: telling the user to paste it could give a second copy.
        log::out("[zerin] paste sent; fetched only by a program that cannot be told apart from the target; the "
                 "clipboard is put back");
        return put_back();
      }
      // The keys did not paste (a window that takes other keys, or none at all): the
      // text stays on the clipboard for the user to paste, offered as kept now.
      log::out("[zerin] paste sent but not fetched within {} ms; the text stays on the clipboard",
               timings_.restore_limit.count());
      put_primary_back();
      if (clipboard.fetch_count(offer.ours)) (void)set_clipboard_text(offer.text, platform::Offer::Kept);
      if (hooks_.emit_toast) hooks_.emit_toast(std::string(kCopiedClickField), kNoticeMs);
      return;
  }
}

void Inserter::finish(std::optional<std::string> notice, Landing how) {
  if (hooks_.play_done_cue) hooks_.play_done_cue();
  if (notice && hooks_.emit_toast) hooks_.emit_toast(*notice, kNoticeMs);
  if (hooks_.log_dictation_summary) hooks_.log_dictation_summary(how);
  if (hooks_.close_preview) hooks_.close_preview();
}

// Leaving the text on the clipboard is the promise the notice makes: when the
// clipboard cannot be set, the user is told that it failed instead.
void Inserter::copy_fallback(std::string text, std::string_view notice) {
  if (auto before = facilities_.clipboard->read(Selection::Clipboard); before && !before->text && before->other_formats)
    note_unrestorable("FR-D-15a");
  if (auto r = set_clipboard_text(std::move(text)); !r) {
    log::err("[zerin] FR-D-15a clipboard fallback failed: {}", r.error());
    if (hooks_.enter_finished_error) hooks_.enter_finished_error(std::string(kSomethingWentWrong));
    return;
  }
  finish(std::string(notice), Landing::Copied);
}

void Inserter::focus_not_back(std::string text) {
  log::err("[zerin] FR-D-15a the target did not take the keyboard focus within {} ms; clipboard fallback",
           timings_.focus_wait.count());
  copy_fallback(std::move(text), kCopiedClickField);
}

void Inserter::insert_through_accessibility(std::string text, std::optional<std::string> notice) {
  auto& focus = *facilities_.focus;
  std::optional<std::int64_t> process;
  if (auto front = focus.foreground_window()) process = focus.window_process(*front);
  auto inserted = facilities_.accessibility->insert_text(process, text);
  if (inserted) {
    log::out("[zerin] toast:show \"Pasted ✓\"");
    return finish(std::move(notice), Landing::Pasted);
  }
  log::err("[zerin] FR-D-15 accessibility insertion failed: {}", inserted.error());
  // An application that did not answer in time may still have taken the text: it is
  // left on the clipboard without asking the user to paste it.
  if (inserted.error() == platform::kNoAnswer) return copy_fallback(std::move(text), kCopied);
  copy_fallback(std::move(text), kCopiedClickField);
}

void Inserter::paste_into_unknown(shell::App& app, std::string text, std::optional<std::string> notice) {
  auto& focus = *facilities_.focus;
  // Since the capture the user went to a window the road does see: that is not where
  // the dictation was meant to go.
  if (auto front = focus.foreground_window()) {
    if (focus.window_process(*front) == focus.current_process()) {
      log::out("[zerin] FR-D-15a focus: VoxKite itself is foreground → copy");
      return copy_fallback(std::move(text), kCopiedClickField);
    }
    log::err("[zerin] FR-D-15a the user moved from a window no road names to another; clipboard fallback");
    return copy_fallback(std::move(text), kCopiedClickField);
  }
  log::out("[zerin] FR-D-15a focus: class=<unknown> focused_control=true via=unknown-target → {}",
           decision_text(FocusDecision::PasteUndecidable));
  if (!facilities_.keys) return insert_through_accessibility(std::move(text), std::move(notice));
  auto r = paste_with_clipboard_restore(text, app, PasteKeys::ShiftInsertPrimary, std::nullopt);
  if (!r) return paste_failed(std::move(text), std::move(notice), r.error());
  log::out("[zerin] paste sent");
  finish(notice, Landing::KeysSent);
}

void Inserter::paste_failed(std::string text, std::optional<std::string> notice, const std::string& error) {
  if (error == kFocusNotBack) return focus_not_back(std::move(text));
  // The user's no to the keys is not got round by another road.
  if (error.starts_with(kNoKeySession) && error.find(platform::kKeysRefused) != std::string::npos) {
    log::err("[zerin] FR-D-15 paste keys refused by the user ({}); clipboard fallback", error);
    return copy_fallback(std::move(text), kCopiedClickField);
  }
  if (error.starts_with(kNoKeySession)) {
    log::err("[zerin] FR-D-15 paste keys refused ({}); inserting through accessibility", error);
    return insert_through_accessibility(std::move(text), std::move(notice));
  }
  if (error == kNotOnSelection) {
    log::err("[zerin] FR-D-15 {} when the paste keys were due; no key was sent; clipboard fallback", error);
    return copy_fallback(std::move(text), kCopiedClickField);
  }
  log::err("[zerin] FR-D-15 paste failed: {}", error);
  if (hooks_.report_paste_failure) hooks_.report_paste_failure(error);
  // A key that failed says nothing about the window; keys that went out before the
  // restore could not start may have pasted, so the user is not asked to paste.
  copy_fallback(std::move(text), error.starts_with("clipboard restore spawn") ? kCopied : kCopiedClickField);
}

void Inserter::apply_result(shell::App& app, std::string text, std::optional<WarmupReceiver> warm,
                            std::optional<std::string> instructions) {
  std::optional<std::string> notice;
  if (instructions) notice = polish::language_unavailable_message(*instructions);

  auto finished = hooks_.finish_job ? hooks_.finish_job() : std::nullopt;
  if (!finished) return;  // cancelled, superseded or closed: the receiver is dropped with `warm`
  std::optional<FocusToken> target = *finished;

  bool warmed = false;
  if (warm) {
    warmed = warm->recv_for(timings_.warmup_wait).has_value();
    warm.reset();
  }

  if (hooks_.copy_instead_of_paste && hooks_.copy_instead_of_paste()) {
    if (auto before = facilities_.clipboard->read(Selection::Clipboard); before && !before->text && before->other_formats)
      note_unrestorable("FR-D-17");
    if (auto r = set_clipboard_text(text); !r) {
      log::err("[zerin] FR-D-17 clipboard set failed: {}", r.error());
      if (hooks_.enter_finished_error) hooks_.enter_finished_error(std::string(kSomethingWentWrong));
      return;
    }
    finish(notice.value_or(std::string(kCopied)), Landing::Copied);
    return;
  }

  if (!warmed && hide_preview_and_wait(app, timings_.hide_wait)) std::this_thread::sleep_for(timings_.hide_pause);

  if (!target) {
    log::err("[zerin] FR-D-16 no previous focus token");
    return copy_fallback(std::move(text), kCopiedWindowClosed);
  }
  // A desktop that asks again now, because this dictation needs its keys, shows its
  // dialog over the target: the text waits for the user's answer, then for the focus
  // to come back from the dialog.
  if (facilities_.keys && facilities_.keys->await_consent() && !target->unknown) (void)await_keyboard_focus(*target);
  auto& focus = *facilities_.focus;
  if (target->unknown) return paste_into_unknown(app, std::move(text), std::move(notice));
  const auto front = focus.foreground_window();
  // Our error chip still in front, or nothing yet, while the chip hands the focus back
  // to the target (a busy window manager takes its time): the user did not leave.
  const bool own_front = front != target->window && (!front || focus.window_process(*front) == focus.current_process()) &&
                         hooks_.window_behind_own && hooks_.window_behind_own() == target->window;
  if (focus.window_exists(target->window) && front != target->window && !own_front) {
    log::err("[zerin] FR-D-15a Windows: user left dictation target; clipboard fallback");
    return copy_fallback(std::move(text), kCopiedClickField);
  }
  if (!restore_target_foreground(*target)) {
    if (!own_front || !focus.window_exists(target->window)) {
      log::err("[zerin] FR-D-16 previous window no longer exists");
      return copy_fallback(std::move(text), kCopiedWindowClosed);
    }
    if (!await_keyboard_focus(*target)) return focus_not_back(std::move(text));
  }
  wait_target_foreground(*target);
  auto verdict = focus_decision();
  if (verdict.decision == FocusDecision::Copy) return copy_fallback(std::move(text), kCopiedClickField);

  if (!facilities_.keys) return insert_through_accessibility(std::move(text), std::move(notice));
  if (auto r = paste_with_clipboard_restore(text, app, verdict.keys, *target); !r)
    return paste_failed(std::move(text), std::move(notice), r.error());
  // Whether it landed shows only once the target fetches the text (the restore job).
  log::out("[zerin] paste sent");
  finish(notice, Landing::KeysSent);
}

}  // namespace voxkite::insertion
