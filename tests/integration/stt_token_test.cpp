// The speech-to-text token slot against the maker's API stand-in: the request, the
// replies and the states they give, the prefetch thread, a late prefetch that must
// not replace a newer token, and the live session's waits with their 4 s deadline.
#include "src/speech/stt_token.hpp"
#include "tests/support/api_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace voxkite;
using namespace voxkite::stt;
using voxkite::test::ApiHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = SttTokenState::Kind;

namespace {

// The app reaches the slot and the clock through this fixture, also from prefetch threads. A test
// that starts such a thread therefore waits for its answer before it returns, or the thread would
// touch destroyed members.
struct TokenFixture : ::testing::Test {
  ApiHarness t;
  SttTokenSlot slot;
  ManualClock clock;
  SttTokenApp app;

  void SetUp() override {
    t.sign_in();
    app.api = t.api;
    app.slot = [this] { return &slot; };
    app.clock = &clock;
    t.on_pause = [this](std::chrono::milliseconds d) { clock.advance(d); };
    // Comes last so that the requests, pauses and log lines of signing in are not counted by the
    // tests. The pause hook set above stays in force.
    t.reset();
  }

  // Leaves a single profile and makes it the active one. The language is assigned again after
  // default_profile so that blank or padded text reaches the settings exactly as the case gives
  // it.
  void set_language(std::string language) {
    t.h.config->with_config([&](ZerinConfig& c) {
      Profile p = default_profile(language, "professional");
      p.language = language;
      c.profiles = {p};
      c.active_profile_id = p.id;
      return 0;
    });
  }

  // Waits (bounded) until the slot leaves Pending.
  SttTokenState settled() {
    // Measured in real time, since the prefetch runs on its own thread and the manual clock says
    // nothing about its progress. At the limit the state is returned still Pending, so the
    // caller's comparison fails instead of the test hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (slot.snapshot().kind == Kind::Pending && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return slot.snapshot();
  }
};

TEST_F(TokenFixture, RequestCarriesTheActiveModesLanguage) {
  struct Case {
    std::optional<std::string> language;  // none: settings not registered
    std::string body;
  };
  // Blank text and missing settings both become "auto". Anything else is sent untouched: " de "
  // keeps its spaces, as trimming serves only to decide whether the language is blank.
  const Case cases[] = {
      {"  \t", R"({"language":"auto"})"},
      {"", R"({"language":"auto"})"},
      {" de ", R"({"language":" de "})"},
      {"fr-FR", R"({"language":"fr-FR"})"},
      {std::nullopt, R"({"language":"auto"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    t.maker.clear_log();
    // A copy per case, so that taking the settings away in the last one does not alter the
    // fixture's app.
    SttTokenApp a = app;
    if (c.language)
      set_language(*c.language);
    else
      a.api.config_state = nullptr;
    ASSERT_TRUE(fetch_stt_token(a));
    auto sent = t.maker.requests_to("POST", "/v1/stt-token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // The fallback "?" makes a missing access token show up as a mismatch.
    EXPECT_EQ(ApiHarness::bearer_of(sent[0]), t.h.access().value_or("?"));
  }
}

TEST_F(TokenFixture, RepliesBecomeStates) {
  struct Case {
    std::string reply;
    SttTokenState state;
    std::vector<std::string> logged;
  };
  const std::string server = "[voxkite] stt-token prefetch: Something went wrong on our side. Try again.";
  // The mode must match exactly, in case and spacing. The model is trimmed and has a default for
  // each mode, while the token keeps its spaces. An empty token or an unknown mode gives
  // Unavailable silently; a field of the wrong JSON type is treated as a failed request and
  // logged.
  const Case cases[] = {
      {R"({"mode":"direct","token":"tok-d"})", SttTokenState::direct("tok-d", "scribe_v2"), {}},
      {R"({"mode":"direct","token":"tok-d","stt_model":" scribe_v3 "})", SttTokenState::direct("tok-d", "scribe_v3"), {}},
      {R"({"mode":"soniox_rt","token":" tok-r ","stt_model":"  stt-rt-v6  ","x":1})",
       SttTokenState::soniox_rt(" tok-r ", "stt-rt-v6"), {}},
      {R"({"mode":"soniox_rt","token":"tok-r"})", SttTokenState::soniox_rt("tok-r", "stt-rt-v5"), {}},
      {R"({"mode":"direct","token":""})", SttTokenState::unavailable(), {}},
      {R"({"mode":"Direct","token":"tok"})", SttTokenState::unavailable(), {}},
      {R"({"mode":" direct","token":"tok"})", SttTokenState::unavailable(), {}},
      {R"({"token":"tok"})", SttTokenState::unavailable(), {}},
      {R"({"mode":"direct","token":null})", SttTokenState::unavailable(), {server}},
      {R"({"mode":"direct","token":"t","stt_model":7})", SttTokenState::unavailable(), {server}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    t.reset();
    t.maker.push_reply("POST", "/v1/stt-token", {200, c.reply});
    // Runs the job on the test's own thread, so the state is final when it returns. Each case
    // begins a new request, which makes its answer the newest and therefore accepted.
    stt_token_job(app, slot.begin_prefetch(0));
    EXPECT_EQ(slot.snapshot(), c.state);
    EXPECT_EQ(t.logs.err(), c.logged);  // the token itself is never logged
  }
}

TEST_F(TokenFixture, PrefetchThreadAndItsFailures) {
  // This is the standing reply, used whenever no pushed reply is queued. It outlasts reset(), and
  // the repeat after a single 503 below relies on that.
  t.maker.set_stt_token_reply({{"mode", "soniox_rt"}, {"token", "rt-1"}, {"stt_model", "stt-rt-v5"}});
  // Holds the answer back, so the check for Pending cannot lose a race against the prefetch
  // thread.
  t.maker.hold("/v1/stt-token");
  slot.with_state([](SttTokenState& s) { s = SttTokenState::direct("old", "m"); });
  prefetch_stt_token(app, 0);
  EXPECT_EQ(slot.snapshot(), SttTokenState::pending());  // at once, the held token dropped
  ASSERT_TRUE(t.maker.wait_for("POST", "/v1/stt-token", 1));
  t.maker.release("/v1/stt-token");
  EXPECT_EQ(settled(), SttTokenState::soniox_rt("rt-1", "stt-rt-v5"));

  // 503 then 200: one silent repeat after a pause of 1 s.
  t.reset();
  // Only the first request meets this 503; the repeat finds the queue empty and gets the standing
  // realtime reply.
  t.maker.push_reply("POST", "/v1/stt-token", {503, ""});
  prefetch_stt_token(app, 0);
  EXPECT_EQ(settled().kind, Kind::SonioxRt);
  EXPECT_EQ(t.maker.count("POST", "/v1/stt-token"), 2u);
  EXPECT_EQ(t.recorded_pauses(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_THAT(t.logs.err(), IsEmpty());

  // 503 twice: logged once, Unavailable.
  t.reset();
  // Two failures use up the request and its one repeat, so the standing reply is never reached.
  t.maker.push_reply("POST", "/v1/stt-token", {503, ""});
  t.maker.push_reply("POST", "/v1/stt-token", {503, ""});
  prefetch_stt_token(app, 0);
  EXPECT_EQ(settled(), SttTokenState::unavailable());
  EXPECT_THAT(t.logs.err(), ElementsAre("[voxkite] stt-token prefetch: Something went wrong on our side. Try again."));

  // Signed out: nothing sent, Unavailable, the sign-in sentence logged.
  ASSERT_TRUE(auth_logout(t.h.app));
  // Clears what signing out itself sent and logged before the count of zero requests is checked.
  t.reset();
  prefetch_stt_token(app, 0);
  EXPECT_EQ(settled(), SttTokenState::unavailable());
  EXPECT_EQ(t.maker.count("POST", "/v1/stt-token"), 0u);
  EXPECT_EQ(t.logs.err().back(), "[voxkite] stt-token prefetch: Sign in to use VoxKite.");
}

TEST_F(TokenFixture, LatePrefetchNeverReplacesANewerOne) {
  // Two recordings start; the first one's request is answered last.
  const std::uint64_t first = slot.begin_prefetch(0);
  // Beginning again makes the first number outdated: from here on, a result delivered under it
  // must be dropped.
  const std::uint64_t second = slot.begin_prefetch(0);
  // Replies are handed out in order of arrival. The second job runs first and gets "new"; the
  // outdated one then gets "old".
  t.maker.push_reply("POST", "/v1/stt-token", {200, R"({"mode":"soniox_rt","token":"new"})"});
  t.maker.push_reply("POST", "/v1/stt-token", {200, R"({"mode":"soniox_rt","token":"old"})"});
  stt_token_job(app, second);
  stt_token_job(app, first);
  EXPECT_EQ(slot.snapshot(), SttTokenState::soniox_rt("new", "stt-rt-v5"));
  // The outdated job still sends its request. Its result is discarded only on delivery to the
  // slot.
  EXPECT_EQ(t.maker.count("POST", "/v1/stt-token"), 2u);

  // Nor the pending state of a newer request: a late failure leaves it pending.
  const std::uint64_t third = slot.begin_prefetch(0);
  const std::uint64_t fourth = slot.begin_prefetch(0);
  (void)fourth;
  t.maker.push_reply("POST", "/v1/stt-token", {200, R"({"mode":"direct","token":"late"})"});
  stt_token_job(app, third);
  EXPECT_EQ(slot.snapshot(), SttTokenState::pending());

  // The same race with real prefetch threads: the first answer is slow.
  t.reset();
  // The 300 ms delay belongs to whichever request arrives first, so the second prefetch may start
  // only after the wait below has seen the first one arrive.
  t.maker.push_reply("POST", "/v1/stt-token",
                     {200, R"({"mode":"direct","token":"slow"})", "application/json", std::chrono::milliseconds(300)});
  t.maker.push_reply("POST", "/v1/stt-token", {200, R"({"mode":"direct","token":"fast"})"});
  prefetch_stt_token(app, 0);
  ASSERT_TRUE(t.maker.wait_for("POST", "/v1/stt-token", 1));
  prefetch_stt_token(app, 0);
  EXPECT_EQ(settled(), SttTokenState::direct("fast", "scribe_v2"));
  // Real time, twice the delay of the slow reply. Without it the last check could pass merely
  // because that answer was still on its way.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the slow answer has long arrived
  EXPECT_EQ(slot.snapshot(), SttTokenState::direct("fast", "scribe_v2"));
}

TEST_F(TokenFixture, LiveSessionWaits) {
  slot.with_state([](SttTokenState& s) { s = SttTokenState::soniox_rt("rt", "stt-rt-v5"); });
  // Waiting only looks at the slot, and the token is still there afterwards. Taking moves it out
  // and leaves Empty, so a second take finds nothing.
  EXPECT_EQ(wait_live_stt_token(app, 0), LiveTokenWait::Ready);
  EXPECT_EQ(slot.snapshot().kind, Kind::SonioxRt);
  auto taken = take_live_stt_token(app, 0);
  EXPECT_EQ(taken.kind, LiveTokenTake::Kind::Taken);
  EXPECT_EQ(taken.token, "rt");
  EXPECT_EQ(taken.stt_model, "stt-rt-v5");
  EXPECT_EQ(slot.snapshot(), SttTokenState::empty());
  EXPECT_EQ(take_live_stt_token(app, 0).kind, LiveTokenTake::Kind::NoToken);
  EXPECT_TRUE(t.recorded_pauses().empty());  // settled values come back without sleeping

  // A direct token is the batch router's: the live session leaves it.
  for (auto state : {SttTokenState::direct("d", "m"), SttTokenState::unavailable(), SttTokenState::empty()}) {
    slot.with_state([&](SttTokenState& s) { s = state; });
    EXPECT_EQ(wait_live_stt_token(app, 0), LiveTokenWait::NoToken);
    EXPECT_EQ(take_live_stt_token(app, 0).kind, LiveTokenTake::Kind::NoToken);
    // Even Unavailable stays as it is here, whereas batch routing resets it to Empty.
    EXPECT_EQ(slot.snapshot(), state);
  }

  // For the live session a missing slot just means no token, unlike a prefetch, which ends the
  // process.
  SttTokenApp none = app;
  none.slot = nullptr;
  EXPECT_EQ(wait_live_stt_token(none, 0), LiveTokenWait::NoToken);
  EXPECT_EQ(take_live_stt_token(none, 0).kind, LiveTokenTake::Kind::NoToken);
}

TEST_F(TokenFixture, PendingExpiresAfterFourSeconds) {
  (void)slot.begin_prefetch(0);
  const auto start = clock.steady_now();
  EXPECT_EQ(wait_live_stt_token(app, 0), LiveTokenWait::StillPending);
  EXPECT_EQ(clock.steady_now() - start, std::chrono::seconds(4));
  auto pauses = t.recorded_pauses();
  // 4,000 ms in steps of 40 ms makes 100 pauses, with no further one after the deadline.
  EXPECT_EQ(pauses.size(), 100u);
  EXPECT_EQ(pauses.front(), std::chrono::milliseconds(40));

  t.reset();
  // The slot is still pending from above. Taking starts a full 4 s of its own and does not count
  // the time already waited.
  const auto again = clock.steady_now();
  EXPECT_EQ(take_live_stt_token(app, 0).kind, LiveTokenTake::Kind::StillPending);
  EXPECT_EQ(clock.steady_now() - again, std::chrono::seconds(4));
  // Giving up does not cancel the request; its number stays current and a later answer can still
  // be stored.
  EXPECT_EQ(slot.snapshot(), SttTokenState::pending());

  // A token that arrives during the last sleep is still seen.
  t.reset();
  std::size_t polls = 0;
  const std::uint64_t generation = slot.begin_prefetch(0);
  t.on_pause = [&](std::chrono::milliseconds d) {
    clock.advance(d);
    // The hundredth pause brings the clock to exactly 4,000 ms before the token is stored. The
    // wait must therefore read the slot once more after its last sleep, before it looks at the
    // deadline.
    if (++polls == 100) slot.finish_prefetch(generation, SttTokenState::soniox_rt("late", "m"));
  };
  auto late = take_live_stt_token(app, 0);
  EXPECT_EQ(late.kind, LiveTokenTake::Kind::Taken);
  EXPECT_EQ(late.token, "late");
}

// A default app has no slot, and prefetching with it is treated as a setup error: the process ends
// with code 101 and a message naming the type. EXPECT_EXIT runs the call in a child process, so
// the test program itself goes on.
TEST(TokenSlotDeath, PrefetchWithoutTheSlotStopsNamingIt) {
  SttTokenApp app;
  EXPECT_EXIT(prefetch_stt_token(app, 0), ::testing::ExitedWithCode(101),
              "state\\(\\) called before manage\\(\\) for voxkite_lib::zerin_api::SttTokenSlot");
}

}  // namespace
