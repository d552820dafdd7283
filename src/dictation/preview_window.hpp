// The preview window ("preview"): shown only when the dictation needs the user, as an
// error chip with actions or a short self-dismissing chip, at the bottom centre of
// the remembered monitor or of the monitor under the cursor (the capsule's rules,
// src/dictation/overlay.hpp); re-shown a few times after showing, hidden, and re-placed when
// the monitor layout changes.
//
// Thread rules: `show_preview_and_wait` and the hides may be called from any thread
// (never from a shortcut handler: the show waits for the main thread); members
// marked "main" run on the main thread only.
#pragma once

#include "platform/focus.hpp"
#include "shell/shell.hpp"
#include "src/dictation/overlay.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace voxkite::preview_window {

inline constexpr std::string_view kPreviewLabel = "preview";

enum class PreviewMode { Compact = 0, ErrorChip = 1, ToastChip = 2 };
std::string_view mode_name(PreviewMode mode);
std::pair<double, double> mode_size(PreviewMode mode);

// What the window needs of the preview session (the recording side fills it in).
struct SessionHooks {
  // Stores the current foreground window as the session's dictation target when the
  // session has none yet (under the session's lock).
  std::function<void()> remember_target_if_none;
  // The size the window has now: ToastChip for an automatic error, ErrorChip for any
  // other error, Compact otherwise (read under the session's lock).
  std::function<PreviewMode()> placement_mode;
  // The windowing system's focus: the error chip takes the keyboard focus from the
  // window in front and, when it still holds it as it hides, gives it back there (so
  // that a retry can paste where the user dictated). Null: no hand-back.
  std::shared_ptr<platform::Focus> focus;
};

class PreviewWindow {
 public:
  PreviewWindow(shell::App& app, overlay::Overlay& overlay, SessionHooks hooks);
  ~PreviewWindow();
  PreviewWindow(const PreviewWindow&) = delete;
  PreviewWindow& operator=(const PreviewWindow&) = delete;

  // main: builds the window once; the start-up call logs a failure and goes on.
  std::expected<shell::Window*, std::string> create_preview_window();
  void precreate_preview_window();
  std::expected<void, std::string> show_preview_window(shell::Window& window, PreviewMode mode, double width,
                                                       double height);
  void position_preview_window();

  // any thread
  std::expected<void, std::string> show_preview_and_wait(PreviewMode mode);
  void hide_preview_window();
  // Hides without cancelling the pending re-shows; the future is ready once hidden
  // (or at once when the main thread cannot be reached).
  std::future<void> hide_preview_with_reply();

  std::uint64_t show_generation() const { return generation_.load(); }
  // any thread: the window the error chip took the keyboard focus from, from then
  // until the focus is back there or the user went elsewhere (a dictation begun
  // meanwhile is for that window, not for the chip); none otherwise.
  std::optional<platform::WindowId> window_behind_chip() const;

 private:
  bool place(shell::Window& window, double width, double height);
  // main: hides the window, handing the focus back when the chip still holds it; the
  // window the focus was handed back to (the change itself may come later).
  std::optional<platform::WindowId> hide_on_main();
  // main: starts waiting (off the main thread) for `window` to be in front again.
  void watch_focus_back(platform::WindowId window);

  // What the re-shows after a show hold of this object: it, while it is there.
  // Recursive: a shell that runs main-thread work at once runs a re-show's item
  // inside the thread's own hold.
  struct Life {
    std::recursive_mutex mutex;
    PreviewWindow* owner = nullptr;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  shell::App& app_;
  overlay::Overlay& overlay_;
  SessionHooks hooks_;
  std::atomic<std::uint64_t> generation_{0};
  // main: the window in front when the error chip took the focus.
  std::optional<platform::WindowId> focus_before_;
  // main: ready once the focus handed back by the latest hide has arrived.
  std::shared_future<void> focus_back_;
  // What `window_behind_chip` answers; 0: none.
  std::shared_ptr<std::atomic<platform::WindowId>> behind_chip_ = std::make_shared<std::atomic<platform::WindowId>>(0);
};

}  // namespace voxkite::preview_window
