// When a top-level window with a given title first comes on the screen (is mapped),
// seen from a connection of its own to this process's X display. Kept apart from the
// figures' file: Xlib's macros clash with the stand-ins' headers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace voxkite::bench {

class WindowWatch {
 public:
  // Watches for a window titled exactly `title` at least `min_width` pixels wide.
  WindowWatch(std::string title, int min_width);
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // False when the display could not be opened.
  bool ok() const { return ok_; }
  // When the first such window was mapped; none yet.
  std::optional<std::chrono::steady_clock::time_point> first_mapped() const;

 private:
  void loop();
  std::string title_;
  int min_width_;
  bool ok_ = false;
  void* display_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> mapped_;
  std::thread thread_;
};

}  // namespace voxkite::bench
