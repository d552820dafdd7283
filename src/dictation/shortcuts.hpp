// The program's global shortcuts: the toggle-recording and polish-selection
// combinations, the cancel shortcut that exists while a recording runs, and the Enter
// and Escape keys held while the preview shows an error or a selection polish runs.
// A single-key toggle and the push-to-talk key go to the keyboard hook (src/dictation/ptt.hpp).
//
// Thread rules: every member may be called from any thread. The temporary shortcuts
// (cancel, preview keys, polish Escape) are requested from anywhere, also from inside
// shortcut handlers, and are changed only on the main thread: each request waits
// 20 ms and joins one queue that hands the changes to the main thread in request
// order. Each registered value has its own lock, never held while the facility runs.
#pragma once

#include "platform/global_shortcuts.hpp"
#include "src/settings/config.hpp"
#include "src/settings/hotkeys.hpp"
#include "src/dictation/ptt.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::shortcuts {

inline constexpr std::string_view kHotkeyInUse =
    "Hotkey already in use by another app. Choose a different one in Settings.";
inline constexpr std::string_view kToggleEqualsPtt = "Toggle recording key must be different from the Push to Talk key.";
inline constexpr std::string_view kPolishEqualsToggle = "Polish selected text must be different from Toggle recording.";
inline constexpr std::uint64_t kToastMs = 3200;

struct Deps {
  std::shared_ptr<platform::GlobalShortcuts> facility;
  // Set when this desktop gives no global shortcuts (the sentence why): combinations
  // are then accepted and kept for the settings without being bound, and the reason is
  // logged once instead of a toast per key claiming another program holds it.
  std::optional<std::string> unavailable;
  ptt::Ptt* ptt = nullptr;  // lives as long as the program
  std::shared_ptr<ptt::PttActions> actions;
  // Shows a notice for this many milliseconds (the toast window).
  std::function<void(std::string message, std::uint64_t duration_ms)> toast;
  // Queues work on the main thread, in order; fails when the event loop is gone.
  std::function<std::expected<void, std::string>(std::function<void()>)> post_to_main;
  // The saved cancel_hotkey and push_to_talk_hotkey texts; none without settings.
  std::function<std::optional<std::pair<std::string, std::string>>()> key_settings;
};

class Shortcuts {
 public:
  explicit Shortcuts(Deps deps);
  ~Shortcuts();
  Shortcuts(const Shortcuts&) = delete;
  Shortcuts& operator=(const Shortcuts&) = delete;

  // Validates all three texts, then re-registers the toggle and polish shortcuts and
  // sets the push-to-talk key. Returns the normalised toggle, push-to-talk and polish
  // texts, or the user's sentence. A polish that fails after the toggle changed
  // puts the toggle back to what it was, so nothing is left registered that the
  // saved settings do not show.
  std::expected<AppliedHotkeys, std::string> apply_hotkey_settings(std::string_view toggle, std::string_view push_to_talk,
                                                                   std::string_view polish);
  std::expected<void, std::string> register_toggle_hotkey(std::string_view text);
  std::expected<void, std::string> register_polish_hotkey(std::string_view text);
  bool bind_toggle_hotkey(const hotkeys::Accelerator& accelerator);
  bool bind_polish_hotkey(const hotkeys::Accelerator& accelerator);

  // Deferred changes; each returns at once.
  void register_cancel_shortcut();
  void unregister_cancel_shortcut();
  void register_polish_escape();
  void register_preview_keys();
  void unregister_preview_keys();

  std::optional<hotkeys::Accelerator> registered_hotkey() const;
  std::optional<hotkeys::Accelerator> registered_polish_hotkey() const;
  std::vector<std::string> registered_cancel_hotkeys() const;

  // The accelerator texts the cancel key is registered under now.
  std::vector<std::string> cancel_shortcut_candidates() const;

 private:
  struct Queue;
  enum class Kind { Toggle, Polish };
  std::expected<void, std::string> register_combination(Kind kind, std::string_view text);
  bool bind(Kind kind, const hotkeys::Accelerator& accelerator);
  std::expected<void, std::string> register_text(std::string_view text, platform::ShortcutHandler handler);
  std::expected<void, std::string> unregister_text(std::string_view text);
  void defer(std::function<void()> main_thread_step);
  void say_unavailable();

  void cancel_register_step();
  void cancel_unregister_step();
  void polish_escape_step();
  void preview_keys_step();
  void preview_keys_unregister_step();

  platform::ShortcutHandler on_press(std::function<void()> action) const;

  Deps deps_;
  mutable std::mutex hotkey_mutex_;
  std::optional<hotkeys::Accelerator> hotkey_;
  std::optional<std::string> toggle_text_;  // the toggle text last registered
  mutable std::mutex polish_mutex_;
  std::optional<hotkeys::Accelerator> polish_;
  mutable std::mutex cancel_mutex_;
  std::vector<std::string> cancel_;
  std::unique_ptr<Queue> queue_;
  std::once_flag unavailable_said_;
};

}  // namespace voxkite::shortcuts
