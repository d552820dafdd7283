/*
 * Checks a registry that holds one value per C++ type and is shared between threads. The first
 * registration of a type wins and its address stays valid while others are added. A missing type
 * is null through try_get, whereas get logs the type's name and does not return: it ends the
 * process on the main thread and only the calling thread elsewhere. The names in that message come
 * from type_name, which is tested here as well.
 */
#include "shell/state_registry.hpp"
#include "src/account/auth.hpp"
#include "src/settings/config.hpp"
#include "src/history/history.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace voxkite::config_like {
struct ConfigState {
  int value = 0;
};
}  // namespace voxkite::config_like

namespace {
struct Session {
  std::string id;
};
struct NeverRegistered {};
}  // namespace

using voxkite::shell::StateRegistry;

TEST(StateRegistry, FirstRegistrationStaysAndReferencesNeverMove) {
  StateRegistry r;
  EXPECT_TRUE(r.manage(Session{"first"}));
  Session* first = r.try_get<Session>();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(r.manage(Session{"second"}));
  EXPECT_EQ(r.get<Session>().id, "first");
  // Other types do not disturb it.
  for (int i = 0; i < 100; ++i) r.manage(i);
  // A mutex can be neither copied nor moved, so it has to be built inside the registry.
  r.emplace<std::mutex>();
  EXPECT_EQ(r.try_get<Session>(), first);
  EXPECT_EQ(r.try_get<NeverRegistered>(), nullptr);
}

TEST(StateRegistry, NamesTypesInFull) {
  using voxkite::shell::type_name;
  EXPECT_EQ(type_name<voxkite::config_like::ConfigState>(), "voxkite::config_like::ConfigState");
  EXPECT_EQ(type_name<std::optional<voxkite::config_like::ConfigState>>(),
            "std::optional<voxkite::config_like::ConfigState>");
}

TEST(StateRegistryDeathTest, StrictLookupOfAMissingTypeEndsTheProcessOnTheMainThread) {
  StateRegistry r;
  // The lookup runs in a child process, so the exit does not end the test run. The pattern is a
  // regular expression, hence the escaped parentheses.
  EXPECT_EXIT(r.get<voxkite::config_like::ConfigState>(), ::testing::ExitedWithCode(101),
              "state\\(\\) called before manage\\(\\) for voxkite::config_like::ConfigState");
}

TEST(StateRegistry, StrictLookupOfAMissingTypeStopsOnlyTheCallingThread) {
  voxkite::test::LogCapture log;
  StateRegistry r;
  std::atomic<bool> went_on{false};
  std::thread t([&] {
    // Does not return, so the next line is not reached, yet the thread can still be joined.
    r.get<NeverRegistered>();
    went_on = true;
  });
  t.join();
  EXPECT_FALSE(went_on);
  EXPECT_EQ(log.err(), std::vector<std::string>{"state() called before manage() for (anonymous namespace)::NeverRegistered"});
}

TEST(StateRegistry, ConcurrentRegistrationsKeepOneValue) {
  StateRegistry r;
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // Eight threads race to register the same type; exactly one may be told that it won.
      if (r.manage(Session{std::to_string(i)})) ++won;
      (void)r.try_get<Session>();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_NE(r.try_get<Session>(), nullptr);
}

TEST(StateRegistry, MissingProgramStatesAreNamedAsTheProgramNamesThem) {
  // These types report a fixed name that differs from their C++ one, which would be
  // voxkite::ConfigState here.
  EXPECT_EQ(voxkite::shell::type_name<voxkite::ConfigState>(), "voxkite_lib::config::ConfigState");
  EXPECT_EQ(voxkite::shell::type_name<voxkite::history::HistoryState>(), "voxkite_lib::history::HistoryState");
  EXPECT_EQ(voxkite::shell::type_name<voxkite::AuthState>(), "voxkite_lib::auth::AuthState");
}
