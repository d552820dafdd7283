// The capsule ("overlay") and toast windows: their placement at the bottom centre of
// the monitor under the mouse, the capsule's phases, the toast queue and the watcher
// that re-anchors the windows when monitors change. The preview window reuses the
// placement (src/dictation/preview_window.hpp).
//
// Thread rules: members marked "main" run on the main thread only; the others may be
// called from any thread and post their window work to the main thread. Delayed work
// carries the generation it was made for and is dropped once that has moved on.
#pragma once

#include "base/clock.hpp"
#include "shell/shell.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxkite::overlay {

inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kToastLabel = "toast";
inline constexpr double kCapsuleWidth = 60, kCapsuleHeight = 16;
inline constexpr double kToastWidth = 360, kToastHeight = 80;

// The capsule's page script run after each placement that shows it.
extern const std::string_view kVisibilityScript;

struct MonitorArea {
  double scale = 1;
  std::int32_t x = 0, y = 0;  // physical pixels
  std::uint32_t width = 0, height = 0;
  bool same_rect(const MonitorArea& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};
MonitorArea area_of(const shell::Monitor& m);

enum class CapsulePhase { Idle, Recording, Processing };
std::string_view phase_name(CapsulePhase phase);

// Placement rules (pure). Physical top-left corners.
shell::Position overlay_position(double width, double height, const MonitorArea& m);
shell::Position toast_position(const MonitorArea& m);
// The monitor for the cursor: the one the windowing layer names at the cursor when it
// is in the list, else the first in the list containing the cursor, else the primary,
// else the first.
std::optional<MonitorArea> pick_cursor_monitor(const std::vector<MonitorArea>& monitors,
                                               std::optional<shell::Position> cursor,
                                               std::optional<MonitorArea> at_cursor,
                                               std::optional<MonitorArea> primary);
using LayoutSignature = std::vector<std::array<std::int64_t, 5>>;
LayoutSignature layout_signature(const std::vector<MonitorArea>& monitors);

class Overlay {
 public:
  // `recording_epoch` reads the recording's epoch (the follow steps after a show stop
  // when it moves on).
  Overlay(shell::App& app, const Clock& clock, std::function<std::uint64_t()> recording_epoch);
  // Waits for a delayed step that is running and stops those still to come.
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // main
  std::expected<shell::Window*, std::string> create_overlay_window();
  std::expected<shell::Window*, std::string> create_toast_window();
  std::expected<void, std::string> show_overlay(std::uint64_t epoch);
  std::expected<void, std::string> position_overlay_on_cursor_monitor(shell::Window& window);
  void place_overlay(shell::Window& window, double width, double height, const MonitorArea& m);
  std::optional<MonitorArea> monitor_under_cursor();
  bool place_on_remembered_monitor(shell::Window& window, double width, double height);
  void remember_monitor(const MonitorArea& m);
  void place_toast(shell::Window& window);
  LayoutSignature monitor_layout_signature();
  void reanchor_windows();

  // any thread
  void set_phase_idle();
  void set_phase_processing();
  void hide_capsule();
  void emit_toast(std::string message, std::uint64_t duration_ms);
  // The toast page's call on mount: the notice it may have missed, or none.
  std::optional<std::string> toast_take_pending();
  // Starts "zerin-display-layout" (never joined; it ends once the overlay is gone).
  // Where the shell tells of monitor changes it sleeps until one comes, else it looks
  // about once a second.
  void start_layout_watcher();
  // Re-places the preview panel after a layout change (the preview window sets it).
  void set_preview_placer(std::function<void()> placer);

  bool capsule_hidden() const { return capsule_hidden_.load(); }
  std::uint64_t overlay_generation() const { return overlay_generation_.load(); }
  std::uint64_t toast_generation() const { return toast_generation_.load(); }

 private:
  // Delayed window steps run on short threads of their own; they act only while the
  // overlay lives, and its end waits for a step already running.
  struct Life {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  // The monitor changes the shell tells of, for the layout watcher to wait on; it
  // ends with the overlay.
  struct LayoutChanges {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    bool ended = false;
    void note();
    void end();
    // Until a change or the end; false at the end.
    bool wait();
  };
  std::shared_ptr<LayoutChanges> layout_changes_ = std::make_shared<LayoutChanges>();

  struct PendingToast {
    std::string message;
    std::chrono::steady_clock::time_point queued_at;
    std::uint64_t generation = 0;
    std::uint64_t duration_ms = 0;
  };
  void send_phase(CapsulePhase phase);
  void reset_size();
  std::pair<double, double> size() const;
  void reanchor_for(std::uint64_t generation);
  void place_capsule(shell::Window& window);
  std::expected<void, std::string> show_toast(const std::string& message);
  void schedule_toast_hide(std::uint64_t generation, std::uint64_t duration_ms);
  std::vector<MonitorArea> monitors();

  shell::App& app_;
  const Clock& clock_;
  std::function<std::uint64_t()> recording_epoch_;
  std::atomic<std::uint64_t> overlay_generation_{0};
  std::atomic<bool> capsule_hidden_{false};
  std::atomic<std::uint64_t> toast_generation_{0};
  std::atomic<std::uint64_t> reanchor_countdown_{0};
  mutable std::mutex size_mutex_;
  std::pair<double, double> size_{kCapsuleWidth, kCapsuleHeight};
  std::mutex monitor_mutex_;
  std::optional<MonitorArea> last_monitor_;
  std::mutex toast_mutex_;
  std::optional<PendingToast> pending_;
  std::mutex layout_mutex_;
  std::optional<LayoutSignature> last_layout_;
  std::mutex placer_mutex_;
  std::function<void()> preview_placer_;
  std::atomic<bool> watcher_started_{false};
};

}  // namespace voxkite::overlay
