// display: private
// The capsule, toast and preview windows as the program builds them at start-up, with
// the real shell and page: built while the settings window is still hidden, they wait
// for their pages until it is on screen (or a while has passed), and all windows share
// the settings window's one web process. Each of them, used before that (the capsule
// shown for a recording or primed idle, a toast emitted, the error chip shown), still
// comes on screen at once and draws its view.
#include <gtest/gtest.h>

#include "shell/shell.hpp"
#include "src/dictation/overlay.hpp"
#include "src/dictation/preview_window.hpp"
#include "src/program/app_context.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_test_keys.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <unistd.h>

using namespace voxkite;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSmallWindows[] = {"overlay", "toast", "preview"};

// The web view's web processes among this process's children.
int web_processes() {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= all.size()) continue;
    const std::string comm = all.substr(open + 1, close - open - 1);
    const pid_t parent = static_cast<pid_t>(std::atol(all.c_str() + close + 4));
    if (parent == getpid() && comm.starts_with("WebKitWebProces")) ++n;
  }
  return n;
}

struct SmallWindowsAtStart : ::testing::Test {
  void SetUp() override {
    // Folders of its own for each start: the web view's stores stay with one context.
    const auto run = dirs / std::to_string(++starts);
    setenv("XDG_RUNTIME_DIR", dirs.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (run / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (run / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (run / "cache").c_str(), 1);
    // As the program declares it: the settings window, built hidden when the loop is ready.
    auto context = build_app_context(embedded_page_resolver());
    context.identifier = "com.voxkite.smallwindowstest";
    auto built = shell::Builder().build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    application = std::move(*built);
    ASSERT_TRUE(application->start());
    // Then, as the start-up does before the settings window is shown: the preview
    // window, the capsule and the toast.
    overlay = std::make_unique<overlay::Overlay>(app(), clock, [] { return std::uint64_t{1}; });
    preview = std::make_unique<preview_window::PreviewWindow>(
        app(), *overlay,
        preview_window::SessionHooks{[] {}, [] { return preview_window::PreviewMode::ErrorChip; }});
    preview->precreate_preview_window();
    ASSERT_TRUE(overlay->create_overlay_window());
    ASSERT_TRUE(overlay->create_toast_window());
  }

  void TearDown() override {
    preview.reset();
    overlay.reset();
    application.reset();
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
  }

  shell::App& app() { return application->handle(); }
  shell::Window& window(const char* label) { return *app().get_window(label); }

  bool page_address(const char* label) { return window(label).url().starts_with(std::string(shell::kPageOrigin) + "/"); }

  // The value of `body` (a function body) in the window's page, as JSON text; an
  // error text when it fails; none when no answer came in time.
  std::optional<std::string> ask(const char* label, const std::string& body, std::chrono::milliseconds limit = 20s) {
    auto answer = std::make_shared<std::optional<std::string>>();
    window(label).eval_with_result(body, [answer](std::expected<std::string, std::string> r) {
      *answer = r ? *r : "error: " + r.error();
    });
    test::pump_until([&] { return answer->has_value(); }, limit);
    return *answer;
  }
  // Waits until the first element matching `selector` stands in the window's page
  // (holding `text` when one is given).
  bool draws(const char* label, const std::string& selector, std::optional<std::string> text = std::nullopt) {
    const std::string body = "const e = document.querySelector(" + shell::Json(selector).dump() +
                             "); return e ? e.textContent : null;";
    return test::pump_until(
        [&] {
          auto a = ask(label, body, 2s);
          last_answer = a.value_or("<no answer>");
          if (!a || *a == "null" || a->starts_with("error: ")) return false;
          return !text || *a == shell::Json(*text).dump();
        },
        30s);
  }

  test::TempDir dirs;
  int starts = 0;
  std::string last_answer;  // of the page, for a failure's message
  ManualClock clock;
  std::unique_ptr<shell::Application> application;
  std::unique_ptr<overlay::Overlay> overlay;
  std::unique_ptr<preview_window::PreviewWindow> preview;
};

TEST_F(SmallWindowsAtStart, TheyLoadTheirPagesOnceTheSettingsWindowIsOnScreenInItsWebProcess) {
  // The settings window's page is on its way; the small windows' pages wait.
  EXPECT_TRUE(page_address("main"));
  for (const char* label : kSmallWindows) EXPECT_FALSE(page_address(label)) << label;

  ASSERT_TRUE(window("main").show());
  for (const char* label : kSmallWindows) {
    EXPECT_TRUE(test::pump_until([&] { return page_address(label); }, 20s)) << label;
    EXPECT_EQ(ask(label, "return window.__VOXKITE__.label;"), shell::Json(label).dump()) << label;
    // Loaded, not shown: they come on screen only when used.
    EXPECT_FALSE(window(label).is_visible()) << label;
  }
  EXPECT_EQ(web_processes(), 1);
}

TEST_F(SmallWindowsAtStart, WithNothingOnScreenTheyLoadTheirPagesAfterAWhile) {
  for (const char* label : kSmallWindows)
    EXPECT_TRUE(test::pump_until([&] { return page_address(label); }, 30s)) << label;
  EXPECT_FALSE(window("main").is_visible());
  EXPECT_EQ(web_processes(), 1);
}

// Each small window used before the settings window is on screen (so before its page
// would have been loaded otherwise): it is shown at once and its page draws what it
// was sent, also what was sent while it was still loading.
TEST_F(SmallWindowsAtStart, UsedBeforeTheSettingsWindowIsShownEachComesUpWithItsView) {
  struct Case {
    const char* what;
    const char* label;
    std::function<void(SmallWindowsAtStart&)> use;
    const char* selector;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"capsule primed idle", "overlay", [](SmallWindowsAtStart& t) { t.overlay->set_phase_idle(); }, ".capsule[data-phase=idle]",
       std::nullopt},
      {"capsule for a recording", "overlay", [](SmallWindowsAtStart& t) { ASSERT_TRUE(t.overlay->show_overlay(1)); },
       ".capsule[data-phase=recording]", std::nullopt},
      {"toast", "toast", [](SmallWindowsAtStart& t) { t.overlay->emit_toast("Copied to clipboard.", 60000); }, ".toast-pill",
       "Copied to clipboard."},
      {"error chip", "preview",
       [](SmallWindowsAtStart& t) {
         // As an error does: its state goes to the page, then the chip is shown (the
         // call waits for the main thread, which this test's loop is).
         (void)t.app().emit_to("preview", "preview:state",
                               shell::Json{{"state", "error"}, {"error", "The service is down."},
                                           {"error_actions", "retry_cancel"}});
         std::expected<void, std::string> shown = std::unexpected(std::string("no answer"));
         std::thread show([&] { shown = t.preview->show_preview_and_wait(preview_window::PreviewMode::ErrorChip); });
         // The reply is sent once the show has run on the main thread.
         test::pump_until([&] { return t.window("preview").is_visible(); }, 10s);
         show.join();
         EXPECT_TRUE(shown) << shown.error();
       },
       ".preview-error", "The service is down."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_FALSE(page_address(c.label));
    c.use(*this);
    EXPECT_TRUE(test::pump_until([&] { return window(c.label).is_visible(); }, 10s));
    EXPECT_TRUE(draws(c.label, c.selector, c.text)) << last_answer << " at " << window(c.label).url();
    EXPECT_FALSE(window("main").is_visible());
  }
}

}  // namespace
