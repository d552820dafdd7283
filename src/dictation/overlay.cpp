/*
 * Keeps two small click-through windows, the capsule and the toast, at the bottom centre of a
 * monitor and tells their pages what to show. Phase changes send an event, bump a generation
 * counter and post window work to the main thread, where the counter is compared so that stale
 * work is dropped. Short detached threads delay or repeat such work, holding the mutex in life_
 * while they act. A toast is stored before its window is asked for, so its page can fetch it with
 * toast_take_pending. The layout watcher drives reanchor_windows, which places the windows again
 * after monitors change.
 */
#include "src/dictation/overlay.hpp"

#include "base/log.hpp"
#include "base/threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace voxkite::overlay {

using namespace std::chrono_literals;

// Reading offsetHeight makes the page compute its layout at once, so the style changes take effect
// without waiting for the next frame. The body and the .capsule element may be absent, hence the
// guards.
const std::string_view kVisibilityScript =
    "(() => { document.documentElement.style.visibility='visible'; document.documentElement.style.opacity='1'; "
    "document.body && (document.body.style.visibility='visible'); document.body && document.body.offsetHeight; var el "
    "= document.querySelector('.capsule'); if (el) { el.style.display='flex'; el.offsetHeight; } return true; })()";

namespace {

// Logical to physical pixels: 60 at scale 1.25 gives 75. Clamping to the 32-bit range before the
// cast keeps an oversized product convertible and leaves room for the 64-bit sums made from it.
std::int64_t scaled(double v, double s) {
  double r = std::round(v * s);  // half away from zero
  r = std::clamp(r, double(std::numeric_limits<std::int32_t>::min()), double(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int64_t>(r);
}

// The unnamed short threads of the window work: sleep, then act while the overlay lives.
template <typename Life>
void after(const std::shared_ptr<Life>& life, std::string name, std::vector<std::chrono::milliseconds> sleeps,
           std::function<bool(std::size_t)> step) {
  (void)threads::spawn_detached(std::move(name), [life, sleeps = std::move(sleeps), step = std::move(step)] {
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      std::this_thread::sleep_for(sleeps[i]);
      // The lock is held through the step, so the destructor cannot finish while one runs. A step
      // must therefore not lock life->mu itself.
      std::lock_guard lock(life->mu);
      // A step returns false to drop the sleeps still to come.
      if (!life->alive || !step(i)) return;
    }
  });
}

shell::Json phase_payload(CapsulePhase p) { return shell::Json{{"phase", std::string(phase_name(p))}}; }

}  // namespace

MonitorArea area_of(const shell::Monitor& m) { return MonitorArea{m.scale_factor, m.x, m.y, m.width, m.height}; }

std::string_view phase_name(CapsulePhase p) {
  switch (p) {
    case CapsulePhase::Idle: return "idle";
    case CapsulePhase::Recording: return "recording";
    case CapsulePhase::Processing: return "processing";
  }
  return "idle";
}

// Everything is worked out in physical pixels. On a 2880x1620 monitor at 0,0 with scale 1.5, a
// 60x16 capsule becomes 90x24 with a margin of 12, which gives x = 1395 and y = 1584.
shell::Position overlay_position(double w, double h, const MonitorArea& m) {
  std::int64_t pw = scaled(w, m.scale), ph = scaled(h, m.scale), margin = scaled(8, m.scale);
  std::int64_t x = m.x + (std::int64_t(m.width) - pw) / 2;
  std::int64_t y = m.y + std::int64_t(m.height) - ph - margin;
  return {double(x), double(y)};
}

// The same sum with a gap of 40: on a 1920x1080 monitor at 0,0 with scale 1, the corner is at x =
// 780, y = 960.
shell::Position toast_position(const MonitorArea& m) {
  std::int64_t pw = scaled(kToastWidth, m.scale), ph = scaled(kToastHeight, m.scale), gap = scaled(40, m.scale);
  std::int64_t x = m.x + (std::int64_t(m.width) - pw) / 2;
  std::int64_t y = m.y + std::int64_t(m.height) - ph - gap;
  return {double(x), double(y)};
}

std::optional<MonitorArea> pick_cursor_monitor(const std::vector<MonitorArea>& list, std::optional<shell::Position> cursor,
                                               std::optional<MonitorArea> at_cursor, std::optional<MonitorArea> primary) {
  if (cursor) {
    // A monitor that the list does not contain is not trusted to be live, and the search goes on
    // by coordinates.
    if (at_cursor)
      for (const auto& m : list)
        if (m.same_rect(*at_cursor)) return *at_cursor;
    // Right and bottom edges are exclusive, so with two 1920-wide monitors side by side a cursor
    // at x = 1920 belongs to the second one only.
    for (const auto& m : list)
      if (m.x <= cursor->x && cursor->x < double(m.x) + m.width && m.y <= cursor->y && cursor->y < double(m.y) + m.height)
        return m;
  }
  if (primary) return primary;
  if (!list.empty()) return list.front();
  return std::nullopt;
}

// Two layouts compare equal when they hold the same rectangles and scales. Sorting makes the order
// of enumeration irrelevant, and the scale is kept as whole hundredths (1.25 becomes 125) so that
// tiny floating-point differences do not count as a change.
LayoutSignature layout_signature(const std::vector<MonitorArea>& monitors) {
  LayoutSignature sig;
  for (const auto& m : monitors)
    sig.push_back({m.x, m.y, std::int64_t(m.width), std::int64_t(m.height), std::int64_t(std::round(m.scale * 100))});
  std::sort(sig.begin(), sig.end());
  return sig;
}

// ---------------------------------------------------------------------------

Overlay::~Overlay() {
  {
    // Taking the mutex waits for a delayed step in progress; steps that wake later find alive
    // false and return.
    std::lock_guard lock(life_->mu);
    life_->alive = false;
  }
  // Wakes a watcher asleep in wait(), which would otherwise stay blocked for good.
  layout_changes_->end();
}

// The flag remembers a change that arrives while nobody waits, and several changes before the next
// wait() count as one.
void Overlay::LayoutChanges::note() {
  {
    std::lock_guard lock(mu);
    pending = true;
  }
  cv.notify_all();
}

void Overlay::LayoutChanges::end() {
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
}

bool Overlay::LayoutChanges::wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return pending || ended; });
  // Cleared under the lock, so a change noted after this point triggers another round. When both
  // flags are set, the end wins.
  pending = false;
  return !ended;
}

Overlay::Overlay(shell::App& app, const Clock& clock, std::function<std::uint64_t()> recording_epoch)
    : app_(app), clock_(clock), recording_epoch_(std::move(recording_epoch)) {}

namespace {
// The window is created hidden, so it can be placed before it is first seen, and without focus, so
// it does not take the keyboard from the window in use.
shell::WindowConfig passive_config(std::string_view label, double w, double h, bool all_workspaces) {
  shell::WindowConfig c;
  c.label = std::string(label);
  c.url = "index.html";
  c.title = "VoxKite";
  c.width = w;
  c.height = h;
  c.visible = false;
  c.focused = false;
  c.focusable = false;
  // GTK gives a window that is not resizable the natural size of its web view and
  // ignores the sizes asked for; without decorations the user has no handle anyway.
  c.resizable = true;
  c.decorations = false;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.visible_on_all_workspaces = all_workspaces;
  c.desktop_overlay = true;
  return c;
}
}  // namespace

// Safe to call repeatedly: an existing window with this label is returned as it is, and the setup
// below runs for a new one only.
std::expected<shell::Window*, std::string> Overlay::create_overlay_window() {
  if (auto* w = app_.get_window(kOverlayLabel)) return w;
  auto w = app_.create_window(passive_config(kOverlayLabel, kCapsuleWidth, kCapsuleHeight, true));
  if (!w) {
    log::err("[zerin] overlay window creation failed: {}", w.error());
    return w;
  }
  (void)(*w)->set_transparent_background();
  (void)(*w)->set_ignore_cursor_events(true);
  return w;
}

std::expected<shell::Window*, std::string> Overlay::create_toast_window() {
  if (auto* w = app_.get_window(kToastLabel)) return w;
  auto w = app_.create_window(passive_config(kToastLabel, kToastWidth, kToastHeight, false));
  if (!w) {
    log::err("[zerin] toast window creation failed: {}", w.error());
    return w;
  }
  // The notice passes clicks through as the capsule does: it must never take them
  // from the window the user works in.
  (void)(*w)->set_ignore_cursor_events(true);
  return w;
}

void Overlay::send_phase(CapsulePhase p) {
  (void)app_.emit_to(kOverlayLabel, "capsule:phase", phase_payload(p));
  (void)app_.emit("capsule:phase", phase_payload(p));
}

void Overlay::reset_size() {
  std::lock_guard lock(size_mutex_);
  size_ = {kCapsuleWidth, kCapsuleHeight};
}

// Width and height are copied under one lock, so a caller gets a matching pair.
std::pair<double, double> Overlay::size() const {
  std::lock_guard lock(size_mutex_);
  return size_;
}

std::expected<void, std::string> Overlay::show_overlay(std::uint64_t epoch) {
  capsule_hidden_ = false;
  reset_size();
  // Makes idle steps and a posted hide from an earlier phase stale, so they cannot act on the
  // capsule now being shown.
  ++overlay_generation_;
  bool existed = app_.get_window(kOverlayLabel) != nullptr;
  auto w = create_overlay_window();
  if (!w) return std::unexpected(w.error());
  send_phase(CapsulePhase::Recording);
  if (auto r = position_overlay_on_cursor_monitor(**w); !r) return r;
  log::out("[zerin] overlay shown (existed={}, visible={})", existed, (*w)->is_visible());
  // The sleeps add up, so the steps come about 30, 150 and 430 ms after the show. They place the
  // capsule again in case the cursor has moved to another monitor.
  after(life_, "zerin-overlay-follow", {30ms, 120ms, 280ms}, [this, epoch](std::size_t) {
    if (recording_epoch_() != epoch) return false;
    (void)app_.run_on_main_thread([this, epoch] {
      // Checked again because the recording may have moved on while this call waited for the main
      // thread.
      if (recording_epoch_() != epoch) return;
      if (auto* w = app_.get_window(kOverlayLabel)) (void)position_overlay_on_cursor_monitor(*w);
    });
    return true;
  });
  return {};
}

// Records the chosen monitor for place_on_remembered_monitor. With no monitor at all the window
// stays where it is, and the caller is not told.
void Overlay::place_capsule(shell::Window& window) {
  if (auto m = monitor_under_cursor()) {
    remember_monitor(*m);
    auto [w, h] = size();
    place_overlay(window, w, h, *m);
  } else {
    log::err("[zerin] no monitor found for cursor position; leaving overlay at default position");
  }
}

// This also shows the window, so it must not be called for a capsule that is meant to stay hidden.
std::expected<void, std::string> Overlay::position_overlay_on_cursor_monitor(shell::Window& window) {
  auto [w, h] = size();
  (void)window.set_size({w, h});
  (void)window.set_always_on_top(true);
  (void)window.set_visible_on_all_workspaces(true);
  (void)window.set_transparent_background();
  (void)window.set_ignore_cursor_events(true);
  place_capsule(window);
  if (auto r = window.show(); !r) return r;
  // Placed once before the show so it does not appear elsewhere first, and again after it, since a
  // window manager may pick its own position when a window appears.
  place_capsule(window);
  (void)window.eval(kVisibilityScript);
  return {};
}

void Overlay::place_overlay(shell::Window& window, double width, double height, const MonitorArea& m) {
  auto p = overlay_position(width, height, m);
  // The shell moves windows in logical pixels.
  double s = m.scale > 0 ? m.scale : 1;
  // Undoes the scaling of overlay_position: physical 1395 at scale 1.5 becomes logical 930. A
  // scale of zero or less counts as 1, which avoids dividing by zero.
  if (auto r = window.set_position({p.x / s, p.y / s}); !r) log::err("[zerin] failed to set window position: {}", r.error());
}

std::vector<MonitorArea> Overlay::monitors() {
  std::vector<MonitorArea> out;
  for (const auto& m : app_.available_monitors()) out.push_back(area_of(m));
  return out;
}

// Without a cursor position, the choice falls to the primary monitor and then to the first in the
// list.
std::optional<MonitorArea> Overlay::monitor_under_cursor() {
  auto list = monitors();
  auto cursor = app_.cursor_position();
  std::optional<MonitorArea> at, primary;
  if (cursor)
    if (auto m = app_.monitor_from_point(*cursor)) at = area_of(*m);
  if (auto p = app_.primary_monitor()) primary = area_of(*p);
  return pick_cursor_monitor(list, cursor, at, primary);
}

void Overlay::remember_monitor(const MonitorArea& m) {
  std::lock_guard lock(monitor_mutex_);
  last_monitor_ = m;
}

// Returns false, and forgets the monitor, when none is remembered or its rectangle is no longer in
// the list; the window is then left unmoved.
bool Overlay::place_on_remembered_monitor(shell::Window& window, double width, double height) {
  std::optional<MonitorArea> remembered;
  {
    // Copied out so that the mutex is not held during the calls into the shell.
    std::lock_guard lock(monitor_mutex_);
    remembered = last_monitor_;
  }
  if (remembered)
    for (const auto& m : monitors())
      if (m.same_rect(*remembered)) {
        place_overlay(window, width, height, *remembered);
        return true;
      }
  std::lock_guard lock(monitor_mutex_);
  last_monitor_.reset();
  return false;
}

void Overlay::reanchor_for(std::uint64_t g) {
  auto r = app_.run_on_main_thread([this, g] {
    // Compared on the main thread, just before acting: a hide_capsule issued in the meantime has
    // moved the generation on, and a late pass would bring the capsule back.
    if (overlay_generation_.load() != g) return;
    if (auto* w = app_.get_window(kOverlayLabel)) (void)position_overlay_on_cursor_monitor(*w);
  });
  if (!r) log::err("[zerin] overlay: failed to dispatch to main thread: {}", r.error());
}

void Overlay::set_phase_idle() {
  capsule_hidden_ = false;
  send_phase(CapsulePhase::Idle);
  reset_size();
  std::uint64_t g = ++overlay_generation_;
  reanchor_for(g);
  // One pass is posted at once and three more follow about 40, 180 and 500 ms later, until another
  // phase change, show or hide takes over.
  after(life_, "zerin-overlay-idle", {40ms, 140ms, 320ms}, [this, g](std::size_t) {
    if (overlay_generation_.load() != g) return false;
    reanchor_for(g);
    return true;
  });
}

void Overlay::set_phase_processing() {
  capsule_hidden_ = false;
  reset_size();
  send_phase(CapsulePhase::Processing);
  std::uint64_t g = ++overlay_generation_;
  reanchor_for(g);
}

void Overlay::hide_capsule() {
  // Set first, so that reanchor_windows leaves the capsule alone from here on.
  capsule_hidden_ = true;
  send_phase(CapsulePhase::Idle);
  std::uint64_t g = ++overlay_generation_;
  auto r = app_.run_on_main_thread([this, g] {
    if (overlay_generation_.load() != g) return;
    if (auto* w = app_.get_window(kOverlayLabel)) (void)w->hide();
  });
  if (!r) log::err("[zerin] overlay: failed to dispatch to main thread: {}", r.error());
}

// ---------------------------------------------------------------------------

void Overlay::emit_toast(std::string message, std::uint64_t duration_ms) {
  log::out("[zerin] toast:show \"{}\"", message);
  // Makes the hide timers of earlier toasts stale, so they cannot cut this one short.
  std::uint64_t t = ++toast_generation_;
  {
    // Stored before the window work is posted, so a page that mounts early already finds the
    // message.
    std::lock_guard lock(toast_mutex_);
    pending_ = PendingToast{message, clock_.steady_now(), t, duration_ms};
  }
  auto r = app_.run_on_main_thread([this, message] {
    if (auto shown = show_toast(message); !shown) log::err("[zerin] failed to show toast window: {}", shown.error());
  });
  if (!r) {
    log::err("[zerin] emit_toast: failed to dispatch to main thread: {}", r.error());
    return;
  }
  // The time runs from this call, not from the moment the window appears.
  schedule_toast_hide(t, duration_ms);
}

std::expected<void, std::string> Overlay::show_toast(const std::string& message) {
  bool existed = app_.get_window(kToastLabel) != nullptr;
  auto w = create_toast_window();
  if (!w) return std::unexpected(w.error());
  (void)(*w)->set_size({kToastWidth, kToastHeight});
  if (auto r = (*w)->show(); !r) return r;
  place_toast(**w);
  // A page in a window just created gets 150 ms to load before the event, an existing one 30 ms. A
  // page that starts listening later still can ask toast_take_pending.
  after(life_, "zerin-toast-show", {existed ? 30ms : 150ms}, [this, message](std::size_t) {
    (void)app_.emit_to(kToastLabel, "toast:show", shell::Json{{"message", message}});
    (void)app_.emit("toast:show", shell::Json{{"message", message}});
    return false;
  });
  return {};
}

void Overlay::schedule_toast_hide(std::uint64_t t, std::uint64_t duration_ms) {
  after(life_, "zerin-toast-hide", {std::chrono::milliseconds(duration_ms)}, [this, t](std::size_t) {
    if (toast_generation_.load() != t) return false;
    auto r = app_.run_on_main_thread([this] {
      if (auto* w = app_.get_window(kToastLabel)) (void)w->hide();
    });
    if (!r) log::err("[zerin] failed to hide toast window: {}", r.error());
    return false;
  });
}

std::optional<std::string> Overlay::toast_take_pending() {
  std::optional<PendingToast> p;
  {
    std::lock_guard lock(toast_mutex_);
    // The swap empties the slot, so a notice is handed out at most once, even if the checks below
    // then reject it.
    p.swap(pending_);
  }
  if (!p) return std::nullopt;
  // A notice is dropped when a newer toast has been issued or when it has waited more than 10
  // seconds.
  if (p->generation != toast_generation_.load() || clock_.steady_now() - p->queued_at > 10s) return std::nullopt;
  log::out("[zerin] toast:pending delivered on mount \"{}\"", p->message);
  schedule_toast_hide(p->generation, p->duration_ms);
  return p->message;
}

void Overlay::place_toast(shell::Window& window) {
  std::optional<shell::Monitor> m;
  if (auto cursor = app_.cursor_position()) m = app_.monitor_from_point(*cursor);
  // Used when there is no cursor position or no monitor at that point.
  if (!m) m = app_.primary_monitor();
  if (!m) {
    log::err("[zerin] no monitor found for toast; leaving at default position");
    return;
  }
  auto area = area_of(*m);
  auto p = toast_position(area);
  double s = area.scale > 0 ? area.scale : 1;
  if (auto r = window.set_position({p.x / s, p.y / s}); !r) log::err("[zerin] failed to set toast position: {}", r.error());
}

// ---------------------------------------------------------------------------

LayoutSignature Overlay::monitor_layout_signature() { return layout_signature(monitors()); }

void Overlay::set_preview_placer(std::function<void()> placer) {
  std::lock_guard lock(placer_mutex_);
  preview_placer_ = std::move(placer);
}

void Overlay::reanchor_windows() {
  auto sig = monitor_layout_signature();
  {
    std::lock_guard lock(layout_mutex_);
    // The first call without a recorded layout also counts as a change. A further change during
    // the countdown starts it again at 3.
    if (!last_layout_ || *last_layout_ != sig) {
      last_layout_ = sig;
      reanchor_countdown_ = 3;
    }
  }
  // Three passes follow a change, this one included: the count goes 3, 2, 1, 0. Only this
  // main-thread method writes it, so a separate load and store are enough.
  std::uint64_t left = reanchor_countdown_.load();
  if (left == 0) return;
  reanchor_countdown_ = left - 1;
  log::out("[zerin] display layout changed; re-anchoring overlay to a live monitor");
  {
    std::lock_guard lock(monitor_mutex_);
    last_monitor_.reset();
  }
  std::function<void()> preview;
  {
    std::lock_guard lock(placer_mutex_);
    // Copied so that the callback runs without the lock and may itself call set_preview_placer.
    preview = preview_placer_;
  }
  auto* toast = app_.get_window(kToastLabel);
  // A hidden capsule is skipped because positioning it would show it; the toast is moved only if
  // it is on screen.
  if (capsule_hidden_.load()) {
    if (preview) preview();
    if (toast && toast->is_visible()) place_toast(*toast);
    return;
  }
  if (auto* capsule = app_.get_window(kOverlayLabel)) (void)position_overlay_on_cursor_monitor(*capsule);
  if (toast && toast->is_visible()) place_toast(*toast);
  // Runs after the capsule, whose placement has by then remembered a current monitor if one was
  // found.
  if (preview) preview();
}

void Overlay::start_layout_watcher() {
  // The exchange lets one call through, so later calls start no second watcher.
  if (watcher_started_.exchange(true)) return;
  // A program that sits in the tray all day should not wake for monitors that do not
  // change: where the shell tells of changes, the watcher sleeps until one comes and
  // then ticks for a second (the passes a change arms, and a look at a layout that
  // settles in steps), else it looks about once a second.
  const bool told = app_.on_monitors_changed([changes = layout_changes_] { changes->note(); });
  // The watcher lives as long as its overlay (the program's lives as long as the
  // process): it posts only while the overlay lives, and what it posted does nothing
  // once the overlay is gone (both end on the main thread).
  (void)threads::spawn_detached("zerin-display-layout", [this, life = life_, changes = layout_changes_, told] {
    // Callers hold life->mu and have checked alive, so the overlay still exists while the call is
    // posted.
    auto post_reanchor = [this, &life] {
      (void)app_.run_on_main_thread([this, life] {
        if (life->alive) reanchor_windows();
      });
    };
    {
      std::lock_guard lock(life->mu);
      if (!life->alive) return;
      (void)app_.run_on_main_thread([this, life] {
        if (!life->alive) return;
        std::lock_guard layout(layout_mutex_);
        // Records the starting layout, so that the first look does not take it for a change.
        last_layout_ = monitor_layout_signature();
      });
    }
    constexpr std::uint64_t kTicksAfterChange = 4;
    // Starting at the limit sends a watcher that is told of changes straight to sleep.
    std::uint64_t since_change = kTicksAfterChange;
    for (std::uint64_t tick = 1;; ++tick) {
      // Sleeps only when the ticks after the last change are used up and no re-anchoring pass is
      // left.
      if (told && since_change >= kTicksAfterChange && reanchor_countdown_.load() == 0) {
        if (!changes->wait()) return;
        std::lock_guard lock(life->mu);
        if (!life->alive) return;
        post_reanchor();
        since_change = 0;
        continue;
      }
      std::this_thread::sleep_for(250ms);
      ++since_change;
      std::lock_guard lock(life->mu);
      if (!life->alive) return;
      // A pending countdown posts on each 250 ms tick. Otherwise a told watcher posts on the four
      // ticks after a change, and an untold one on every fourth tick, about once a second.
      if (reanchor_countdown_.load() != 0 || (told ? since_change <= kTicksAfterChange : tick % 4 == 0)) post_reanchor();
    }
  });
}

}  // namespace voxkite::overlay
