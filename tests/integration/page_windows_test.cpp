// The embedded page in the real web view, in the small windows' labels: the capsule
// follows "capsule:phase" and the toast shows "toast:show". With VOXKITE_SCREENSHOTS
// set to a folder, a screenshot of the screen is saved there after each step.
#include "shell/shell.hpp"
#include "src/program/app_context.hpp"
#include "src/program/commands.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_view_pump.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace voxkite;
using namespace std::chrono_literals;
using shell::Json;
using test::pump_until;
using test::script;
using test::shot;

namespace {


class PageWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dirs.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dirs / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (dirs / "state").c_str(), 1);
    auto context = build_app_context(embedded_page_resolver());
    context.identifier = "com.voxkite.pagetest";
    context.windows.clear();
    table = std::make_shared<commands::CommandTable>();
    table->add(commands::command_layer_commands());
    shell::Builder builder;
    builder.invoke_handler(commands::invoke_handler(table, commands::thread_per_call_executor("voxkite-command")));
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    application = std::move(*built);
    ASSERT_TRUE(application->start());
  }

  shell::Window* open(const std::string& label, double width, double height) {
    auto w = application->handle().create_window(
        {.label = label, .url = "index.html", .title = label, .width = width, .height = height, .decorations = false, .transparent = true});
    EXPECT_TRUE(w) << (w ? "" : w.error());
    if (!w) return nullptr;
    (*w)->show();
    EXPECT_TRUE(pump_until([&] { return script(*w, "return document.readyState === 'complete'") == "true"; }))
        << "the page did not load in " << label;
    return *w;
  }

  test::TempDir dirs;
  std::shared_ptr<commands::CommandTable> table;
  std::unique_ptr<shell::Application> application;
};

}  // namespace

TEST_F(PageWindows, TheCapsuleFollowsThePhasesTheCoreSends) {
  auto* w = open("overlay", 240, 60);
  ASSERT_NE(w, nullptr);
  auto phase = [&] { return script(w, "return document.querySelector('.capsule')?.dataset.phase ?? null"); };
  EXPECT_TRUE(pump_until([&] { return phase() == "\"idle\""; })) << phase();
  for (std::string p : {"recording", "processing", "idle"}) {
    // Sent again until it shows: the view starts listening only once it is drawn.
    EXPECT_TRUE(pump_until([&] {
      (void)application->handle().emit_to("overlay", "capsule:phase", Json{{"phase", p}});
      return phase() == "\"" + p + "\"";
    })) << p << " got " << phase();
    shot("capsule-" + p);
  }
}

TEST_F(PageWindows, TheToastShowsTheTextItIsSent) {
  auto* w = open("toast", 360, 80);
  ASSERT_NE(w, nullptr);
  // The toast view loads its own script and stylesheet on demand; give it time to listen.
  ASSERT_TRUE(pump_until([&] { return script(w, "return !!document.querySelector('link[href*=ToastWindow]')") == "true"; }));
  const std::string text = "Microphone access is off for VoxKite.";
  ASSERT_TRUE(pump_until([&] {
    (void)application->handle().emit_to("toast", "toast:show", Json{{"message", text}, {"duration_ms", 3200}});
    return script(w, "return document.body.innerText.includes(" + json::dump_compact(Json(text)) + ")") == "true";
  }));
  shot("toast");
}
