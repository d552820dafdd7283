// display: private --monitors 2
// The capsule, toast and preview windows with the real shell and page under openbox on
// two monitors (1280x800 at x=0, 1024x768 at x=1280; scripts/private-display): each
// appears at the bottom centre of the monitor under the pointer, which XTest moves from
// one monitor to the other; none takes the focus from the focused window; a click on the
// capsule reaches the window beneath; the preview chip keeps to the monitor it was last
// placed on; and a monitor that goes away makes the windows move to the one left. With
// VOXKITE_SCREENSHOTS set to a folder, the screen is saved there after each step.
#include <gtest/gtest.h>

#include "shell/shell.hpp"
#include "src/program/app_context.hpp"
#include "src/dictation/overlay.hpp"
#include "src/dictation/preview_window.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_test_keys.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <X11/keysym.h>

using namespace voxkite;
using namespace std::chrono_literals;

namespace {

// The scale GTK runs at here (the scaled case runs this test in a process of its own).
int scale() {
  const char* v = std::getenv("GDK_SCALE");
  return v && std::string(v) == "2" ? 2 : 1;
}

struct Spot {
  int x, y;
};

// The capsule, toast and preview windows, built as the program builds them at start-up.
struct Windows {
  explicit Windows(shell::App& app)
      : overlay(app, clock, [] { return std::uint64_t{1}; }),
        preview(app, overlay, {[] {}, [] { return preview_window::PreviewMode::ToastChip; }}) {}
  bool create() {
    if (!overlay.create_overlay_window() || !overlay.create_toast_window()) return false;
    preview.precreate_preview_window();
    return true;
  }
  ManualClock clock;
  overlay::Overlay overlay;
  preview_window::PreviewWindow preview;
};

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

  void TearDown() override {
    // Send the windows' destruction to the server now: the scaled case shares the
    // display while this process waits for it without running its loop.
    application.reset();
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
  }

  shell::App& app() { return application->handle(); }

  // Moves the pointer as a mouse would (XTest motion) and waits until GTK sees it there.
  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(keys.display(), -1, x, y, CurrentTime);
    XSync(keys.display(), False);
    EXPECT_TRUE(test::pump_until([&] {
      auto p = app().cursor_position();
      return p && p->x == x && p->y == y;
    })) << "pointer not at " << x << "," << y;
  }
  // The two monitors scripts/private-display sets up, as the shell reports them.
  void expect_two_monitors() {
    auto list = app().available_monitors();
    ASSERT_EQ(list.size(), 2u) << "GTK does not see the display's two monitors";
    struct Want {
      int x, y, w, h;
    };
    const Want want[] = {{0, 0, 1280, 800}, {1280, 0, 1024, 768}};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(list[i].x, want[i].x) << i;
      EXPECT_EQ(list[i].y, want[i].y) << i;
      EXPECT_EQ(list[i].width, std::uint32_t(want[i].w)) << i;
      EXPECT_EQ(list[i].height, std::uint32_t(want[i].h)) << i;
      EXPECT_EQ(list[i].scale_factor, scale()) << i;
    }
  }
  void click() {
    XTestFakeButtonEvent(keys.display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(keys.display(), 1, False, CurrentTime);
    XSync(keys.display(), False);
  }
  bool at(const char* label, Spot s) { return at(label, s.x, s.y); }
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
    std::string file = std::string(folder) + "/" + (scale() == 1 ? "" : "scale" + std::to_string(scale()) + "-") + name;
    std::string cmd = "import -window root '" + file + ".png'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Waits until the first element of the window's page that matches `selector` holds
  // `text` (what a screenshot then shows). Each look is awaited to its answer (bounded
  // by 30 s): on a loaded machine one answer can take longer than a look is worth
  // waiting for, and a look abandoned each time would never see the text.
  bool shows(const char* label, const std::string& selector, const std::string& text,
             std::chrono::milliseconds limit = 10s) {
    const std::string script =
        "const e = document.querySelector(" + shell::Json(selector).dump() + "); return e ? e.textContent : null;";
    const std::string want = shell::Json(text).dump();
    return test::pump_until(
        [&] {
          // (Shared: an answer that comes after the wait still has somewhere to go.)
          auto answer = std::make_shared<std::optional<std::string>>();
          app().get_window(label)->eval_with_result(script, [answer](std::expected<std::string, std::string> r) {
            *answer = r ? *r : "error: " + r.error();
          });
          test::pump_until([&] { return answer->has_value(); }, 30s);
          return answer->value_or("") == want;
        },
        limit);
  }
  // Shows the preview as the toast chip (the call waits for the main thread, which the
  // test's loop is).
  void show_chip(preview_window::PreviewWindow& preview) {
    std::expected<void, std::string> shown = std::unexpected(std::string("not run"));
    std::thread show([&] { shown = preview.show_preview_and_wait(preview_window::PreviewMode::ToastChip); });
    test::pump_until([&] { return app().get_window("preview") && app().get_window("preview")->is_visible(); });
    test::pump_until([] { return false; }, 100ms);
    show.join();
    EXPECT_TRUE(shown) << shown.error();
  }
  void hide_chip(preview_window::PreviewWindow& preview) {
    preview.hide_preview_window();
    EXPECT_TRUE(test::pump_until([&] { return !app().get_window("preview")->is_visible(); }));
  }

  test::TempDir dirs;
  test::XTestKeys keys;
  std::unique_ptr<shell::Application> application;
};

TEST_F(DictationWindows, PlacedOnThePointersMonitorNeverFocusedAndClickThrough) {
  ASSERT_NO_FATAL_FAILURE(expect_two_monitors());
  // The monitor the pointer is taken to: the right one (x=1280).
  const shell::Monitor m = app().available_monitors().back();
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
  ASSERT_TRUE(work.wait_focused()) << work.focus_report();
  ASSERT_TRUE(test::pump_until([&] {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(work.window()), &x, &y);
    return x == mx && y == my + mh - 268;
  }));

  Windows windows(app());
  ASSERT_TRUE(windows.create());
  auto& overlay = windows.overlay;
  auto& preview = windows.preview;

  move_pointer(mx + 220, my + 300);
  ASSERT_TRUE(overlay.show_overlay(1));
  EXPECT_TRUE(at("overlay", centre(60), my + mh - 16 - 8)) << where("overlay");
  shot("capsule");

  // A click on the capsule reaches the window beneath it.
  // (Clicked again until one arrives: the window manager may still be settling the
  // windows; a capsule that took clicks would never let one through.)
  move_pointer(centre(60) + 30, my + mh - 16);
  EXPECT_TRUE(test::pump_until([&] {
    click();
    return clicks > 0;
  })) << "clicks " << clicks;

  overlay.emit_toast("Copied to clipboard.", 3200);
  EXPECT_TRUE(at("toast", centre(360), my + mh - 80 - 40)) << where("toast");
  shot("toast");

  show_chip(preview);
  EXPECT_TRUE(at("preview", centre(320), my + mh - 52 - 8)) << where("preview");
  shot("preview-chip");

  // None of the three took the focus: typing still reaches the entry.
  test::pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(work.window())));
  for (const char* label : {"overlay", "toast", "preview"}) EXPECT_FALSE(app().get_window(label)->is_focused()) << label;
  keys.down(XK_z);
  keys.up(XK_z);
  EXPECT_TRUE(test::pump_until([&] { return work.text() == "z"; })) << work.text();
  hide_chip(preview);
}

// Where each window goes, in physical pixels, with the pointer on a monitor, at the
// scales 1 and 2 (index scale - 1).
struct Placement {
  const char* name;
  const char* toast_text;
  int pointer_x, pointer_y;
  Spot capsule[2];  // 60x16 logical, 8 above the bottom
  Spot toast[2];    // 360x80, 40 above the bottom
  Spot chip[2];     // 320x52, 8 above the bottom
};
// clang-format off
constexpr Placement kLeft{"left", "Copied to clipboard — click a text field and paste.", 200, 200,
                          {{610, 776}, {580, 752}}, {{460, 680}, {280, 560}}, {{480, 740}, {320, 680}}};
constexpr Placement kRight{"right", "Copied to clipboard — original window was closed.", 1980, 100,
                           {{1762, 744}, {1732, 720}}, {{1612, 648}, {1432, 528}}, {{1632, 708}, {1472, 648}}};
// The left monitor's bottom-right corner, beside the right monitor (even, so that the
// pointer's position is whole in logical pixels at scale 2 too).
constexpr Placement kCorner{"left-again", "Copied to clipboard.", 1278, 798,
                            {{610, 776}, {580, 752}}, {{460, 680}, {280, 560}}, {{480, 740}, {320, 680}}};
// clang-format on

TEST_F(DictationWindows, FollowThePointerFromMonitorToMonitor) {
  ASSERT_NO_FATAL_FAILURE(expect_two_monitors());
  Windows windows(app());
  ASSERT_TRUE(windows.create());
  auto& overlay = windows.overlay;
  auto& preview = windows.preview;
  // A page only hears the events sent once it listens (the program's toast page then
  // asks for a missed notice, which this shell does not offer): send the first notice
  // and the chip's state until each page shows them. A window's page is first loaded
  // here, which on a loaded machine takes tens of seconds (the limits only bound a
  // failure).
  ASSERT_TRUE(test::pump_until(
      [&] {
        overlay.emit_toast("Copied to clipboard.", 60000);
        return shows("toast", ".toast-pill", "Copied to clipboard.", 1s);
      },
      90s));
  show_chip(preview);
  const std::string notice = "Hold a little longer, then try again.";
  ASSERT_TRUE(test::pump_until(
      [&] {
        (void)app().emit_to("preview", "preview:state",
                            shell::Json{{"state", "error"}, {"error", notice}, {"error_actions", "auto"}});
        return shows("preview", ".preview-notice", notice, 1s);
      },
      90s));
  hide_chip(preview);

  const int k = scale() - 1;
  for (const Placement& c : {kLeft, kRight, kCorner}) {
    SCOPED_TRACE(c.name);
    move_pointer(c.pointer_x, c.pointer_y);
    overlay.set_phase_idle();
    EXPECT_TRUE(at("overlay", c.capsule[k])) << where("overlay");
    overlay.emit_toast(c.toast_text, 60000);
    EXPECT_TRUE(at("toast", c.toast[k])) << where("toast");
    EXPECT_TRUE(shows("toast", ".toast-pill", c.toast_text));
    shot(std::string(c.name) + "-capsule-toast");
    show_chip(preview);
    EXPECT_TRUE(at("preview", c.chip[k])) << where("preview");
    EXPECT_TRUE(shows("preview", ".preview-notice", notice));
    shot(std::string(c.name) + "-chip");
    hide_chip(preview);
  }

  // The chip keeps to the monitor the capsule was last placed on while the toast
  // follows the pointer: pointer on the right, capsule and chip stay on the left.
  // (The idle capsule itself follows the pointer for half a second after its phase
  // changed: that time is let pass first.)
  test::pump_until([] { return false; }, 2s);
  move_pointer(kRight.pointer_x, kRight.pointer_y);
  overlay.emit_toast("Copied to clipboard.", 60000);
  EXPECT_TRUE(at("toast", kRight.toast[k])) << where("toast");
  show_chip(preview);
  EXPECT_TRUE(at("preview", kLeft.chip[k])) << where("preview");
  EXPECT_TRUE(at("overlay", kLeft.capsule[k])) << where("overlay");
  shot("chip-on-remembered-monitor");
  hide_chip(preview);

  // The right monitor goes away while the capsule, the toast and the chip are on it:
  // within about a second the watcher puts all three on the monitor that is left.
  overlay.set_phase_idle();
  EXPECT_TRUE(at("overlay", kRight.capsule[k])) << where("overlay");
  show_chip(preview);
  EXPECT_TRUE(at("preview", kRight.chip[k])) << where("preview");
  overlay.emit_toast("Copied to clipboard.", 60000);
  EXPECT_TRUE(at("toast", kRight.toast[k])) << where("toast");
  overlay.start_layout_watcher();
  test::pump_until([] { return false; }, 300ms);
  ASSERT_EQ(std::system("xrandr --output DUMMY1 --off"), 0);
  EXPECT_TRUE(test::pump_until([&] { return app().available_monitors().size() == 1; }, 5s));
  EXPECT_TRUE(at("overlay", kLeft.capsule[k])) << where("overlay");
  EXPECT_TRUE(at("toast", kLeft.toast[k])) << where("toast");
  EXPECT_TRUE(at("preview", kLeft.chip[k])) << where("preview");
  shot("after-right-monitor-removed");
  hide_chip(preview);
  EXPECT_EQ(std::system("xrandr --output DUMMY1 --mode 1024x768 --pos 1280x0"), 0);
}

// The same moves at GDK scale 2, where the shell reports physical pixels and moves
// windows in logical ones: in a process of its own, since GTK reads the scale once.
// (It runs after the moves above, whose layout watcher must have ended with them.)
TEST(DictationWindowsScaled, FollowThePointerAtScaleTwo) {
  if (std::getenv("GDK_SCALE")) GTEST_SKIP() << "this process runs at a scale of its own";
  std::string cmd = "GDK_SCALE=2 '" + std::filesystem::read_symlink("/proc/self/exe").string() +
                    "' --gtest_filter=DictationWindows.FollowThePointerFromMonitorToMonitor";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
