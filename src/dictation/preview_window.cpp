#include "src/dictation/preview_window.hpp"

#include "base/log.hpp"
#include "base/threads.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace voxkite::preview_window {

using namespace std::chrono_literals;

namespace {
// How long a hide waits for the window manager to hand the focus back: 2 s, as long
// as a hide's reply waits; a busy desktop's window manager can take longer than half a
// second, and a retry that looks at the window in front before then pastes nowhere.
constexpr int kFocusBackChecks = 80;
constexpr auto kFocusBackPause = 25ms;
}  // namespace

std::string_view mode_name(PreviewMode m) {
  switch (m) {
    case PreviewMode::Compact: return "Compact";
    case PreviewMode::ErrorChip: return "ErrorChip";
    case PreviewMode::ToastChip: return "ToastChip";
  }
  return "Compact";
}

std::pair<double, double> mode_size(PreviewMode m) {
  switch (m) {
    case PreviewMode::ErrorChip: return {560, 72};
    case PreviewMode::ToastChip: return {320, 52};
    case PreviewMode::Compact: return {240, 56};
  }
  return {240, 56};
}

PreviewWindow::PreviewWindow(shell::App& app, overlay::Overlay& overlay, SessionHooks hooks)
    : app_(app), overlay_(overlay), hooks_(std::move(hooks)) {
  overlay_.set_preview_placer([this] { position_preview_window(); });
  life_->owner = this;
}

PreviewWindow::~PreviewWindow() {
  // Waits for a re-show that is running now; later ones find no owner.
  std::lock_guard lock(life_->mutex);
  life_->owner = nullptr;
}

std::expected<shell::Window*, std::string> PreviewWindow::create_preview_window() {
  if (auto* w = app_.get_window(kPreviewLabel)) return w;
  shell::WindowConfig c;
  c.label = std::string(kPreviewLabel);
  c.url = "index.html";
  c.title = "VoxKite Preview";
  c.width = 240;
  c.height = 56;
  c.visible = false;
  c.focused = false;
  c.focusable = false;  // the error chip asks for the focus itself
  // GTK gives a window that is not resizable the natural size of its web view and
  // ignores the sizes asked for; without decorations the user has no handle anyway.
  c.resizable = true;
  c.decorations = false;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.visible_on_all_workspaces = true;
  // Placed by the program like the capsule, and never in the way of the keyboard.
  c.desktop_overlay = true;
  auto w = app_.create_window(c);
  if (!w) log::err("[zerin] preview window creation failed: {}", w.error());
  return w;
}

void PreviewWindow::precreate_preview_window() {
  if (auto w = create_preview_window(); !w) log::err("[zerin] failed to pre-create preview window: {}", w.error());
}

bool PreviewWindow::place(shell::Window& window, double width, double height) {
  if (overlay_.place_on_remembered_monitor(window, width, height)) return true;
  if (auto m = overlay_.monitor_under_cursor()) {
    overlay_.remember_monitor(*m);
    overlay_.place_overlay(window, width, height, *m);
    return true;
  }
  log::err("[zerin] no stored or cursor monitor for preview; leaving at default position");
  return false;
}

std::expected<void, std::string> PreviewWindow::show_preview_window(shell::Window& window, PreviewMode mode,
                                                                    double width, double height) {
  (void)window.set_size({width, height});
  (void)window.set_always_on_top(true);
  (void)window.set_visible_on_all_workspaces(true);
  place(window, width, height);
  if (auto r = window.show(); !r) return r;
  place(window, width, height);
  place(window, width, height);
  (void)window.eval(
      "(() => { document.documentElement.style.visibility='visible'; document.body && document.body.offsetHeight; "
      "return true; })()");
  if (mode == PreviewMode::ErrorChip) {
    // The re-shows find the chip in front already: the window to give back stays the first.
    if (hooks_.focus && !window.is_focused())
      if (auto before = hooks_.focus->foreground_window()) {
        focus_before_ = before;
        behind_chip_->store(*before);
      }
    if (auto r = window.set_focus(); !r) log::err("[zerin] error chip set_focus failed: {}", r.error());
  }
  return {};
}

std::optional<platform::WindowId> PreviewWindow::hide_on_main() {
  auto* w = app_.get_window(kPreviewLabel);
  auto before = std::exchange(focus_before_, std::nullopt);
  if (!w) return std::nullopt;
  // Only while this program is in front (the chip, or nothing after it): a user who
  // has moved on to another program's window keeps it.
  bool give_back = false;
  if (before && hooks_.focus && w->is_visible()) {
    auto front = hooks_.focus->foreground_window();
    auto owner = front ? hooks_.focus->window_process(*front) : std::nullopt;
    give_back = !front || (owner && *owner == hooks_.focus->current_process());
  }
  (void)w->hide();
  if (!give_back || !hooks_.focus->window_exists(*before) || !hooks_.focus->activate(*before, std::nullopt)) {
    if (before) behind_chip_->store(0);  // the user went elsewhere, or the window is gone
    return std::nullopt;
  }
  return before;
}

std::expected<void, std::string> PreviewWindow::show_preview_and_wait(PreviewMode mode) {
  std::uint64_t g = ++generation_;
  if (hooks_.remember_target_if_none) hooks_.remember_target_if_none();
  auto [w, h] = mode == PreviewMode::ToastChip ? mode_size(PreviewMode::ToastChip) : mode_size(PreviewMode::ErrorChip);
  auto reply = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = reply->get_future();
  auto posted = app_.run_on_main_thread([this, mode, w, h, reply] {
    auto window = create_preview_window();
    if (!window) {
      reply->set_value(std::unexpected(window.error()));
      return;
    }
    auto r = show_preview_window(**window, mode, w, h);
    if (r) log::out("[zerin] processing window shown (visible=Ok({}), mode={})", (*window)->is_visible(), mode_name(mode));
    reply->set_value(r);
  });
  if (!posted) return std::unexpected("dispatch show preview: " + posted.error());
  if (answer.wait_for(3s) != std::future_status::ready) return std::unexpected(std::string("timed out showing preview"));
  // The re-shows outlive this call, and may outlive the window object: they reach it
  // only through `life_`, under its lock, while it is there.
  (void)threads::spawn_detached("zerin-preview-reshow", [life = life_, g, mode, w, h] {
    for (auto pause : {30ms, 120ms, 280ms}) {
      std::this_thread::sleep_for(pause);
      std::lock_guard lock(life->mutex);
      if (!life->owner || life->owner->generation_.load() != g) return;
      (void)life->owner->app_.run_on_main_thread([life, g, mode, w, h] {
        std::lock_guard lock(life->mutex);
        PreviewWindow* self = life->owner;
        if (!self || self->generation_.load() != g) return;
        if (auto* win = self->app_.get_window(kPreviewLabel)) (void)self->show_preview_window(*win, mode, w, h);
      });
    }
  });
  return answer.get();
}

void PreviewWindow::watch_focus_back(platform::WindowId window) {
  // The window manager moves the focus in its own time, and whoever waits for a hide
  // looks at the window in front next: a reply waits (briefly) for the change, on a
  // thread of its own so that the main thread goes on meanwhile.
  auto moved = std::make_shared<std::promise<void>>();
  focus_back_ = moved->get_future().share();
  auto focus = hooks_.focus;
  auto behind = behind_chip_;
  auto started = threads::spawn_detached("zerin-focus-back", [focus, window, moved, behind] {
    for (int i = 0; i < kFocusBackChecks && focus->foreground_window() != window; ++i)
      std::this_thread::sleep_for(kFocusBackPause);
    // Back in front: from now on the window in front is the target again. (When it
    // never came back, the chip's window stays the one a dictation is for.)
    if (focus->foreground_window() == window) {
      platform::WindowId expected = window;
      behind->compare_exchange_strong(expected, 0);
    }
    moved->set_value();
  });
  if (!started) moved->set_value();
}

void PreviewWindow::hide_preview_window() {
  ++generation_;
  (void)app_.run_on_main_thread([this] {
    if (auto handed_back = hide_on_main()) watch_focus_back(*handed_back);
  });
}

std::future<void> PreviewWindow::hide_preview_with_reply() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  auto r = app_.run_on_main_thread([this, done] {
    if (auto handed_back = hide_on_main()) watch_focus_back(*handed_back);
    // Answers once the focus has come back from this hide or an earlier one.
    auto pending = focus_back_;
    if (!pending.valid() || pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      return done->set_value();
    auto started = threads::spawn_detached("zerin-focus-back", [pending, done] {
      (void)pending.wait_for(std::chrono::seconds(2));
      done->set_value();
    });
    if (!started) done->set_value();
  });
  if (!r) done->set_value();
  return f;
}

std::optional<platform::WindowId> PreviewWindow::window_behind_chip() const {
  const platform::WindowId w = behind_chip_->load();
  if (w == 0) return std::nullopt;
  return w;
}

void PreviewWindow::position_preview_window() {
  auto* w = app_.get_window(kPreviewLabel);
  if (!w || !w->is_visible()) return;
  PreviewMode mode = hooks_.placement_mode ? hooks_.placement_mode() : PreviewMode::Compact;
  auto [width, height] = mode_size(mode);
  place(*w, width, height);
}

}  // namespace voxkite::preview_window
