// The recording limit's clock: the user's build always keeps the real ten minutes,
// whatever the environment says; the fast clock a test build may use keeps both of
// its hands moving together at the given rate.
#include "src/dictation/recording.hpp"

#include "build_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;
using namespace voxkite;

TEST(RecordingLimitClock, TheUsersBuildKeepsTheRealLimitWhateverTheEnvironmentSays) {
  EXPECT_TRUE(build::kLimitClockRateVariable.empty());
  ::setenv("VOXKITE_TEST_LIMIT_CLOCK_RATE", "60", 1);
  EXPECT_EQ(&recording::limit_watch_clock(), &SystemClock::instance());
  EXPECT_EQ(recording::kLimitFirstSecs, 540u);
  EXPECT_EQ(recording::kLimitSecondSecs, 570u);
  EXPECT_EQ(recording::kLimitStopSecs, 590u);
}

TEST(RecordingLimitClock, AFastClockRunsAtItsRateFromWhenItWasMade) {
  ManualClock base;
  base.advance(100s);
  const auto wall0 = base.now();
  const auto steady0 = base.steady_now();
  recording::FastClock fast(base, 60);
  EXPECT_EQ(fast.now(), wall0);
  EXPECT_EQ(fast.steady_now(), steady0);
  base.advance(9500ms);
  EXPECT_EQ(fast.steady_now() - steady0, 570s);
  EXPECT_EQ(fast.now() - wall0, 570s);
}
