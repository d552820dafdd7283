// The token slot's takes name their recording: the late work of a stopped or
// cancelled recording (its batch road, its live attach) never takes the token the
// next recording asked for, and the batch road's wait ends when its job is cancelled.
#include "src/speech/stt_token.hpp"

#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace voxkite {
namespace {

using namespace std::chrono_literals;
using stt::JobScope;
using stt::SttTokenState;
using Kind = SttTokenState::Kind;

struct TokenTakes {
  stt::SttTokenSlot slot;
  stt::SttTokenApp app;
  ManualClock clock;
  bool cancelled = false;
  int pauses = 0;
  // Runs at each 40 ms pause of a wait, as the other threads would meanwhile.
  std::function<void(int pause)> meanwhile;

  TokenTakes() {
    app.slot = [this] { return &slot; };
    app.clock = &clock;
    app.api.sleep = [this](std::chrono::milliseconds d) {
      clock.advance(d);
      ++pauses;
      if (meanwhile) meanwhile(pauses);
    };
  }
  JobScope job(std::uint64_t epoch) {
    return {epoch, [this] { return cancelled; }};
  }
  // A prefetch of recording `epoch` that has ended with `outcome`.
  void prefetched(std::uint64_t epoch, SttTokenState outcome) {
    slot.finish_prefetch(slot.begin_prefetch(epoch), std::move(outcome));
  }
  std::optional<SttTokenState> take_direct(std::uint64_t epoch) {
    return stt::take_direct_token(app, job(epoch), 800ms);
  }
};

TEST(TokenTakes, TheBatchRoadTakesOnlyItsOwnRecordingsDirectToken) {
  struct Case {
    const char* name;
    std::uint64_t owner;  // the recording whose prefetch the slot holds
    SttTokenState held;
    std::optional<SttTokenState> taken;
    SttTokenState left;
  };
  const SttTokenState direct = SttTokenState::direct("d", "scribe_v2");
  const Case cases[] = {
      {"its own direct token", 1, direct, direct, SttTokenState::empty()},
      {"its own unavailable mark is cleared", 1, SttTokenState::unavailable(), std::nullopt, SttTokenState::empty()},
      {"the next recording's direct token", 2, direct, std::nullopt, direct},
      {"the next recording's unavailable mark", 2, SttTokenState::unavailable(), std::nullopt,
       SttTokenState::unavailable()},
      {"the next recording's pending request: no wait", 2, SttTokenState::pending(), std::nullopt,
       SttTokenState::pending()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenTakes t;
    if (c.held.kind == Kind::Pending)
      (void)t.slot.begin_prefetch(c.owner);
    else
      t.prefetched(c.owner, c.held);
    test::LogCapture logs;
    EXPECT_EQ(t.take_direct(1), c.taken);
    EXPECT_EQ(t.slot.snapshot(), c.left);
    EXPECT_EQ(t.pauses, 0);
    EXPECT_TRUE(logs.err().empty());
  }
}

TEST(TokenTakes, TheBatchRoadsWaitForAPendingTokenEndsWithItsJob) {
  struct Case {
    const char* name;
    bool cancel;          // at the first pause the user cancels ...
    std::uint64_t next;   // ... and this recording's prefetch ends with a direct token
    std::optional<SttTokenState> taken;
    SttTokenState left;
  };
  const SttTokenState direct = SttTokenState::direct("d", "scribe_v2");
  const Case cases[] = {
      {"the own token arrives", false, 1, direct, SttTokenState::empty()},
      {"cancelled, then the own token arrives", true, 1, std::nullopt, direct},
      {"the next recording's token arrives", false, 2, std::nullopt, direct},
      {"cancelled and the next recording begins", true, 2, std::nullopt, direct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenTakes t;
    const std::uint64_t own = t.slot.begin_prefetch(1);
    t.meanwhile = [&](int pause) {
      if (pause != 1) return;
      t.cancelled = c.cancel;
      if (c.next == 1)
        t.slot.finish_prefetch(own, direct);
      else
        t.prefetched(c.next, direct);
    };
    EXPECT_EQ(t.take_direct(1), c.taken);
    EXPECT_EQ(t.slot.snapshot(), c.left);
    EXPECT_EQ(t.pauses, 1);  // the wait ended at the next look
  }
}

TEST(TokenTakes, ALateLiveAttachLeavesTheNextRecordingsRealtimeToken) {
  TokenTakes t;
  t.prefetched(2, SttTokenState::soniox_rt("rt-2", "stt-rt-v5"));
  EXPECT_EQ(stt::wait_live_stt_token(t.app, 1), stt::LiveTokenWait::NoToken);
  EXPECT_EQ(stt::take_live_stt_token(t.app, 1).kind, stt::LiveTokenTake::Kind::NoToken);
  EXPECT_EQ(t.slot.snapshot(), SttTokenState::soniox_rt("rt-2", "stt-rt-v5"));
  // Its own attach, still waiting on its request, sees the next recording's at once.
  (void)t.slot.begin_prefetch(2);
  EXPECT_EQ(stt::wait_live_stt_token(t.app, 1), stt::LiveTokenWait::NoToken);
  EXPECT_EQ(t.pauses, 0);

  t.prefetched(2, SttTokenState::soniox_rt("rt-2", "stt-rt-v5"));
  EXPECT_EQ(stt::wait_live_stt_token(t.app, 2), stt::LiveTokenWait::Ready);
  const auto taken = stt::take_live_stt_token(t.app, 2);
  EXPECT_EQ(taken.kind, stt::LiveTokenTake::Kind::Taken);
  EXPECT_EQ(taken.token, "rt-2");
}

}  // namespace
}  // namespace voxkite
