// link: voxkite_shell
// Placement of the capsule, toast and preview windows, the monitor choice, the layout
// signature and the toast queue.
#include "src/dictation/overlay.hpp"
#include "src/dictation/preview_window.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

namespace voxkite::overlay {
namespace {

using namespace std::chrono_literals;

// The capsule size in each case is in logical pixels: it is scaled first, then centred along the
// bottom edge with a margin of 8 logical pixels. For 60 x 16 at scale 1.5 that is 90 x 24, so x =
// (2560 - 90) / 2 = 1235 and y = 1440 - 24 - 12 = 1404. The monitor's own origin is added last,
// which is why a monitor left of the primary gives a negative x.
TEST(OverlayPlacement, BottomCentreOfTheMonitorInPhysicalPixels) {
  struct Case {
    double w, h;
    MonitorArea m;
    double x, y;
  };
  const std::vector<Case> cases = {
      {60, 16, {1.5, 0, 0, 2560, 1440}, 1235, 1404},      // 90 x 24 physical, margin 12
      {60, 16, {1, 1280, 0, 1024, 768}, 1762, 744},       // the second monitor of the tests
      {560, 72, {1, 0, 0, 1280, 800}, 360, 720},          // error chip
      {320, 52, {2, -1920, 0, 1920, 1080}, -1280, 960},   // left of the primary, scale 2
      {61, 16, {1.25, 0, 0, 101, 100}, 12, 70},           // odd widths truncate toward zero
  };
  for (const auto& c : cases) {
    auto p = overlay_position(c.w, c.h, c.m);
    EXPECT_EQ(p.x, c.x) << c.w << "x" << c.h;
    EXPECT_EQ(p.y, c.y) << c.w << "x" << c.h;
  }
  // On this monitor the toast lands at 1612, 648. Its offset from the bottom is not the capsule's,
  // so a change to one margin must not move the other.
  auto t = toast_position({1, 1280, 0, 1024, 768});
  EXPECT_EQ(t.x, 1280 + (1024 - 360) / 2);
  EXPECT_EQ(t.y, 768 - 80 - 40);
}

TEST(OverlayPlacement, MonitorUnderTheCursor) {
  const MonitorArea left{1, 0, 0, 1280, 800}, right{1, 1280, 0, 1024, 768};
  const std::vector<MonitorArea> both{left, right};
  struct Case {
    const char* name;
    std::optional<shell::Position> cursor;
    std::optional<MonitorArea> at_cursor, primary;
    std::optional<MonitorArea> want;
  };
  // It shares its top left corner with `right` but not its size, so a match on the corner alone
  // would accept it.
  const MonitorArea stray{1, 1280, 0, 1000, 700};  // not in the list
  // The order of preference is a monitor named at the cursor if the list holds it, then a scan of
  // the list, then the primary, then the first. In the fourth case y = 790 is past the 768 rows of
  // `right` and x = 1300 is past the 1280 columns of `left`, so the scan finds nothing.
  const std::vector<Case> cases = {
      {"the monitor named at the cursor", shell::Position{1300, 10}, right, left, right},
      {"a rectangle absent from the list: the scan decides", shell::Position{1300, 10}, stray, left, right},
      {"no monitor named: the scan", shell::Position{10, 10}, std::nullopt, right, left},
      {"below the shorter monitor: the primary", shell::Position{1300, 790}, std::nullopt, left, left},
      {"no cursor, no primary: the first", std::nullopt, std::nullopt, std::nullopt, left},
  };
  for (const auto& c : cases) {
    auto got = pick_cursor_monitor(both, c.cursor, c.at_cursor, c.primary);
    // This must stop the test on a mismatch, because the next line dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    EXPECT_TRUE(got->same_rect(*c.want)) << c.name;
  }
  EXPECT_FALSE(pick_cursor_monitor({}, std::nullopt, std::nullopt, std::nullopt));
}

// Each monitor becomes x, y, width, height and scale in percent, so scale 1 reads as 100. Sorting
// makes the order in which monitors are listed irrelevant, while a change of scale alone still
// gives another signature.
TEST(OverlayPlacement, LayoutSignatureIsSortedAndSeesScale) {
  auto a = layout_signature({{1, 1280, 0, 1024, 768}, {1, 0, 0, 1280, 800}});
  auto b = layout_signature({{1, 0, 0, 1280, 800}, {1, 1280, 0, 1024, 768}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.front(), (std::array<std::int64_t, 5>{0, 0, 1280, 800, 100}));
  EXPECT_NE(a, layout_signature({{1.5, 0, 0, 1280, 800}, {1, 1280, 0, 1024, 768}}));
}

// `overlay` is built from `app` and `clock`, so it has to stay declared after them.
struct ToastFixture : ::testing::Test {
  test::FakeApp app;
  ManualClock clock;
  Overlay overlay{app, clock, [] { return std::uint64_t{0}; }};
};

TEST_F(ToastFixture, APendingToastIsDeliveredOnceWhileFreshAndNewest) {
  test::LogCapture logs;
  overlay.emit_toast("No voice found in recording", 3200);
  clock.advance(10s);  // 10 s exactly still counts
  EXPECT_EQ(overlay.toast_take_pending(), "No voice found in recording");
  EXPECT_EQ(overlay.toast_take_pending(), std::nullopt);

  // One millisecond past the 10 s limit the toast is dropped, not delivered late.
  overlay.emit_toast("old", 3200);
  clock.advance(10001ms);
  EXPECT_EQ(overlay.toast_take_pending(), std::nullopt);

  overlay.emit_toast("Copied to clipboard.", 3200);
  // Three toasts were emitted; neither taking one nor letting one expire moves the generation.
  EXPECT_EQ(overlay.toast_generation(), 3u);
  auto out = logs.out();
  EXPECT_EQ(out.front(), "[zerin] toast:show \"No voice found in recording\"");
  EXPECT_NE(std::find(out.begin(), out.end(), "[zerin] toast:pending delivered on mount \"No voice found in recording\""),
            out.end());
}

TEST_F(ToastFixture, PhasesGoFirstToTheCapsuleThenToEveryWindow) {
  overlay.set_phase_processing();
  overlay.hide_capsule();
  EXPECT_TRUE(overlay.capsule_hidden());
  overlay.set_phase_idle();
  EXPECT_FALSE(overlay.capsule_hidden());
  // Only the emits are compared, so other journal entries may come between them.
  std::vector<std::string> emits;
  for (auto& j : app.journal)
    if (j.rfind("emit", 0) == 0) emits.push_back(j);
  // Three calls give three pairs: hiding the capsule also sends the idle phase, so idle appears
  // twice. Within each pair the overlay window is told before the broadcast.
  EXPECT_EQ(emits, (std::vector<std::string>{
                       "emit_to overlay capsule:phase {\"phase\":\"processing\"}",
                       "emit capsule:phase {\"phase\":\"processing\"}", "emit_to overlay capsule:phase {\"phase\":\"idle\"}",
                       "emit capsule:phase {\"phase\":\"idle\"}", "emit_to overlay capsule:phase {\"phase\":\"idle\"}",
                       "emit capsule:phase {\"phase\":\"idle\"}"}));
  EXPECT_EQ(overlay.overlay_generation(), 3u);
}

}  // namespace
}  // namespace voxkite::overlay
