// The push-to-talk hook's key rules, the worker and the key settings, with the
// keyboard-hook test double.
#include "platform/fake/fake_key_hook.hpp"
#include "src/dictation/ptt.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_actions.hpp"

#include <gtest/gtest.h>

namespace voxkite::ptt {
namespace {

constexpr std::uint8_t kAltRight = 165, kEscape = 27, kF13 = 124, kA = 65;

struct Step {
  std::uint8_t vk;
  bool down;
};

// One scripted key sequence. verdicts has an entry for each step in keys; events can be shorter,
// since many steps send nothing. A key set to kNoKey is unset and doesn't match even code 0.
struct Case {
  const char* name;
  std::int64_t ptt, toggle, cancel;
  bool enabled;
  std::vector<Step> keys;
  std::vector<PttEvent> events;
  std::vector<Verdict> verdicts;
};

using enum PttEvent;
constexpr Verdict S = Verdict::Swallow, P = Verdict::PassOn;

// When keys share a code, cancel is tested first, then toggle, then push-to-talk. A cancel key
// pressed outside a hold passes on, so sharing it with push-to-talk means a hold can't begin. In
// the cancel case the Escape press is swallowed but its release passes on, and the later AltRight
// release is swallowed without an event; the next hold sends Press and Release again.
TEST(PttRules, EdgeCaseTable) {
  const std::vector<Case> cases = {
      {"auto-repeat sends one press and one release", kAltRight, kNoKey, kEscape, true,
       {{kAltRight, true}, {kAltRight, true}, {kAltRight, true}, {kAltRight, false}}, {Press, Release}, {S, S, S, S}},
      {"cancel during the hold is kept from the application and suppresses the release; the next hold is normal",
       kAltRight, kNoKey, kEscape, true,
       {{kAltRight, true}, {kEscape, true}, {kEscape, false}, {kAltRight, false}, {kAltRight, true}, {kAltRight, false}},
       {Press, Cancel, Press, Release}, {S, S, P, S, S, S}},
      {"cancel key without a hold passes on and sends nothing", kAltRight, kNoKey, kEscape, true,
       {{kEscape, true}, {kEscape, false}}, {}, {P, P}},
      {"toggle key sends one toggle per press however long it is held", kAltRight, kF13, kEscape, true,
       {{kF13, true}, {kF13, true}, {kF13, false}, {kF13, true}, {kF13, false}}, {Toggle, Toggle}, {S, S, S, S, S}},
      {"cancel code shared with the toggle: the cancel rule wins", kAltRight, kF13, kF13, true,
       {{kF13, true}, {kF13, false}}, {}, {P, P}},
      {"cancel code shared with push-to-talk: the cancel rule wins", kAltRight, kNoKey, kAltRight, true,
       {{kAltRight, true}, {kAltRight, false}}, {}, {P, P}},
      {"toggle and push-to-talk share a code: the toggle wins", kA, kA, kEscape, true,
       {{kA, true}, {kA, false}}, {Toggle}, {S, S}},
      {"a push-to-talk key without a code never matches", kNoKey, kNoKey, kEscape, true,
       {{0, true}, {0, false}, {kAltRight, true}, {kAltRight, false}}, {}, {P, P, P, P}},
      {"a release without a recorded press sends nothing", kAltRight, kNoKey, kEscape, true,
       {{kAltRight, false}}, {}, {S}},
      {"disabled hook passes every key on", kAltRight, kF13, kEscape, false,
       {{kAltRight, true}, {kF13, true}, {kEscape, true}}, {}, {P, P, P}},
      {"other keys during a hold pass on", kAltRight, kNoKey, kEscape, true,
       {{kAltRight, true}, {kA, true}, {kA, false}, {kAltRight, false}}, {Press, Release}, {S, P, P, S}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PttFlags f;
    f.ptt_key_vk = c.ptt;
    f.toggle_key_vk = c.toggle;
    f.cancel_key_vk = c.cancel;
    f.hook_enabled = c.enabled;
    std::vector<PttEvent> sent;
    std::vector<Verdict> verdicts;
    // The flags carry the hold from one step to the next, so the order of keys matters. Events
    // come through the callback, apart from the verdict: a swallowed key may send none.
    for (auto k : c.keys) verdicts.push_back(hook_step(f, {k.vk, k.down}, [&](PttEvent e) { sent.push_back(e); }));
    EXPECT_EQ(sent, c.events);
    EXPECT_EQ(verdicts, c.verdicts);
  }
}

// An unrelated key is enough to clear all three flags. A hold flag left set would make the first
// press after enabling the hook again look like auto-repeat, and its Press would be lost.
TEST(PttRules, DisabledHookClearsTheHoldFlags) {
  PttFlags f;
  f.ptt_key_down = f.cancelled_during_hold = f.toggle_key_down = true;
  EXPECT_EQ(hook_step(f, {kA, true}, [](PttEvent) {}), Verdict::PassOn);
  EXPECT_FALSE(f.ptt_key_down || f.cancelled_during_hold || f.toggle_key_down);
}

// A toggle key equal to the cancel key drops out, a code shared by toggle and push-to-talk is
// listed once, and a disabled hook swallows nothing. The vectors are compared in order, toggle
// before push-to-talk.
TEST(PttRules, SwallowedKeysNeverIncludeTheCancelKey) {
  struct SwallowCase {
    std::int64_t ptt, toggle, cancel;
    bool enabled;
    std::vector<std::uint8_t> keys;
  };
  const std::vector<SwallowCase> cases = {
      {kAltRight, kF13, kEscape, true, {kF13, kAltRight}},
      {kAltRight, kNoKey, kEscape, true, {kAltRight}},
      {kAltRight, kAltRight, kEscape, true, {kAltRight}},
      {kAltRight, kF13, kF13, true, {kAltRight}},
      {kAltRight, kF13, kEscape, false, {}},
  };
  for (const auto& c : cases) {
    PttFlags f;
    f.ptt_key_vk = c.ptt;
    f.toggle_key_vk = c.toggle;
    f.cancel_key_vk = c.cancel;
    f.hook_enabled = c.enabled;
    EXPECT_EQ(swallowed_keys(f), c.keys);
  }
}

// The hook keeps the cancel key during a hold; key synthesis leaves all three alone.
TEST(PttRules, KeptInHoldAndOwnKeys) {
  struct KeysCase {
    std::int64_t ptt, toggle, cancel;
    bool enabled;
    std::vector<std::uint8_t> in_hold, own;
  };
  const std::vector<KeysCase> cases = {
      {kAltRight, kF13, kEscape, true, {kEscape}, {kAltRight, kF13, kEscape}},
      {kAltRight, kNoKey, kEscape, true, {kEscape}, {kAltRight, kEscape}},
      {kAltRight, kAltRight, kF13, true, {kF13}, {kAltRight, kF13}},
      {kAltRight, kF13, kNoKey, true, {}, {kAltRight, kF13}},
      {kAltRight, kF13, kEscape, false, {}, {kAltRight, kF13, kEscape}},
  };
  for (const auto& c : cases) {
    PttFlags f;
    f.ptt_key_vk = c.ptt;
    f.toggle_key_vk = c.toggle;
    f.cancel_key_vk = c.cancel;
    f.hook_enabled = c.enabled;
    EXPECT_EQ(kept_in_hold_keys(f), c.in_hold);
    // Unlike the in-hold list, the own keys don't depend on hook_enabled: the last case still
    // lists all three. Unset keys are left out and a shared code appears once, in the order
    // push-to-talk, toggle, cancel.
    EXPECT_EQ(own_keys(f), c.own);
  }
}

// Members are built in declaration order, so ptt has to stay last: its initializer reads the other
// two. It is also destroyed first, while the fixture still holds the actions and the hook.
struct PttFixture : ::testing::Test {
  std::shared_ptr<test::RecordingActions> actions = std::make_shared<test::RecordingActions>();
  std::shared_ptr<platform::fake::FakeKeyHook> hook = std::make_shared<platform::fake::FakeKeyHook>();
  Ptt ptt{actions, hook};
};

TEST_F(PttFixture, HookEventsReachTheWorkerInOrder) {
  ptt.set_ptt_key("AltRight");
  ptt.set_toggle_key("F13");
  // Setting a key starts the hook on another thread; keys sent before it runs could be missed.
  ASSERT_TRUE(hook->wait_running());
  EXPECT_EQ(hook->swallowed(), (std::vector<std::uint8_t>{kF13, kAltRight}));
  hook->down(kAltRight);
  hook->up(kAltRight);
  hook->down(kF13);
  hook->up(kF13);
  // Sent directly and not through the hook, yet it arrives after the key events.
  ptt.send(PttEvent::Polish);
  EXPECT_EQ(actions->wait_for(4), (std::vector<std::string>{"press", "release", "toggle", "polish"}));
}

// Registering the callback reports the current keys at once, which is the default cancel key
// Escape alone. The two changes then report 165 with 27, and 165 with 124.
TEST_F(PttFixture, TheHookAndKeySynthesisFollowEveryKeyChange) {
  std::vector<std::vector<std::uint8_t>> told;
  ptt.on_own_keys([&](std::vector<std::uint8_t> vks) { told.push_back(std::move(vks)); });
  ptt.set_ptt_key("AltRight");
  ptt.set_cancel_key_vk(kF13);
  EXPECT_EQ(hook->kept_in_hold(), (std::vector<std::uint8_t>{kF13}));
  EXPECT_EQ(told, (std::vector<std::vector<std::uint8_t>>{{kEscape}, {kAltRight, kEscape}, {kAltRight, kF13}}));
}

// Cancel is the end marker: it is sent after Polish, so finding it as the first action shows that
// Polish was dropped and not merely late.
TEST_F(PttFixture, PolishIsIgnoredWhileARecordingIsBusy) {
  actions->busy = true;
  ptt.ensure_ptt_worker();
  ptt.send(PttEvent::Polish);
  ptt.send(PttEvent::Cancel);
  EXPECT_EQ(actions->wait_for(1), (std::vector<std::string>{"cancel"}));
}

// The early Toggle isn't queued for later; otherwise toggle would come ahead of cancel here.
TEST_F(PttFixture, EventsBeforeTheWorkerExistAreDropped) {
  ptt.send(PttEvent::Toggle);
  EXPECT_FALSE(ptt.worker_exists());
  ptt.ensure_ptt_worker();
  ptt.send(PttEvent::Cancel);
  EXPECT_EQ(actions->wait_for(1), (std::vector<std::string>{"cancel"}));
}

// The key change clears the hold, so the old key's release sends nothing and F13 starts a fresh
// one. Had the hold flag survived, the F13 press would count as auto-repeat and the second press
// would be missing.
TEST_F(PttFixture, ChangingTheKeyWhileHeldForgetsTheOldRelease) {
  ptt.set_ptt_key("AltRight");
  ASSERT_TRUE(hook->wait_running());
  hook->down(kAltRight);
  ptt.set_ptt_key("F13");
  hook->up(kAltRight);  // the old key: an ordinary key now
  hook->down(kF13);
  hook->up(kF13);
  EXPECT_EQ(actions->wait_for(3), (std::vector<std::string>{"press", "press", "release"}));
  EXPECT_EQ(hook->swallowed(), (std::vector<std::uint8_t>{kF13}));
}

// A name without a code leaves its key unset, but the hook stays enabled, unlike with a
// combination in the next test.
TEST_F(PttFixture, KeysWithoutACodeAreLoggedAndStayInactive) {
  test::LogCapture logs;
  ptt.set_ptt_key("Fn");
  ptt.set_toggle_key("Numpad1");
  EXPECT_TRUE(ptt.flags().hook_enabled);
  EXPECT_EQ(ptt.flags().ptt_key_vk, kNoKey);
  EXPECT_EQ(ptt.flags().toggle_key_vk, kNoKey);
  EXPECT_EQ(logs.err(), (std::vector<std::string>{"[zerin] Push to Talk key \"Fn\" has no Windows VK mapping",
                                                  "[zerin] toggle key \"Numpad1\" has no Windows VK mapping"}));
}

// A combination unsets the hook's toggle key, and with no push-to-talk key the hook is disabled.
// Once AltRight is set, a blank toggle leaves it enabled.
TEST_F(PttFixture, ACombinationTakesTheToggleAwayFromTheHook) {
  ptt.set_toggle_key("F13");
  EXPECT_TRUE(ptt.flags().hook_enabled);
  ptt.set_toggle_key("Ctrl+Shift+Space");
  EXPECT_EQ(ptt.flags().toggle_key_vk, kNoKey);
  EXPECT_FALSE(ptt.flags().hook_enabled);  // no push-to-talk key either
  ptt.set_ptt_key("AltRight");
  ptt.set_toggle_key("  ");
  EXPECT_TRUE(ptt.flags().hook_enabled);
}

// The mark has the effect of the cancel key but sends no Cancel itself. It covers one hold: the
// first release is suppressed, the second hold is complete.
TEST_F(PttFixture, CancelShortcutDuringTheHoldSuppressesTheRelease) {
  ptt.set_ptt_key("AltRight");
  ASSERT_TRUE(hook->wait_running());
  hook->down(kAltRight);
  ptt.mark_cancelled_during_hold();
  hook->up(kAltRight);
  hook->down(kAltRight);
  hook->up(kAltRight);
  EXPECT_EQ(actions->wait_for(3), (std::vector<std::string>{"press", "press", "release"}));
}

TEST(PttHook, AFailedHookIsLoggedOnceAndNotRetried) {
  test::LogCapture logs;
  auto hook = std::make_shared<platform::fake::FakeKeyHook>();
  hook->run_error = "no display";
  Ptt ptt(std::make_shared<test::RecordingActions>(), hook);
  ptt.set_ptt_key("AltRight");
  ASSERT_TRUE(hook->wait_running());
  ptt.set_ptt_key("F13");
  ptt.set_toggle_key("F14");
  // The failure is logged from another thread, so this polls for up to 200 × 5 ms, one second.
  // Both later key changes are already made by then, so a run count of 1 shows that neither
  // started the hook again.
  for (int i = 0; i < 200 && logs.err().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(hook->run_calls(), 1);
  EXPECT_EQ(logs.err(), (std::vector<std::string>{"[zerin] Push to Talk Windows hook failed: no display"}));
}

}  // namespace
}  // namespace voxkite::ptt
