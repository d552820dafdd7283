/*
 * Runs the tray, the settings window, the second-instance hand-over, the monitor layout slot and
 * the program's configuration against FakeApp instead of a real desktop. FakeApp writes window
 * calls, emits and dialogs to one journal, so a test can check their order as well as their
 * presence. Its flags steer the main-thread hand-off: queue_work holds work back until drain(),
 * and fail_dispatch refuses it. Objects made by create_tray are read back from the app's state by
 * type. Failures that the program only reports are read from LogCapture.
 */
#include "build_config.hpp"
#include "src/program/app_context.hpp"
#include "src/program/tray_and_windows.hpp"
#include "tests/support/fake_shell.hpp"
#include "base/fs.hpp"
#include "tests/support/log_capture.hpp"


#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace voxkite;
using voxkite::test::FakeApp;
using voxkite::test::LogCapture;

TEST(Tray, MenuActions) {
  LogCapture log;
  FakeApp app;
  app.context_.package.version = "0.1.23";
  auto& main = app.add_window("main");
  int toggles = 0, checks = 0;
  TrayActions s;
  // The tray gets its two program actions as callbacks, so counting the calls is enough to see
  // which menu id reached which one.
  s.toggle_recording = [&](shell::App&) { ++toggles; };
  s.check_for_updates = [&](shell::App&) { ++checks; };
  ASSERT_TRUE(create_tray(app, s));
  (void)main.hide();
  // Calls the handler that create_tray installed, as the shell would on a click.
  auto click = [&](const std::string& id) { app.tray->on_menu_event(app, id); };
  click("settings");
  EXPECT_TRUE(main.is_visible());
  click("toggle_recording");
  click("check_updates");
  click("Quit");  // ids compare exactly
  click("");
  // Still one each: the unknown id and the empty one ran no action.
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(checks, 1);
  click("about");
  EXPECT_EQ(app.journal.back(), "dialog About VoxKite | Version 0.1.23\n" + host_of(build::kSiteUrl));
  try {
    // The fake's exit throws in place of ending the process, which lets the test read the exit
    // code.
    click("quit");
    FAIL() << "quit must end the process";
  } catch (const FakeApp::ExitCalled& e) {
    EXPECT_EQ(e.code, 0);
  }
}

// Whether a tray host shows the menu is not known until the shell says; each word of
// it is kept for the settings page's report and tells the page to read that again.
TEST(Tray, TheTrayHostsComingAndGoingIsKeptAndTellsThePage) {
  FakeApp app;
  app.add_window("main");
  ASSERT_TRUE(create_tray(app, TrayActions{}));
  // Held by reference, so each later change made by the handler is visible through it.
  const auto& host = app.state<TrayHost>();
  // No value means the shell has not spoken yet, which is kept apart from a known false.
  EXPECT_EQ(host.known(), std::nullopt);
  ASSERT_TRUE(app.tray->on_host_changed);
  // The host goes missing, comes and goes again, so a later report must replace an earlier one in
  // both directions.
  for (bool present : {false, true, false}) {
    // Cleared in each round, so the count below is one emit per report and not a running total.
    app.journal.clear();
    app.tray->on_host_changed(app, present);
    EXPECT_EQ(host.known(), std::optional<bool>(present));
    EXPECT_EQ(std::count(app.journal.begin(), app.journal.end(), "emit desktop:changed null"), 1) << present;
  }
}

TEST(Tray, RecordLabelChangesArePostedInOrderAndNeverBlockTheCaller) {
  LogCapture log;
  FakeApp app;
  app.add_window("main");
  ASSERT_TRUE(create_tray(app, TrayActions{}));
  // create_tray stores the item in the app's state, where set_tray_recording_label finds it too.
  auto& item = *app.state<TrayRecordItem>().item;
  // On the main thread the change is made at once.
  set_tray_recording_label(app, true);
  EXPECT_EQ(item.text(), "Stop Recording");
  // From another thread it is queued; the caller returns before the main thread runs it.
  app.queue_work = true;
  std::thread([&] {
    // Three changes in a row: the label after the drain must be that of the last one.
    set_tray_recording_label(app, false);
    set_tray_recording_label(app, true);
    set_tray_recording_label(app, false);
  }).join();
  // The thread has ended while the label is still the old one, so the calls returned without
  // waiting for the main thread.
  EXPECT_EQ(item.text(), "Stop Recording");
  app.drain();
  EXPECT_EQ(item.text(), "Start Recording");
  // When the hand-off is refused the label keeps its text and the failure is only logged; the
  // caller gets no error.
  app.fail_dispatch = true;
  set_tray_recording_label(app, true);
  EXPECT_EQ(item.text(), "Start Recording");
  EXPECT_EQ(log.err(), std::vector<std::string>{"[zerin] failed to update tray record label: event loop gone"});
}

TEST(SettingsWindow, CloseRequestOfMainHidesItAndOtherWindowsCloseNormally) {
  FakeApp app;
  auto& main = app.add_window("main");
  (void)main.show();
  // "main2" is there to show that the label is compared in full and not by its beginning.
  for (std::string label : {"main", "overlay", "toast", "preview", "update-dialog", "main2"}) {
    // The main window exists already and is used again, so its visibility can be checked after the
    // loop.
    auto& w = label == "main" ? main : app.add_window(label);
    shell::WindowEvent close(shell::WindowEventKind::CloseRequested);
    on_main_window_event(w, close);
    EXPECT_EQ(close.close_prevented(), label == "main") << label;
    // Only close requests are held back; a focus event passes through for every window, main
    // included.
    shell::WindowEvent focus(shell::WindowEventKind::Focused);
    on_main_window_event(w, focus);
    EXPECT_FALSE(focus.close_prevented());
  }
  // Hidden by the first round. The later rounds close other windows and do not bring it back.
  EXPECT_FALSE(main.is_visible());
  // A failed hide keeps the close cancelled.
  main.fail_hide = true;
  shell::WindowEvent again(shell::WindowEventKind::CloseRequested);
  on_main_window_event(main, again);
  EXPECT_TRUE(again.close_prevented());
}

TEST(SettingsWindow, ShowRestoresShowsFocusesThenLaysOut) {
  LogCapture log;
  FakeApp app;
  auto& main = app.add_window("main");
  (void)main.minimize();
  // Drops the entries made while setting up, so the list below holds only what show_settings did.
  app.journal.clear();
  show_settings(app);
  // The order matters: a minimized window is restored before it is shown and focused. Reading
  // offsetHeight comes last and makes the page compute its layout; the document.body guard covers
  // a page that has no body yet.
  EXPECT_EQ(app.journal, (std::vector<std::string>{"main: unminimize", "main: show", "main: set_focus",
                                                   "main: eval document.body && document.body.offsetHeight"}));
  // From another thread the window comes up only when the main thread runs the work.
  app.queue_work = true;
  (void)main.hide();
  std::thread([&] { show_settings(app); }).join();
  // show_settings has returned on the other thread, but the window stays hidden until the queue is
  // drained.
  EXPECT_FALSE(main.is_visible());
  app.drain();
  EXPECT_TRUE(main.is_visible());
  app.fail_dispatch = true;
  show_settings(app);
  EXPECT_EQ(log.err(), std::vector<std::string>{"[zerin] show_settings: failed to dispatch to main thread: event loop gone"});
}

TEST(SettingsWindow, NoticeClosesThePreviewShowsTheWindowThenEmits) {
  LogCapture log;
  FakeApp app;
  app.add_window("main");
  // The preview is closed through a callback kept in the app's state. This one writes a marker to
  // the journal, so its place among the window calls and emits can be checked.
  app.manage(PreviewCloser{[](shell::App& a) { static_cast<FakeApp&>(a).journal.push_back("close_preview"); }});
  open_settings_with_notice(app, NoticeKind::Auth, "Sign in to use VoxKite.");
  // An empty message is still sent, as an empty string.
  open_settings_with_notice(app, NoticeKind::Auth, "");
  auto& j = app.journal;
  std::vector<std::string> seen;
  // Keeps only the three kinds of line whose order is tested; restoring, focusing and layout are
  // covered above.
  for (auto& line : j)
    if (line == "close_preview" || line == "main: show" || line.rfind("emit ", 0) == 0) seen.push_back(line);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "close_preview", "main: show",
                      R"(emit settings:show-notice {"kind":"auth","message":"Sign in to use VoxKite."})",
                      "close_preview", "main: show", R"(emit settings:show-notice {"kind":"auth","message":""})"}));
}

TEST(SettingsWindow, NoticeWithoutAWindowStillEmitsOnceAndFailuresAreLogged) {
  LogCapture log;
  FakeApp app;
  int closed = 0;
  app.manage(PreviewCloser{[&](shell::App&) { ++closed; }});
  // No main window was added: showing it fails and is logged, but the notice is still emitted.
  open_settings_with_notice(app, NoticeKind::Auth, "x");
  EXPECT_EQ(log.err(), std::vector<std::string>{"[zerin] show_settings: main window missing"});
  EXPECT_EQ(std::count_if(app.journal.begin(), app.journal.end(), [](auto& l) { return l.rfind("emit ", 0) == 0; }), 1);
  log.clear();
  app.fail_emit = true;
  open_settings_with_notice(app, NoticeKind::Auth, "x");
  // Only the last line is compared, because the missing window is logged before the emit fails.
  EXPECT_EQ(log.err().back(), "[voxkite] failed to emit settings:show-notice: emit failed");
  log.clear();
  app.fail_dispatch = true;
  open_settings_with_notice(app, NoticeKind::Auth, "x");
  // Three calls and three closes: closing the preview does not wait for the main-thread work.
  EXPECT_EQ(closed, 3) << "the preview is closed even when the hand-off fails";
  // The only line: the work never ran, so there is no message about the missing window.
  EXPECT_EQ(log.err(),
            std::vector<std::string>{"[zerin] open_settings_with_notice: failed to dispatch to main thread: event loop gone"});
}

TEST(SecondInstance, HandsArgumentsOverForwardsTheFirstLinkAndShowsSettings) {
  FakeApp app;
  app.add_window("main");
  // The second process passes its whole command line and its working directory to the running one.
  on_second_instance(app, {"/usr/bin/VoxKite", "--flag", "voxkite://auth?code=1", "voxkite://second"}, "/home/u");
  // The first entry comes from add_window. The deep-link handler then gets every argument, program
  // path included, while only the first link with the app's scheme is emitted to the page. The
  // window is brought up last.
  EXPECT_EQ(app.journal, (std::vector<std::string>{
                             "create_window main",
                             "deep_link /usr/bin/VoxKite --flag voxkite://auth?code=1 voxkite://second",
                             R"(emit voxkite-auth-url "voxkite://auth?code=1")", "main: unminimize", "main: show",
                             "main: set_focus", "main: eval document.body && document.body.offsetHeight"}));
  app.journal.clear();
  // A web link does not carry the app's scheme, so nothing is emitted, but the settings window
  // still comes up.
  on_second_instance(app, {"/usr/bin/VoxKite", "https://voxkite.app"}, "/");
  EXPECT_EQ(std::count_if(app.journal.begin(), app.journal.end(), [](auto& l) { return l.rfind("emit", 0) == 0; }), 0);
  EXPECT_TRUE(app.get_window("main")->is_visible());
}

TEST(LayoutSignature, ReplacedOnlyWhenTheLayoutChanged) {
  LayoutSignatureSlot slot;
  // One monitor each, equal but for the last number, 100 against 150. That alone must count as a
  // new layout.
  MonitorLayoutSignature a{{0, 0, 1280, 800, 100}}, b{{0, 0, 1280, 800, 150}};
  // An empty slot takes the first layout and reports a change; the same layout again reports none.
  EXPECT_TRUE(slot.replace_if_changed(a));
  EXPECT_FALSE(slot.replace_if_changed(a));
  EXPECT_TRUE(slot.replace_if_changed(b));
  EXPECT_EQ(slot.get(), b);
  FakeApp app;
  // The callback reads the layout, and the result lands in the slot behind
  // latest_layout_signature(), which is reached without the app and so is shared by the whole
  // process.
  layout_signature_on_main(app, [&](shell::App&) { return a; });
  EXPECT_EQ(latest_layout_signature().get(), a);
}

TEST(AppContext, MainWindowIdentityAndFacilitySettings) {
  auto c = build_app_context({});
  EXPECT_EQ(c.product_name, "VoxKite");
  EXPECT_EQ(c.identifier, "com.voxkite.app");
  EXPECT_EQ(c.package.name, "VoxKite");
  EXPECT_EQ(c.package.version, "0.1.23");
  EXPECT_EQ(c.package.authors, "you");
  EXPECT_EQ(c.package.description, "VoxKite dictation app");
  EXPECT_EQ(c.package.package_name, "voxkite");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "VoxKite");
  EXPECT_EQ(w.width, 880);
  EXPECT_EQ(w.height, 640);
  EXPECT_EQ(w.min_size, (std::optional<std::pair<double, double>>{{720, 520}}));
  EXPECT_FALSE(w.max_size);
  // The window is created hidden and comes up when something shows it, such as show_settings.
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.position);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.decorations && w.focused && !w.transparent && !w.always_on_top && !w.skip_taskbar);
  EXPECT_EQ(json::dump_compact(c.plugins["deep-link"]), R"({"desktop":{"schemes":["voxkite"]}})");
  auto endpoints = c.plugins["updater"]["endpoints"];
  ASSERT_EQ(endpoints.size(), 2u);
  // {{target}} is still a placeholder in the configuration; nothing has filled it in at this
  // point.
  EXPECT_EQ(endpoints[0], std::string(build::kApiOrigin) + "/v1/desktop/{{target}}/latest.json");
  EXPECT_EQ(endpoints[1], std::string(build::kApiOrigin) + "/v1/desktop/latest.json");
  EXPECT_EQ(c.plugins["updater"]["pubkey"], std::string(build::kUpdaterPubkey));
}

TEST(AppContext, GrantCoversTheFiveWindowsForTheShellsOwnCommandsOnly) {
  auto a = window_grant();
  // Pins the size of the grant: adding or removing a command means changing this number as well.
  EXPECT_EQ(a.allowed.size(), 110u);
  EXPECT_TRUE(a.denied.empty());
  // Each command has one entry naming all five windows, so no window has more rights than another.
  for (auto& [key, entries] : a.allowed) {
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_EQ(entries[0].windows, (std::vector<std::string>{"main", "overlay", "preview", "toast", "update-dialog"}));
    EXPECT_EQ(key.find("global-shortcut"), std::string::npos) << key;
  }
  struct Case {
    // A command key and the label of the calling window. Refusals come from either side: labels
    // must match exactly ("mainx" and "Main" fail), and a command outside the grant, such as
    // get_settings, is refused even for main.
    const char* key;
    const char* label;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|close", "update-dialog", true},  {"plugin:window|close", "mainx", false},
      {"plugin:window|close", "Main", false},          {"plugin:window|set_size", "main", false},
      {"plugin:window|create", "main", false},         {"plugin:window|set_always_on_top", "overlay", false},
      {"plugin:window|start_dragging", "toast", true}, {"plugin:window|destroy", "preview", true},
      {"plugin:window|hide", "overlay", true},         {"plugin:window|set_focus", "update-dialog", true},
      {"plugin:global-shortcut|register", "main", false},
      {"plugin:dialog|message", "main", true},         {"plugin:dialog|ask", "main", false},
      {"plugin:deep-link|get_current", "main", true},  {"plugin:deep-link|register", "main", false},
      {"plugin:opener|open_url", "toast", true},       {"plugin:opener|open_path", "main", false},
      {"plugin:process|exit", "overlay", true},        {"plugin:process|restart", "preview", true},
      {"plugin:updater|download_and_install", "toast", true},
      {"plugin:event|listen", "main", true},           {"get_settings", "main", false},
  };
  for (auto& c : cases) EXPECT_EQ(a.allows(c.key, c.label), c.allowed) << c.key << " from " << c.label;

  // The opener takes web, mail and telephone links and refuses other schemes, the app's own
  // included. The match is case-sensitive, so the scheme in capitals is refused.
  for (auto [url, ok] : std::initializer_list<std::pair<const char*, bool>>{{"https://voxkite.app/privacy", true},
                                                                           {"http://127.0.0.1:5/x", true},
                                                                           {"mailto:help@voxkite.app", true},
                                                                           {"tel:+100", true},
                                                                           {"file:///etc/passwd", false},
                                                                           {"javascript:alert(1)", false},
                                                                           {"voxkite://auth", false},
                                                                           {"HTTPS://voxkite.app", false}})
    EXPECT_EQ(a.url_in_scope("opener", url), ok) << url;
}

TEST(AppContext, AboutTextAndHosts) {
  EXPECT_EQ(about_text("0.1.23", "https://voxkite.app"), "Version 0.1.23\nvoxkite.app");
  // The scheme, the user part before the @ and everything from the path on are dropped, while the
  // port stays. Text without a scheme is returned as it is.
  EXPECT_EQ(host_of("https://user@voxkite.app:8443/path?q#f"), "voxkite.app:8443");
  EXPECT_EQ(host_of("voxkite.app"), "voxkite.app");
}

TEST(AppContext, ConfigurationFileMatchesTheBuiltInOne) {
  // voxkite.conf.json documents the configuration the program carries.
  const char* data = std::getenv("VOXKITE_TEST_DATA");
  // The test needs this variable to be set; without it the location of the configuration file is
  // unknown.
  ASSERT_NE(data, nullptr);
  // Goes up two levels from the data directory. A trailing slash in the variable would use up one
  // of those steps and lead to the wrong directory.
  auto text = fs::read_file(std::filesystem::path(data).parent_path().parent_path() / "voxkite.conf.json");
  ASSERT_TRUE(text) << text.error();
  auto conf = json::parse_value(*text);
  ASSERT_TRUE(conf) << conf.error().message;
  auto c = build_app_context({});
  EXPECT_EQ((*conf)["productName"], c.product_name);
  EXPECT_EQ((*conf)["version"], c.package.version);
  EXPECT_EQ((*conf)["identifier"], c.identifier);
  auto& w = (*conf)["app"]["windows"][0];
  EXPECT_EQ(w["label"], "main");
  EXPECT_EQ(w["title"], c.windows[0].title);
  EXPECT_EQ(w["width"].get<double>(), c.windows[0].width);
  EXPECT_EQ(w["height"].get<double>(), c.windows[0].height);
  // The minimum size is optional and is read here without a check, so the built-in window has to
  // set one.
  EXPECT_EQ(w["minWidth"].get<double>(), c.windows[0].min_size->first);
  EXPECT_EQ(w["minHeight"].get<double>(), c.windows[0].min_size->second);
  EXPECT_EQ(w["visible"].get<bool>(), c.windows[0].visible);
  // Both sides are written out in the same compact form, so spacing in the file makes no
  // difference.
  EXPECT_EQ(json::dump_compact((*conf)["plugins"]["deep-link"]), json::dump_compact(c.plugins["deep-link"]));
}
