// The live session's speech test: a running peak over 20 ms windows, carried
// across chunks; and the pipeline's take of a stopped recording's live result, which
// must leave the next recording's attach and session alone and stop waiting once its
// job is cancelled.
#include "src/speech/live_stt.hpp"

#include "tests/support/insertion_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace voxkite {
namespace {

using Chunk = std::vector<std::int16_t>;

// `loud` windows of 320 samples at `peak`, preceded by `quiet` windows of silence.
Chunk windows(std::size_t quiet, std::size_t loud, std::int16_t peak = 200) {
  Chunk c(quiet * 320, 0);
  for (std::size_t w = 0; w < loud; ++w) {
    Chunk win(320, 0);
    win[w % 320] = peak;  // one sample at the peak is enough
    c.insert(c.end(), win.begin(), win.end());
  }
  return c;
}

TEST(SpeechDetection, EighteenLoudWindowsInARow) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    bool detected;
  };
  Chunk broken = windows(0, 10);
  const Chunk quiet = windows(1, 0);
  broken.insert(broken.end(), quiet.begin(), quiet.end());
  const Chunk rest = windows(0, 10);
  broken.insert(broken.end(), rest.begin(), rest.end());
  const Case cases[] = {
      {"18 windows at exactly 200", {windows(2, 18)}, true},
      {"17 windows", {windows(2, 17)}, false},
      {"peaks of 199", {windows(0, 40, 199)}, false},
      {"a quieter window restarts the count", {broken}, false},
      {"counted across chunk boundaries", {windows(0, 9), windows(0, 9)}, true},
      {"restarted across a boundary", {windows(0, 9), windows(1, 17)}, false},
      {"the sample -32768 is a peak", {windows(0, 18, -32768)}, true},
      {"negative peaks count", {windows(0, 18, -200)}, true},
      {"an empty chunk changes nothing", {windows(0, 9), Chunk{}, windows(0, 9)}, true},
      {"a short last window counts", {windows(0, 17), Chunk(5, 300)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t run = 0;
    bool detected = false;
    for (const Chunk& chunk : c.chunks) detected = live::detect_speech(chunk, run) || detected;
    EXPECT_EQ(detected, c.detected);
  }
}

using namespace std::chrono_literals;
using live::Attaching;
using live::Idle;
using live::LiveSttState;
using live::Session;

// A realtime session made by hand: it ends (and sends its outcome) when the test says so.
struct HandSession {
  soniox::LiveSession session;
  channel::Sender<soniox::Outcome> outcome;
  std::shared_ptr<std::atomic<bool>> cancel = session.cancel;
  std::shared_ptr<std::atomic<bool>> done = session.done;

  HandSession() {
    auto [tx, rx] = channel::make_channel<soniox::Outcome>();
    session.results = std::move(rx);
    outcome = std::move(tx);
  }
  void finish(std::string transcript) {
    done->store(true);
    (void)outcome.send(std::move(transcript));
  }
  // The slot's value holding this session for recording `epoch`.
  Session held_for(std::uint64_t epoch) { return Session{std::move(session), "stt-rt-v5", epoch}; }
  bool cancelled() const { return cancel->load(); }
};

struct TakeHarness {
  live::LiveSttSlot slot;
  live::LiveSttApp app;
  std::atomic<bool> cancelled{false};

  TakeHarness() {
    app.slot = [this] { return &slot; };
    // Waits that only a cancel or the awaited change can end within a test's life.
    app.timings.attach_deadline = 600s;
    app.timings.settle_wait = 600s;
    app.timings.outcome_wait = 600s;
  }
  live::JobScope job(std::uint64_t epoch) {
    return {epoch, [this] { return cancelled.load(); }};
  }
  void set(LiveSttState state) {
    slot.with_state([&](LiveSttState& s) { s = std::move(state); });
  }
  // "idle", "attaching N" or "session N".
  std::string name() {
    return slot.with_state([](LiveSttState& s) -> std::string {
      if (auto* a = std::get_if<Attaching>(&s)) return "attaching " + std::to_string(a->epoch);
      if (auto* v = std::get_if<Session>(&s)) return "session " + std::to_string(v->epoch);
      return "idle";
    });
  }
  // The take of recording `epoch` on a thread of its own.
  std::future<live::LiveTake> take_async(std::uint64_t epoch) {
    return std::async(std::launch::async, [this, epoch] { return live::take_live_stt_result(app, job(epoch)); });
  }
};

bool ready(std::future<live::LiveTake>& f) {
  return test::eventually([&] { return f.wait_for(0ms) == std::future_status::ready; }, 20s);
}

TEST(LiveTake, RecordingOnesTakeLeavesTheNextRecordingsAttachAndSessionAlone) {
  // Recording 1 stopped while its attach was still listening; before its take looks,
  // recording 2 has begun (its attach set) and perhaps already stored its session.
  struct Case {
    const char* name;
    bool second_session;
  };
  for (const Case& c : {Case{"the next recording is attaching", false}, Case{"its session is stored", true}}) {
    SCOPED_TRACE(c.name);
    TakeHarness h;
    h.app.timings.attach_deadline = 50ms;  // a take that waits for the wrong attach gives up soon
    HandSession second;
    if (c.second_session) {
      second.finish("recording two");
      h.set(second.held_for(2));
    } else {
      h.set(Attaching{2});
    }
    EXPECT_FALSE(live::take_live_stt_result(h.app, h.job(1)).has_value());
    EXPECT_EQ(h.name(), c.second_session ? "session 2" : "attaching 2");
    EXPECT_FALSE(second.cancelled());

    // Recording 2's own take then finds its session.
    if (c.second_session) {
      const auto take = live::take_live_stt_result(h.app, h.job(2));
      ASSERT_TRUE(take && *take);
      EXPECT_EQ((*take)->transcript, "recording two");
    }
  }
}

TEST(LiveTake, TheNextRecordingsAttachDuringTheWaitIsNotTaken) {
  // Recording 1's take waits for its attach; the user cancels and starts recording 2,
  // whose attach replaces recording 1's and stores its session.
  TakeHarness h;
  h.set(Attaching{1});
  auto first = h.take_async(1);
  HandSession second;
  second.finish("recording two");
  h.set(Attaching{2});
  h.set(second.held_for(2));
  ASSERT_TRUE(ready(first));
  EXPECT_FALSE(first.get().has_value());
  EXPECT_EQ(h.name(), "session 2");
  EXPECT_FALSE(second.cancelled());
}

TEST(LiveTake, ACancelledJobStopsWaitingAndEndsOnlyItsOwnLiveValue) {
  struct Case {
    const char* name;
    bool session;  // held at the settle wait (a session that never ends) or at the attach
  };
  for (const Case& c : {Case{"waiting for its attach", false}, Case{"waiting for its session to settle", true}}) {
    SCOPED_TRACE(c.name);
    TakeHarness h;
    HandSession own;
    if (c.session)
      h.set(own.held_for(1));
    else
      h.set(Attaching{1});
    auto take = h.take_async(1);
    if (c.session) {
      EXPECT_TRUE(test::eventually([&] { return h.name() == "idle"; }, 20s));  // taken: it waits
    }
    h.cancelled = true;
    const bool ended = ready(take);
    EXPECT_TRUE(ended) << "the cancelled take kept waiting";
    EXPECT_EQ(h.name(), "idle");
    if (c.session) {
      EXPECT_TRUE(own.cancelled());
    }
    // Whatever happened, nothing holds the take any longer.
    own.finish("late");
    h.set(Idle{});
    EXPECT_FALSE(take.get().has_value());
  }
}

}  // namespace
}  // namespace voxkite
