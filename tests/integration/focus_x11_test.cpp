// The foreground window, focus and window identity on an X server without a window
// manager: the input focus stands in for the window manager's active window, and
// activation maps, raises and focuses the window itself.
// display: private --no-wm
#include "platform/focus.hpp"

#include "tests/support/text_target.hpp"

#include <gtest/gtest.h>

namespace voxkite::platform {
namespace {

using namespace std::chrono_literals;

const bool target_mode = test::run_target_if_asked();

TEST(FocusWithoutWindowManager, ActivationGivesTheWindowTheFocusAndItsIdentityIsRead) {
  gtk_init(nullptr, nullptr);
  auto focus = system_focus();
  auto target = test::start_target("entry");
  ASSERT_TRUE(test::pump_until([&] { return target->window().has_value(); }));
  const WindowId window = *target->window();

  EXPECT_TRUE(focus->window_exists(window));
  EXPECT_FALSE(focus->window_exists(window + 0x7fff));
  EXPECT_EQ(focus->window_class(window), "Voxkite-target");
  EXPECT_EQ(focus->window_process(window), target->pid());
  EXPECT_NE(focus->foreground_window(), window) << "nothing gives a window the focus by itself here";

  ASSERT_TRUE(focus->activate(window, std::nullopt));
  ASSERT_TRUE(test::pump_until([&] { return focus->foreground_window() == window; }));
  EXPECT_TRUE(test::pump_until([&] { return target->ready(); })) << "the window saw no focus";
  auto inside = focus->focus_inside(window);
  ASSERT_TRUE(inside);
  ASSERT_TRUE(inside->has_value());
  // The focus may sit on a child window; it names the same application.
  EXPECT_EQ(focus->window_class(**inside), "Voxkite-target");
  EXPECT_EQ(focus->window_process(**inside), target->pid());

  // The window is gone: nothing is in front and the token's window no longer exists.
  target.reset();
  EXPECT_TRUE(test::pump_until([&] { return !focus->window_exists(window); }));
  EXPECT_EQ(focus->foreground_window(), std::nullopt);
}

}  // namespace
}  // namespace voxkite::platform
