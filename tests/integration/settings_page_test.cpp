// link: PkgConfig::X11LIBS
// display: private
// The settings window's page in the real web view, on an X server of its own: the
// frame draws its layout for a signed-in session, the configuration page shows the
// settings the core answers, and the push-to-talk recorder receives the right Alt
// key from the X server as "AltRight" (a layout with AltGr could report it as
// another key, and the default push-to-talk key must be recordable); the pointer
// resting on the disabled delete button of the last mode shows why. With
// VOXKITE_SCREENSHOTS set to a folder, screenshots of each step are saved there.
#include "shell/shell.hpp"
#include "src/program/app_context.hpp"
#include "src/program/commands.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_view_pump.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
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
        answering("get_profiles", {{"profiles", Json::array({Json{{"id", "p1"},
                                                                   {"name", "Default"},
                                                                   {"kind", "custom"},
                                                                   {"language", "auto"},
                                                                   {"output_mode", "same_language"},
                                                                   {"prompt_template", ""},
                                                                   {"tone", "professional"}}})},
                                   {"active_profile_id", "p1"}}),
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

// The top-left corner on the screen of the viewable window of this title (a window
// manager's frame may hold it).
std::optional<std::pair<int, int>> window_origin(Display* d, Window under, const char* title, int depth = 0) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::optional<std::pair<int, int>> found;
  if (depth > 3 || !XQueryTree(d, under, &root, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    char* name = nullptr;
    const bool named = XFetchName(d, children[i], &name) && name && std::string(name) == title;
    if (name) XFree(name);
    if (named) {
      Window child = 0;
      int x = 0, y = 0;
      XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
      found = std::pair{x, y};
    } else {
      found = window_origin(d, children[i], title, depth + 1);
    }
  }
  if (children) XFree(children);
  return found;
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

// WebKit gives a disabled button no pointer events: the pointer, moved by the X
// server onto the last mode's Delete button, must still bring up its tooltip.
TEST_F(SettingsPage, TheDisabledDeleteButtonOfTheLastModeShowsWhyWhenThePointerRestsOnIt) {
  auto w = application->handle().create_window(
      {.label = "main", .url = "index.html", .title = "VoxKite", .width = 880, .height = 640, .decorations = false});
  ASSERT_TRUE(w) << w.error();
  (*w)->show();
  (*w)->set_focus();
  const std::string find_delete =
      "const b = [...document.querySelectorAll('.modes-editor button')].find((e) => e.textContent.trim() === 'Delete');";
  ASSERT_TRUE(pump_until([&] { return script(*w, find_delete + "return !!b && b.disabled") == "true"; }))
      << "the modes page did not show the last mode";
  // Scrolled into the window, then where its middle is in the page.
  ASSERT_EQ(script(*w, find_delete + "b.scrollIntoView({block: 'center'}); return true"), "true");
  pump_until([] { return false; }, 200ms);
  const std::string where = script(*w, find_delete +
                                           "const r = b.getBoundingClientRect();"
                                           "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]");
  auto point = json::parse_value(where);
  ASSERT_TRUE(point && point->is_array() && point->size() == 2) << where;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // The window on the screen, as the X server has it.
  std::optional<std::pair<int, int>> origin;
  pump_until([&] { return (origin = window_origin(d, DefaultRootWindow(d), "VoxKite")).has_value(); }, 10s);
  ASSERT_TRUE(origin) << "no window named VoxKite";
  const int x = origin->first + (*point)[0].get<int>(), y = origin->second + (*point)[1].get<int>();
  // From beside the button onto it, as a hand moves the mouse.
  XTestFakeMotionEvent(d, -1, x - 150, y - 40, 0);
  XFlush(d);
  pump_until([] { return false; }, 100ms);
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XFlush(d);
  const std::string tip = "return document.querySelector('.hover-tooltip.is-placed')?.textContent ?? null";
  EXPECT_TRUE(pump_until([&] { return script(*w, tip) == "\"Cannot delete the last profile.\""; }, 10s))
      << script(*w, tip) << " at " << x << "," << y;
  if (std::getenv("VOXKITE_SCREENSHOTS")) pump_until([] { return false; }, 1s);  // painted before the picture
  shot("webview-modes-delete-tooltip");
  XTestFakeMotionEvent(d, -1, 0, 0, 0);
  XCloseDisplay(d);
}

// On GNOME before 48 the configuration page shows the exact toggle command and the
// sentence about push-to-talk, and adds the desktop's shortcut only on the click.
TEST_F(SettingsPage, OnGnomeThePageOffersTheToggleCommandAsADesktopShortcutOnlyOnClick) {
  const std::string command = "'/opt/Vox Kite/VoxKite' --toggle-dictation";
  auto added = std::make_shared<std::atomic<int>>(0);
  table->add({answering("desktop_toggle_shortcut", {{"offered", true}, {"command", command}, {"added", false}}),
              commands::define("add_desktop_toggle_shortcut", commands::with(), [added, command]() -> Outcome {
                ++*added;
                return Json{{"offered", true}, {"command", command}, {"added", true}};
              })});
  auto w = application->handle().create_window(
      {.label = "main", .url = "index.html", .title = "VoxKite", .width = 880, .height = 640, .decorations = false});
  ASSERT_TRUE(w) << w.error();
  (*w)->show();
  ASSERT_TRUE(pump_until([&] { return script(*w, "return !!document.querySelector('.app-nav-chip')") == "true"; }));
  ASSERT_EQ(script(*w, "document.querySelector('.app-nav-item[aria-label=Configuration]').click(); return true"), "true");
  const std::string offer = "return document.querySelector('.desktop-shortcut-offer')?.textContent ?? null";
  ASSERT_TRUE(pump_until([&] { return script(*w, offer) != "null"; })) << "no offer on the page";
  EXPECT_EQ(script(*w, "return document.querySelector('.desktop-shortcut-command').textContent"),
            "\"'/opt/Vox Kite/VoxKite' --toggle-dictation\"");
  EXPECT_NE(script(*w, offer).find("Push to Talk is not available from such a shortcut"), std::string::npos)
      << script(*w, offer);
  shot("webview-configuration-gnome-offer");
  EXPECT_EQ(added->load(), 0) << "added without the user's click";
  ASSERT_EQ(script(*w,
                   "[...document.querySelectorAll('.desktop-shortcut-offer button')]"
                   ".find((b) => b.textContent.includes('Add to GNOME shortcuts')).click(); return true"),
            "true");
  EXPECT_TRUE(pump_until([&] { return script(*w, "return !!document.querySelector('.desktop-shortcut-added')") == "true"; }));
  EXPECT_EQ(added->load(), 1);
}

// Where the desktop's own shortcuts carry the keys (the portal), the recorder says in
// plain words that right Alt alone cannot be bound, and says nothing of F8; a shortcut
// the desktop gave another key shows that key.
TEST_F(SettingsPage, TheRecorderSaysWhenTheDesktopCannotBindAModifierAlone) {
  const Json portal = {{"facility", "push_to_talk"}, {"road", "desktop portal shortcuts"}, {"state", "limited"},
                       {"note", ""}, {"remedy", ""}};
  table->add({answering("session_facility_report", {{"session", "Wayland (KDE/KWin) with XWayland"},
                                                    {"wayland", true},
                                                    {"xwayland", true},
                                                    {"facilities", Json::array({portal})}}),
              answering("desktop_shortcut_triggers",
                        {{"toggle", {{"asked", "CTRL+SHIFT+space"}, {"assigned", "Meta+Space"}}},
                         {"ptt", {{"asked", "F8"}, {"assigned", "F8"}}},
                         {"polish", {{"asked", "CTRL+SHIFT+e"}, {"assigned", "Ctrl+Shift+E"}}}})});
  auto w = application->handle().create_window(
      {.label = "main", .url = "index.html", .title = "VoxKite", .width = 880, .height = 640, .decorations = false});
  ASSERT_TRUE(w) << w.error();
  (*w)->show();
  (*w)->set_focus();
  ASSERT_TRUE(pump_until([&] { return script(*w, "return !!document.querySelector('.app-nav-chip')") == "true"; }));
  ASSERT_EQ(script(*w, "document.querySelector('.app-nav-item[aria-label=Configuration]').click(); return true"), "true");
  const std::string row =
      "[...document.querySelectorAll('.settings-row')].find((r) => r.textContent.startsWith('Push to Talk'))";
  const std::string note = "return " + row + "?.querySelector('.shortcut-recorder-note')?.textContent ?? null";
  ASSERT_TRUE(pump_until([&] { return script(*w, "return " + row + "?.querySelector('.shortcut-keycaps')?.textContent") == "\"F8\""; }));
  EXPECT_EQ(script(*w, note), "null");
  // The key the desktop gave instead of the one asked for is said beside its row.
  const std::string toggle_note =
      "return [...document.querySelectorAll('.settings-row')].find((r) => r.textContent.startsWith('Toggle recording'))"
      "?.querySelector('.shortcut-recorder-note')?.textContent ?? null";
  EXPECT_TRUE(pump_until([&] { return script(*w, toggle_note) == "\"The desktop runs this shortcut with Meta+Space instead.\""; }))
      << script(*w, toggle_note);
  ASSERT_EQ(script(*w, row + ".querySelector('.shortcut-recorder-target').click(); return true"), "true");
  ASSERT_TRUE(pump_until([&] { return script(*w, "return !!document.querySelector('.is-listening')") == "true"; }));
  ASSERT_TRUE(press_key(XK_Alt_R));
  EXPECT_TRUE(pump_until([&] { return script(*w, note).find("cannot use a modifier key alone") != std::string::npos; }, 10s))
      << script(*w, note);
  shot("webview-configuration-portal-right-alt");
}
