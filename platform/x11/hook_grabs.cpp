#include "platform/x11/hook_grabs.hpp"

#include <algorithm>

namespace voxkite::platform::x11 {

HookGrabs& HookGrabs::of_process() {
  static HookGrabs record;
  return record;
}

void HookGrabs::held(KeyCode code, std::set<unsigned> states) {
  std::lock_guard lock(mutex_);
  held_[code] = std::move(states);
}

void HookGrabs::let_go(KeyCode code) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    held_.erase(code);
    auto [from, to] = waiting_.equal_range(code);
    for (auto it = from; it != to; ++it) waiters.push_back(std::move(it->second));
    waiting_.erase(from, to);
  }
  for (auto& then : waiters) then();
}

bool HookGrabs::holds(KeyCode code, const std::vector<unsigned>& states) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(code);
  if (it == held_.end()) return false;
  return std::ranges::all_of(states, [&](unsigned s) { return it->second.count(s) > 0; });
}

void HookGrabs::await_let_go(KeyCode code, std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    if (held_.count(code)) {
      waiting_.emplace(code, std::move(then));
      return;
    }
  }
  then();
}

}  // namespace voxkite::platform::x11
