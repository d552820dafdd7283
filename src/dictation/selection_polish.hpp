// Polish of selected text: the polish shortcut reads the text selected in the
// application in front, has the service rewrite it with the active mode, and puts
// the result in its place through the insertion module.
//
// The selection is read through the accessibility layer first; when that gives
// nothing, the copy keys are sent and the clipboard is read, with the user's
// clipboard put back afterwards (a marker on the clipboard tells whether the copy
// changed it; the marker never stays there, and clipboard managers are told to leave
// it out of their history). Terminals never get Control+C, which interrupts the
// program running in them: the xterm family's selection is read from PRIMARY with no
// key, other terminals (by class, or by the accessibility role terminal) get
// Control+Shift+C.
//
// Threads: `polish_selection` runs on the push-to-talk worker and blocks it until the
// job has been started or refused; the request runs on "zerin-written-polish".
#pragma once

#include "src/settings/config.hpp"
#include "src/dictation/insertion.hpp"
#include "src/speech/zerin_api.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::selection_polish {

using insertion::FocusToken;
using std::chrono::milliseconds;

inline constexpr std::string_view kSelectionSentinel = "\xEF\xBB\xBFvoxkite-sel";
inline constexpr std::string_view kSelectText = "Select the text you want to polish.";
inline constexpr std::string_view kTooLong = "That's too long to polish — select a shorter passage.";
inline constexpr std::string_view kSignIn = "Sign in to use VoxKite.";
inline constexpr std::size_t kMaxChars = 8000;

using api::ApiFailure;
using api::ErrorActions;

// Set once when the job is cancelled or superseded; never cleared.
using CancelToken = std::shared_ptr<std::atomic<bool>>;

// What the polish uses of the recording state, the preview session, the account,
// the settings, the service and the history. Called from the worker and the job
// thread, never with a lock held.
struct PolishHooks {
  std::function<bool()> recording_busy;
  // The session's phase is Idle, and its written-polish flag.
  std::function<bool()> session_idle;
  std::function<bool()> written_polish;
  std::function<bool()> has_saved_session;
  std::function<void(std::string kind, std::string message)> open_settings_with_notice;
  std::function<Profile()> active_profile;
  // The blocking polish request; the rewritten text (the reply's polished_english).
  std::function<api::ApiResult<std::string>(const Profile&, const std::string&)> polish_written_text;
  // Under the session lock: cancels the current job and starts a written polish of
  // `text` (phase Polishing, written_polish set, epoch advanced, no error, no kept
  // recording, the profile copied, the target stored when given); its new token.
  std::function<CancelToken(const std::string& text, const std::optional<FocusToken>& target, const Profile&)>
      begin_written_polish;
  // Gives up the preview keys, hides the preview, shows "processing" on the capsule,
  // registers the polish Escape and publishes the preview state, in that order.
  std::function<void()> show_polishing;
  // Under the session lock: the token is not set and the phase is Polishing.
  std::function<bool(const CancelToken&)> still_polishing;
  std::function<void(const Profile&, const std::string& transcript, const std::string& result)> record_history_entry;
  // The preview's polish-stage error with the failure's actions.
  std::function<void(std::string message, ErrorActions actions)> enter_polish_error;
  std::function<void(std::string message, std::uint32_t duration_ms)> emit_toast;
};

struct Timings {
  milliseconds automation_read{400};
  milliseconds sentinel_pause{20};
  // After the copy keys: the application takes the clipboard when it has copied; at
  // least `copy_pause` and at most `copy_wait` are waited for that.
  milliseconds copy_pause{60};
  milliseconds copy_wait{400};
};

class SelectionPolish : public std::enable_shared_from_this<SelectionPolish> {
 public:
  static std::shared_ptr<SelectionPolish> create(std::shared_ptr<insertion::Inserter> inserter, PolishHooks hooks,
                                                 Timings timings = {});

  void polish_selection(shell::App& app);
  // The selected text, empty when none could be read. Never fails.
  std::string capture_selection(shell::App& app);
  // Through the accessibility layer on "zerin-uia-selection"; empty after the limit.
  std::string read_selection_by_automation();
  void start_written_polish(shell::App& app, std::string text, std::optional<FocusToken> target, Profile profile);
  void route_polish_error(shell::App& app, const CancelToken& token, const ApiFailure& failure);

 private:
  SelectionPolish(std::shared_ptr<insertion::Inserter> inserter, PolishHooks hooks, Timings timings);
  void written_polish_job(shell::App& app, Profile profile, std::string text, CancelToken token);
  // How the window in front pastes, and so which copy keys it takes.
  // The keys of the window in front; none when its kind is not known (a copy key
  // could then interrupt a terminal's program).
  std::optional<platform::PasteKeys> front_window_keys();
  std::shared_ptr<insertion::Inserter> inserter_;
  PolishHooks hooks_;
  Timings timings_;
};

}  // namespace voxkite::selection_polish
