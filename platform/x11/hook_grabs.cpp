/*
 * Keeps, per keycode, the modifier states held now and the callbacks waiting for their end;
 * `let_go` clears both and hands the callbacks back unrun.
 */
#include "platform/x11/hook_grabs.hpp"

#include <algorithm>

namespace voxkite::platform::x11 {

HookGrabs& HookGrabs::of_process() {
  static HookGrabs record;
  return record;
}

void HookGrabs::held(KeyCode code, std::set<unsigned> states) { held_[code] = std::move(states); }

std::vector<std::function<void()>> HookGrabs::let_go(KeyCode code) {
  held_.erase(code);
  std::vector<std::function<void()>> waiters;
  auto [from, to] = waiting_.equal_range(code);
  // Moved out before the erase destroys them, in the order they were added.
  for (auto it = from; it != to; ++it) waiters.push_back(std::move(it->second));
  waiting_.erase(from, to);
  return waiters;
}

bool HookGrabs::holds(KeyCode code, const std::vector<unsigned>& states) const {
  auto it = held_.find(code);
  // An unrecorded key gives false even for empty `states`; a recorded one then gives true.
  if (it == held_.end()) return false;
  return std::ranges::all_of(states, [&](unsigned s) { return it->second.count(s) > 0; });
}

void HookGrabs::await_let_go(KeyCode code, std::function<void()> then) { waiting_.emplace(code, std::move(then)); }

}  // namespace voxkite::platform::x11
