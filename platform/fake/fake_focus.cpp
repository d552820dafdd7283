/*
 * Answers focus questions from a table of windows that a test may change while other threads ask.
 * The setters edit the table, the queries look windows up in it, and activate moves the foreground
 * that foreground_window reports later. One mutex guards the table, the foreground id, the
 * activation list and the query count, but only for the length of a call, so two calls in a row
 * may see different states.
 */
#include "platform/fake/fake_focus.hpp"

#include "base/text.hpp"

namespace voxkite::platform::fake {

// The answer is fixed before the hook runs, so a window the hook brings to the front shows from
// the next query on.
std::optional<WindowId> FakeFocus::foreground_window() {
  std::optional<WindowId> answer;
  int count;
  {
    std::lock_guard lock(mutex_);
    answer = foreground_;
    count = ++queries_;
  }
  // Outside the lock, so the hook may call set_foreground or remove; mutex_ is not recursive.
  if (on_foreground_query) on_foreground_query(count);
  return answer;
}

std::expected<std::optional<WindowId>, std::string> FakeFocus::focus_inside(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::unexpected(std::string("no such window"));
  return it->second.focus;
}

bool FakeFocus::window_exists(WindowId window) {
  std::lock_guard lock(mutex_);
  return windows_.contains(window);
}

std::optional<std::int64_t> FakeFocus::window_process(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? std::nullopt : it->second.process;
}

std::optional<std::string> FakeFocus::window_class(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? std::nullopt : it->second.class_name;
}

ClassTraits FakeFocus::class_traits(std::string_view class_name) const {
  // Keys of `traits` must be lower case: "XTerm" is looked up as "xterm".
  auto it = traits.find(text::ascii_lower(class_name));
  return it == traits.end() ? ClassTraits{} : it->second;
}

std::expected<void, std::string> FakeFocus::activate(WindowId window, std::optional<WindowId>) {
  std::lock_guard lock(mutex_);
  // Recorded before the existence check, so failed attempts are listed too.
  activations_.push_back(window);
  if (!windows_.contains(window)) return std::unexpected(std::string("no such window"));
  if (activation_sticks) foreground_ = window;
  return {};
}

void FakeFocus::add(WindowId id, FakeWindow window) {
  std::lock_guard lock(mutex_);
  windows_[id] = std::move(window);
}

void FakeFocus::remove(WindowId id) {
  std::lock_guard lock(mutex_);
  windows_.erase(id);
  // Without this, foreground_window would go on naming a window the table has lost.
  if (foreground_ == id) foreground_.reset();
}

void FakeFocus::set_foreground(std::optional<WindowId> id) {
  std::lock_guard lock(mutex_);
  foreground_ = id;
}

void FakeFocus::set_focus(WindowId id, std::expected<std::optional<WindowId>, std::string> focus) {
  std::lock_guard lock(mutex_);
  // An unknown id gets a new entry here, without process or class, and then counts as existing.
  windows_[id].focus = std::move(focus);
}

std::vector<WindowId> FakeFocus::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

int FakeFocus::foreground_queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

}  // namespace voxkite::platform::fake

namespace voxkite::platform::fake {

bool FakeFocus::same_client(WindowId a, WindowId b) {
  std::lock_guard lock(mutex_);
  auto ia = windows_.find(a), ib = windows_.find(b);
  if (ia == windows_.end() || ib == windows_.end()) return false;
  // Two absent processes compare equal, so one must be known first.
  return ia->second.process && ia->second.process == ib->second.process;
}

}  // namespace voxkite::platform::fake
