/*
 * Supplies the one shared SystemClock, built on first use.
 */
#include "base/clock.hpp"

namespace voxkite {
const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}
}  // namespace voxkite
