// link: PkgConfig::X11LIBS
// display: private
// The settings window's page in the real web view, on an X server of its own: the
// frame draws its layout for a signed-in session, the configuration page shows the
// settings the core answers, and the push-to-talk recorder receives the right Alt
// key from the X server as "AltRight" (a layout with AltGr could report it as
// another key, and the default push-to-talk key must be recordable). With
// VOXKITE_SCREENSHOTS set to a folder, screenshots of each step are saved there.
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

// Last: X11's macros (None, True, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace voxkite;
using namespace std::chrono_literals;
using commands::Command;
using commands::Outcome;
using shell::Json;
using test::pump_until;
using test::script;
using test::shot;

namespace {


// Fixed answers for the commands the settings window calls while it draws.
Command answering(std::string name, Json value) {
  return commands::define(std::move(name), commands::with(), [value]() -> Outcome { return value; });
}

class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dirs.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dirs / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (dirs / "state").c_str(), 1);
    auto context = build_app_context(embedded_page_resolver());
    context.identifier = "com.voxkite.settingspagetest";
    context.windows.clear();
    table = std::make_shared<commands::CommandTable>();
    table->add(commands::command_layer_commands());
    const Json session = {{"logged_in", true}, {"email", "ada.lovelace@example.com"}, {"user_id", "u-1"}, {"cloud_mode", true}};
    table->add({
        answering("auth_try_restore", session),
        answering("auth_get_session", session),
        answering("get_input_device_label", "System default"),
        answering("list_audio_input_devices", Json::array()),
        answering("get_profiles", {{"profiles", Json::array()}, {"active_profile_id", ""}}),
        answering("history_list", Json::array()),
        answering("get_settings", {{"language", "auto"},
                                   {"tone", "professional"},
                                   {"hotkey", "CmdOrCtrl+Shift+Space"},
                                   {"recording_mode", "both"},
                                   {"push_to_talk_hotkey", "F8"},
                                   {"cancel_hotkey", "Escape"},
                                   {"polish_hotkey", "CmdOrCtrl+Shift+E"},
                                   {"copy_instead_of_paste", false},
                                   {"noise_removal", false},
                                   {"dictation_sounds", true},
                                   {"input_device", ""}}),
    });
    shell::Builder builder;
    builder.invoke_handler(commands::invoke_handler(table, commands::thread_per_call_executor("voxkite-command")));
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    application = std::move(*built);
    ASSERT_TRUE(application->start());
  }

  test::TempDir dirs;
  std::shared_ptr<commands::CommandTable> table;
  std::unique_ptr<shell::Application> application;
};

// Presses and releases one key through XTest, as a keyboard would.
bool press_key(KeySym keysym) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const KeyCode code = XKeysymToKeycode(d, keysym);
  const bool sent = code != 0 && XTestFakeKeyEvent(d, code, 1, 0) && XTestFakeKeyEvent(d, code, 0, 0);
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

}  // namespace

TEST_F(SettingsPage, TheLayoutAndTheConfigurationPageDrawAndTheRightAltKeyIsRecorded) {
  auto w = application->handle().create_window(
      {.label = "main", .url = "index.html", .title = "VoxKite", .width = 880, .height = 640, .decorations = false});
  ASSERT_TRUE(w) << w.error();
  (*w)->show();
  (*w)->set_focus();
  ASSERT_TRUE(pump_until([&] { return script(*w, "return !!document.querySelector('.app-nav-chip')") == "true"; }))
      << "the layout did not draw";
  EXPECT_EQ(script(*w, "return document.querySelector('.app-nav-chip-name').textContent"), "\"Ada Lovelace\"");
  shot("webview-settings-layout");

  ASSERT_EQ(script(*w, "document.querySelector('.app-nav-item[aria-label=Configuration]').click(); return true"), "true");
  const std::string ptt_caps =
      "return [...document.querySelectorAll('.settings-row')].find((r) => r.textContent.startsWith('Push to Talk'))"
      "?.querySelector('.shortcut-keycaps')?.textContent ?? null";
  ASSERT_TRUE(pump_until([&] { return script(*w, ptt_caps) == "\"F8\""; })) << script(*w, ptt_caps);
  shot("webview-configuration");

  ASSERT_EQ(script(*w,
                   "[...document.querySelectorAll('.settings-row')].find((r) => r.textContent.startsWith('Push to Talk'))"
                   ".querySelector('.shortcut-recorder-target').click(); return true"),
            "true");
  ASSERT_TRUE(pump_until([&] { return script(*w, "return !!document.querySelector('.is-listening')") == "true"; }));
  ASSERT_TRUE(press_key(XK_Alt_R));
  EXPECT_TRUE(pump_until([&] { return script(*w, ptt_caps) == "\"Right Alt\""; }, 10s)) << script(*w, ptt_caps);
  shot("webview-configuration-altright");
}
