// display: private --monitors 2
// The capsule, toast and preview windows with the real shell and page under openbox on
// two monitors (1280x800 at x=0, 1024x768 at x=1280): each appears at the bottom centre
// of the monitor under the pointer, none takes the focus from the focused window, a
// click on the capsule reaches the window beneath, and a monitor that goes away makes
// the capsule move to a live one. With VOXKITE_SCREENSHOTS set to a folder, the screen
// is saved there after each step.
#include <gtest/gtest.h>

#include "shell/shell.hpp"
#include "src/app_context.hpp"
#include "src/overlay.hpp"
#include "src/preview_window.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_test_keys.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <X11/keysym.h>

using namespace voxkite;
using namespace std::chrono_literals;

namespace {

struct DictationWindows : ::testing::Test {
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dirs.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dirs / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (dirs / "state").c_str(), 1);
    auto context = build_app_context(embedded_page_resolver());
    context.identifier = "com.voxkite.windowstest";
    context.windows.clear();
    auto built = shell::Builder().build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    application = std::move(*built);
    ASSERT_TRUE(application->start());
    ASSERT_TRUE(keys);
  }

  shell::App& app() { return application->handle(); }

  void warp(int x, int y) {
    XWarpPointer(keys.display(), None, DefaultRootWindow(keys.display()), 0, 0, 0, 0, x, y);
    XSync(keys.display(), False);
  }
  void click() {
    XTestFakeButtonEvent(keys.display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(keys.display(), 1, False, CurrentTime);
    XSync(keys.display(), False);
  }
  bool at(const char* label, double x, double y) {
    return test::pump_until([&] {
      auto* w = app().get_window(label);
      auto p = w ? w->outer_position() : shell::Position{-1, -1};
      return w && w->is_visible() && p.x == x && p.y == y;
    });
  }
  std::string where(const char* label) {
    auto* w = app().get_window(label);
    if (!w) return "none";
    auto p = w->outer_position();
    return std::to_string(int(p.x)) + "," + std::to_string(int(p.y));
  }
  void shot(const std::string& name) {
    const char* folder = std::getenv("VOXKITE_SCREENSHOTS");
    if (!folder) return;
    test::pump_until([] { return false; }, 1500ms);
    std::string cmd = "import -window root '" + std::string(folder) + "/" + name + ".png'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  test::TempDir dirs;
  test::XTestKeys keys;
  std::unique_ptr<shell::Application> application;
};

TEST_F(DictationWindows, PlacedOnThePointersMonitorNeverFocusedAndClickThrough) {
  auto monitors = app().available_monitors();
  ASSERT_FALSE(monitors.empty());
  // The monitor the pointer is taken to; with two, the second one (x=1280).
  const shell::Monitor m = monitors.back();
  const int mx = m.x, my = m.y, mw = int(m.width), mh = int(m.height);
  auto centre = [&](int w) { return mx + (mw - w) / 2; };

  // The window the user works in: the lower part of that monitor, focused.
  test::EntryWindow work;
  int clicks = 0;
  gtk_widget_add_events(work.window(), GDK_BUTTON_PRESS_MASK);
  g_signal_connect(work.entry(), "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) -> gboolean {
                     ++*static_cast<int*>(n);
                     return FALSE;
                   }),
                   &clicks);
  // Without a frame the window manager keeps it exactly where it is put.
  gtk_window_set_decorated(GTK_WINDOW(work.window()), FALSE);
  gtk_window_move(GTK_WINDOW(work.window()), mx, my + mh - 268);
  gtk_window_resize(GTK_WINDOW(work.window()), mw, 268);
  ASSERT_TRUE(work.wait_focused());
  ASSERT_TRUE(test::pump_until([&] {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(work.window()), &x, &y);
    return x == mx && y == my + mh - 268;
  }));

  ManualClock clock;
  overlay::Overlay overlay(app(), clock, [] { return std::uint64_t{1}; });
  preview_window::PreviewWindow preview(app(), overlay, {[] {}, [] { return preview_window::PreviewMode::ToastChip; }});
  ASSERT_TRUE(overlay.create_overlay_window());
  ASSERT_TRUE(overlay.create_toast_window());
  preview.precreate_preview_window();

  warp(mx + 220, my + 300);
  ASSERT_TRUE(overlay.show_overlay(1));
  EXPECT_TRUE(at("overlay", centre(60), my + mh - 16 - 8)) << where("overlay");
  shot("capsule");

  // A click on the capsule reaches the window beneath it.
  // (Clicked again until one arrives: the window manager may still be settling the
  // windows; a capsule that took clicks would never let one through.)
  warp(centre(60) + 30, my + mh - 16);
  EXPECT_TRUE(test::pump_until([&] {
    click();
    return clicks > 0;
  })) << "clicks " << clicks;

  overlay.emit_toast("Copied to clipboard.", 3200);
  EXPECT_TRUE(at("toast", centre(360), my + mh - 80 - 40)) << where("toast");
  shot("toast");

  std::expected<void, std::string> shown = std::unexpected(std::string("not run"));
  std::thread show([&] { shown = preview.show_preview_and_wait(preview_window::PreviewMode::ToastChip); });
  test::pump_until([&] { return app().get_window("preview") && app().get_window("preview")->is_visible(); });
  test::pump_until([] { return false; }, 100ms);
  show.join();
  EXPECT_TRUE(shown) << shown.error();
  EXPECT_TRUE(at("preview", centre(320), my + mh - 52 - 8)) << where("preview");
  shot("preview-chip");

  // None of the three took the focus: typing still reaches the entry.
  test::pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(work.window())));
  for (const char* label : {"overlay", "toast", "preview"}) EXPECT_FALSE(app().get_window(label)->is_focused()) << label;
  keys.down(XK_z);
  keys.up(XK_z);
  EXPECT_TRUE(test::pump_until([&] { return work.text() == "z"; })) << work.text();
  preview.hide_preview_window();
  EXPECT_TRUE(test::pump_until([&] { return !app().get_window("preview")->is_visible(); }));

  if (monitors.size() < 2) {
    std::printf("one monitor on this display: the moves between monitors were not exercised\n");
    return;
  }
  // The pointer moves to the left monitor: the idle capsule follows it there.
  const shell::Monitor left = monitors.front();
  warp(left.x + 200, left.y + 200);
  overlay.set_phase_idle();
  EXPECT_TRUE(at("overlay", left.x + (int(left.width) - 60) / 2, left.y + int(left.height) - 24)) << where("overlay");
  shot("capsule-left-monitor");
  // The right monitor goes away while the pointer is there: within about a second
  // the watcher puts the capsule on the monitor that is left.
  warp(mx + 220, my + 300);
  overlay.start_layout_watcher();
  overlay.set_phase_idle();
  EXPECT_TRUE(at("overlay", centre(60), my + mh - 24)) << where("overlay");
  ASSERT_EQ(std::system("xrandr --delmonitor voxkite-right >/dev/null 2>&1"), 0);
  EXPECT_TRUE(test::pump_until([&] { return app().available_monitors().size() == 1; }, 5s));
  EXPECT_TRUE(at("overlay", left.x + (int(left.width) - 60) / 2, left.y + int(left.height) - 24)) << where("overlay");
  shot("capsule-after-monitor-removed");
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(work.window())));
}

}  // namespace
