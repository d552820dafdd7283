// bus: private
// The desktop portal's shortcuts when the portal goes away: it ends and comes back
// (killed, then started again), or closes our session. (A file of its own: the road
// lives as long as the process, and the test counts the portal's sessions.)
#include <gtest/gtest.h>

#include "platform/portal/portal_keys.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/shortcut_portal.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace voxkite::platform {
namespace {

using namespace std::chrono_literals;
using test::answered;
using test::Changes;
using test::Received;
using test::WorkingPortal;
using test::kF9Id;
using test::kToggleId;

// The portal ends and comes back (killed, then started again), or closes our session:
// the keys are lost, said once, and every shortcut is bound again once it answers; a
// key held when it went is released.
TEST(PortalKeysFaults, APortalThatEndsOrClosesTheSessionIsAskedAgainAndEverythingIsBoundAgain) {
  Changes changes;
  test::LogCapture logs;
  auto got = std::make_shared<Received>();
  std::optional<WorkingPortal> portal;
  portal.emplace();
  auto keys = make_portal_keys(300ms, changes.events, 1000ms);
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_TRUE((*keys)->register_chord(Chord{kChordCtrl | kChordShift, "Space"}, [got](ShortcutState s) {
    if (s == ShortcutState::Pressed) got->add("toggle");
  }));
  (*keys)->set_swallowed({120});
  // The hook thread runs as long as the road does (the process): detached.
  std::thread([keys = *keys, got] {
    (void)keys->run([got](const KeyEvent& e) {
      got->add(std::string("F9 ") + (e.down ? "down" : "up"));
      return false;
    });
  }).detach();
  ASSERT_TRUE(answered(**keys));
  const std::vector<std::string> first_tokens = portal->tokens();
  ASSERT_FALSE(first_tokens.empty());
  portal->press(kF9Id, true);
  ASSERT_TRUE(got->wait_for("F9 down"));
  got->clear();

  // Ended while F9 was held: the hold ends, and the page hears the keys are lost.
  const int before = changes.said();
  portal.reset();
  EXPECT_TRUE(got->wait_for("F9 up")) << "the held key was never released";
  auto lost = std::chrono::steady_clock::now() + 5s;
  while (!(*keys)->limits_now() && std::chrono::steady_clock::now() < lost) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*keys)->limits_now());
  EXPECT_EQ((*keys)->limits_now()->note, "The desktop portal stopped: the shortcut keys work again once it is back.");
  portal.emplace();
  ASSERT_TRUE(answered(**keys, 20s)) << "the keys never came back";
  EXPECT_GE(changes.said(), before + 2) << "lost and back, both said";
  // Each session made again with its own token and the same ids (KDE keeps a
  // shortcut's key with the token of the session that named it). The sessions are
  // made side by side: in either order.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(portal->tokens()), sorted(first_tokens));
  got->clear();
  portal->press(kToggleId, true);
  portal->press(kF9Id, true);
  portal->press(kF9Id, false);
  EXPECT_TRUE(got->wait_for("toggle"));
  EXPECT_TRUE(got->wait_for("F9 up"));

  // The portal closes our session: the same, with the portal that stayed.
  portal->close_session();
  auto rebound = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> twice = first_tokens;
  twice.insert(twice.end(), first_tokens.begin(), first_tokens.end());
  const int wanted = static_cast<int>(twice.size());
  while (portal->session_count() < wanted && std::chrono::steady_clock::now() < rebound)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(answered(**keys, 20s));
  EXPECT_EQ(sorted(portal->tokens()), sorted(twice)) << "the sessions were not made again after the old one closed";
  got->clear();
  portal->press(kF9Id, true);
  EXPECT_TRUE(got->wait_for("F9 down"));
  std::size_t lost_lines = 0, back_lines = 0;
  for (const auto& l : logs.err()) lost_lines += l.find("were lost") != std::string::npos;
  for (const auto& l : logs.out()) back_lines += l.find("are back") != std::string::npos;
  EXPECT_EQ(lost_lines, 2u);
  EXPECT_EQ(back_lines, 2u);
}

}  // namespace
}  // namespace voxkite::platform
