/*
 * Gives each road state a fixed lowercase key; a value outside the enum reads as "absent".
 */
#include "platform/road.hpp"

namespace voxkite::platform {

std::string_view road_state_key(Road::State s) {
  switch (s) {
    case Road::State::Works: return "works";
    case Road::State::Limited: return "limited";
    case Road::State::Absent: return "absent";
  }
  return "absent";
}

}  // namespace voxkite::platform
