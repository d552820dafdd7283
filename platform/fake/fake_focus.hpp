// A window table standing in for the windowing system: the foreground window, each
// window's focus, class and process, and what activation does. Records activations.
#pragma once

#include "platform/focus.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace voxkite::platform::fake {

struct FakeWindow {
  std::optional<std::int64_t> process;
  std::optional<std::string> class_name;
  // focus_inside's answer: the focus window, none, or an error text.
  std::expected<std::optional<WindowId>, std::string> focus = std::optional<WindowId>();
};

class FakeFocus : public Focus {
 public:
  std::optional<WindowId> foreground_window() override;
  std::expected<std::optional<WindowId>, std::string> focus_inside(WindowId window) override;
  bool window_exists(WindowId window) override;
  std::optional<std::int64_t> window_process(WindowId window) override;
  std::optional<std::string> window_class(WindowId window) override;
  ClassTraits class_traits(std::string_view class_name) const override;
  std::expected<void, std::string> activate(WindowId window, std::optional<WindowId> focus) override;
  std::int64_t current_process() const override { return own_process; }
  // Windows of one process are one client; a window not in the table is nobody's.
  bool same_client(WindowId a, WindowId b) override;
  bool names_every_window() const override { return every_window; }

  // Test side (any thread).
  void add(WindowId id, FakeWindow window);
  void remove(WindowId id);
  void set_foreground(std::optional<WindowId> id);
  void set_focus(WindowId id, std::expected<std::optional<WindowId>, std::string> focus);
  std::vector<WindowId> activations() const;
  // Foreground checks answered so far.
  int foreground_queries() const;

  std::int64_t own_process = 1000;
  // False: a road that does not see every window (no window in front is unknown).
  bool every_window = true;
  // Whether activation brings the window to the front.
  bool activation_sticks = true;
  // Classes by lowered name; anything else is Unknown with Control+V.
  std::map<std::string, ClassTraits> traits;
  // Called after each foreground query with its count (1, 2, ...), under no lock.
  std::function<void(int)> on_foreground_query;

 private:
  mutable std::mutex mutex_;
  std::map<WindowId, FakeWindow> windows_;
  std::optional<WindowId> foreground_;
  std::vector<WindowId> activations_;
  int queries_ = 0;
};

}  // namespace voxkite::platform::fake
