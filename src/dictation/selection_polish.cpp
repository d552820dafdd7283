#include "src/dictation/selection_polish.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "src/account/auth.hpp"

#include <thread>

namespace voxkite::selection_polish {

using platform::Selection;
using Clock = std::chrono::steady_clock;

std::shared_ptr<SelectionPolish> SelectionPolish::create(std::shared_ptr<insertion::Inserter> inserter,
                                                         PolishHooks hooks, Timings timings) {
  return std::shared_ptr<SelectionPolish>(new SelectionPolish(std::move(inserter), std::move(hooks), timings));
}

SelectionPolish::SelectionPolish(std::shared_ptr<insertion::Inserter> inserter, PolishHooks hooks, Timings timings)
    : inserter_(std::move(inserter)), hooks_(std::move(hooks)), timings_(timings) {}

void SelectionPolish::polish_selection(shell::App& app) {
  if (hooks_.recording_busy && hooks_.recording_busy()) return;
  const bool idle = hooks_.session_idle ? hooks_.session_idle() : true;
  const bool written = hooks_.written_polish ? hooks_.written_polish() : false;
  if (!idle && !written) return;  // a dictation is being transcribed, polished or shows its error
  if (hooks_.has_saved_session && !hooks_.has_saved_session()) {
    if (hooks_.open_settings_with_notice) hooks_.open_settings_with_notice("auth", std::string(kSignIn));
    return;
  }
  const auto& insertion_hooks = inserter_->hooks();
  if (written) {
    // Pressed again while a selection polish runs or shows its error: the same
    // window's current selection is polished anew.
    if (auto target = insertion_hooks.target ? insertion_hooks.target() : std::nullopt) {
      inserter_->restore_target_foreground(*target);
      inserter_->wait_target_foreground(*target);
    }
  } else {
    inserter_->capture_dictation_target(app);
  }
  std::string text = capture_selection(app);
  const auto trimmed = text::trim(text);
  auto toast = [&](std::string_view message) {
    if (hooks_.emit_toast) hooks_.emit_toast(std::string(message), insertion::kNoticeMs);
  };
  if (trimmed.empty()) return toast(kSelectText);
  if (text::char_count(trimmed) > kMaxChars) return toast(kTooLong);
  auto target = insertion_hooks.target ? insertion_hooks.target() : std::nullopt;
  Profile profile = hooks_.active_profile ? hooks_.active_profile() : Profile{};
  start_written_polish(app, std::move(text), target, std::move(profile));
}

std::string SelectionPolish::read_selection_by_automation() {
  auto [tx, rx] = channel::make_channel<std::optional<std::string>>();
  auto facilities = inserter_->facilities();
  std::optional<std::int64_t> process;
  if (auto front = facilities.focus->foreground_window()) process = facilities.focus->window_process(*front);
  auto started = threads::spawn_detached("zerin-uia-selection", [a11y = facilities.accessibility, process, tx = std::move(tx)] {
    auto selected = a11y->focused_selection(process);
    if (selected && text::is_blank(*selected)) selected.reset();
    tx.send(std::move(selected));
  });
  if (!started) return {};
  auto answer = rx.recv_for(timings_.automation_read);
  if (!answer || !*answer) return {};
  return std::move(**answer);
}

std::optional<platform::PasteKeys> SelectionPolish::front_window_keys() {
  auto& focus = *inserter_->facilities().focus;
  auto front = focus.foreground_window();
  if (!front) return focus.names_every_window() ? std::optional(platform::PasteKeys::ControlV) : std::nullopt;
  auto inside = focus.focus_inside(*front);
  auto class_name = focus.window_class(inside && *inside ? **inside : *front);
  if (class_name) {
    auto traits = focus.class_traits(*class_name);
    if (traits.meaning != platform::ClassMeaning::Unknown) return traits.paste;
  }
  auto element = inserter_->probe_focused_element(focus.window_process(*front));
  if (!element) return std::nullopt;
  if (element->kind == platform::ElementKind::Terminal) return platform::PasteKeys::ControlShiftV;
  return platform::PasteKeys::ControlV;
}

std::string SelectionPolish::capture_selection(shell::App& app) {
  if (auto selected = read_selection_by_automation(); !text::is_blank(selected)) return selected;

  auto& clipboard = *inserter_->facilities().clipboard;
  auto read_primary = [&]() -> std::string {
    auto primary = clipboard.read(Selection::Primary);
    if (!primary || !primary->text || text::is_blank(*primary->text)) return {};
    return std::move(*primary->text);
  };
  // On Wayland the compositor keeps the selection in PRIMARY for every application
  // that has one: read without a key.
  const bool primary_first = inserter_->facilities().primary_first;
  if (primary_first)
    if (auto primary = read_primary(); !primary.empty()) return primary;
  const auto keys = front_window_keys();
  // A terminal that copies with Control+Shift+C keeps its selection in PRIMARY on
  // Wayland as well: an empty PRIMARY means nothing is selected there, and some
  // (Konsole) then hand the copy key to the program running inside as an interrupt.
  if (primary_first && keys && *keys == platform::PasteKeys::ControlShiftV) return {};
  if (!keys || *keys == platform::PasteKeys::ShiftInsertPrimary || !inserter_->facilities().keys) {
    // The xterm family keeps its selection in PRIMARY and has no copy key, and a
    // window of unknown kind may be a terminal: nothing is sent (Control+C would
    // interrupt the program running in it). A desktop without a key road has PRIMARY
    // alone.
    return primary_first ? std::string() : read_primary();
  }
  // Every format of the clipboard comes back after the copy; content that cannot be
  // kept whole (too large, or its owner too slow) comes back as its text alone.
  std::optional<platform::ClipboardContent> saved;
  if (auto before = clipboard.read(Selection::Clipboard, platform::Read::Everything)) {
    if (!before->whole) {
      log::out("[zerin] the clipboard cannot be kept whole (too large, or its owner too slow); the selection read keeps only its text");
      if (before->text) saved = platform::ClipboardContent{before->text};
    } else if (before->text || !before->formats.empty()) {
      saved = std::move(*before);
    }
  }
  // The marker is an offer with no text at all: clipboard managers, which record
  // every new owner's text, find nothing to keep.
  auto marker = clipboard.set_marker(Selection::Clipboard);
  if (!marker) return {};
  // Whatever happens next, the marker does not stay on the clipboard: the saved
  // text goes back; without one, the clipboard is left empty as it was (the copied
  // text is taken over and given up).
  auto put_back = [&](bool copied) {
    if (saved) {
      (void)clipboard.set_content(*saved, Selection::Clipboard);
      return;
    }
    if (copied) (void)clipboard.set_marker(Selection::Clipboard);
    (void)clipboard.clear(Selection::Clipboard);
  };
  std::this_thread::sleep_for(timings_.sentinel_pause);

  auto synth = inserter_->facilities().keys;
  synth->await_modifiers_released(milliseconds(1000));
  auto copied = insertion::run_keys_on_main(app, [synth, keys = *keys] { return insertion::send_copy_shortcut(*synth, keys); });
  if (!copied) {
    put_back(false);
    return {};
  }
  // The application takes the clipboard once it has copied; X11 gives no promise
  // of when, so wait for that (bounded) rather than for a fixed pause alone.
  const auto start = Clock::now();
  std::this_thread::sleep_for(timings_.copy_pause);
  while (clipboard.fetch_count(*marker) && Clock::now() - start < timings_.copy_wait)
    std::this_thread::sleep_for(milliseconds(5));
  std::string text;
  if (auto after = clipboard.read(Selection::Clipboard); after && after->text) text = *after->text;
  put_back(true);
  if (text.empty() || text == kSelectionSentinel) return {};
  return text;
}

void SelectionPolish::start_written_polish(shell::App& app, std::string text, std::optional<FocusToken> target,
                                           Profile profile) {
  CancelToken token = hooks_.begin_written_polish ? hooks_.begin_written_polish(text, target, profile)
                                                  : std::make_shared<std::atomic<bool>>(false);
  if (hooks_.show_polishing) hooks_.show_polishing();
  auto self = shared_from_this();
  auto started = threads::spawn_detached("zerin-written-polish", [self, &app, profile, text, token] {
    self->written_polish_job(app, profile, text, token);
  });
  // The session is already polishing: without the job it would wait forever.
  if (!started && hooks_.enter_polish_error) hooks_.enter_polish_error(std::string(insertion::kSomethingWentWrong), ErrorActions::RetryCancel);
}

void SelectionPolish::written_polish_job(shell::App& app, Profile profile, std::string text, CancelToken token) {
  if (token->load()) return;
  auto warm = inserter_->start_paste_warmup(app);
  auto result = hooks_.polish_written_text ? hooks_.polish_written_text(profile, text)
                                           : std::unexpected(ApiFailure{std::string(insertion::kSomethingWentWrong), std::nullopt, ErrorActions::RetryCancel});
  if (token->load()) return;
  if (!result) return route_polish_error(app, token, result.error());
  if (hooks_.still_polishing && !hooks_.still_polishing(token)) return;
  if (hooks_.record_history_entry) hooks_.record_history_entry(profile, text, *result);
  inserter_->apply_result(app, std::move(*result), std::move(warm), std::nullopt);
}

void SelectionPolish::route_polish_error(shell::App&, const CancelToken& token, const ApiFailure& failure) {
  if (token->load()) return;
  if (hooks_.still_polishing && !hooks_.still_polishing(token)) return;
  if (!classify_api_error(failure)) {
    if (hooks_.enter_polish_error) hooks_.enter_polish_error(failure.message, failure.actions);
    return;
  }
  log::err("[zerin] routing error to Settings (Auth, code {}): {}",
           failure.code ? "Some(\"" + *failure.code + "\")" : std::string("None"), failure.message);
  if (hooks_.open_settings_with_notice) hooks_.open_settings_with_notice("auth", failure.message);
}

}  // namespace voxkite::selection_polish
