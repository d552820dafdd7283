// link: voxkite_app
// The setup that start-up runs: every subsystem's steps stage by stage, the tray
// before the steps that need it, and the microphone check of the audio wiring; the
// audio wiring's device list and the change it tells the page.
#include "app/program.hpp"
#include "platform/fake/fake_audio_device.hpp"
#include "platform/fake/fake_consent.hpp"
#include "platform/fake/fake_paths.hpp"
#include "src/program/tray_and_windows.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace voxkite;
using voxkite::app::Stage;
using voxkite::app::Wiring;
using voxkite::test::FakeApp;
using voxkite::test::LogCapture;

namespace {

// Empty states such as this one matter only by their presence: a step registers one with manage,
// and a later step or check asks for it by type with try_state, which gives null when it is not
// there. Settings also carries a value, so a test can see what was put in.
struct Account {};
struct History {};
struct Live {};
struct Token {};
struct Settings {
  std::string record;
};
struct Updates {};

// Only the shared part with fake paths is filled in and no wirings are added, so setup run on it
// shows what start-up does by itself.
app::Program empty_program() {
  app::Program p;
  p.shared = std::make_shared<app::Shared>(app::Facilities{.paths = std::make_shared<platform::FakePaths>()});
  return p;
}

// Every step of a fully built program, each noting itself (and what it could see),
// wired as the subsystems are: account, history, settings, audio, then the later ones.
app::Program recording_program(std::vector<std::string>& steps) {
  auto p = empty_program();
  // Holds the caller's vector by reference and is copied into every step, so the vector must
  // outlive the program.
  auto note = [&steps](std::string what) { steps.push_back(std::move(what)); };
  // Two steps that run at different times share this string: LoadSettings writes it and
  // SettingsState reads it. The steps outlive this function, so a reference to a local would
  // dangle; the pointer copied into both keeps the string alive.
  auto loaded = std::make_shared<std::string>();
  Wiring account, history, settings, audio, dictation, updater;
  account.steps = {{Stage::States, [note](shell::App& app) { note("auth"), app.manage(Account{}); }},
                   {Stage::Restore, [note](shell::App& app) {
                      // Account is wired before history, so History is there only if the States
                      // steps of both have run before this Restore step. Going wiring by wiring
                      // instead of stage by stage would note WITHOUT.
                      note(std::string("init_auth ") + (app.try_state<Account>() && app.try_state<History>()
                                                            ? "with states"
                                                            : "WITHOUT"));
                    }}};
  history.steps = {{Stage::States, [note](shell::App& app) { note("history"), app.manage(History{}); }}};
  settings.steps = {{Stage::LoadSettings, [note, loaded](shell::App&) { note("load_config"), *loaded = "record of A"; }},
                    {Stage::SettingsState, [note, loaded](shell::App& app) {
                       note("config " + *loaded);
                       app.manage(Settings{*loaded});
                     }}};
  audio.steps = {{Stage::Consent, [note](shell::App&) { note("mic?"); }}};
  dictation.steps = {
      {Stage::Windows, [note](shell::App&) { note("preview"); }},
      {Stage::WorkerStates, [note](shell::App& app) { note("live"), app.manage(Live{}); }},
      {Stage::WorkerStates, [note](shell::App& app) { note("token"), app.manage(Token{}); }},
      {Stage::Dictation, [note](shell::App& app) {
         bool ready = app.try_state<Live>() && app.try_state<Token>() && app.try_state<Settings>();
         note("dictation " + app.state<Settings>().record + (ready ? " (worker states ready)" : " (MISSING)"));
       }},
      {Stage::Background, [note](shell::App&) { note("keepalive"); }}};
  updater.steps = {{Stage::AfterTray, [note](shell::App& app) { note("updates"), app.manage(Updates{}); }},
                   {Stage::AfterTray, [note](shell::App& app) {
                      // TrayRecordItem is registered while the tray is set up, so finding it shows
                      // that the AfterTray stage really follows the tray.
                      note(std::string("update thread") + (app.try_state<TrayRecordItem>() ? " after tray" : " BEFORE tray"));
                    }}};
  p.wirings = {account, history, settings, audio, dictation, updater};
  return p;
}

}  // namespace

TEST(Setup, RunsTheStepsStageByStageAndRegistersWorkerStatesBeforeDictation) {
  LogCapture log;
  FakeApp app;
  app.add_window("main");
  // Drops whatever adding the window has written, so that the front of the journal is the first
  // thing setup does.
  app.journal.clear();
  std::vector<std::string> steps;
  auto p = recording_program(steps);
  app::setup(app, p);
  // Stage order wins over wiring order: the settings wiring is third, yet its config step comes
  // after live and token of the fifth, because SettingsState follows WorkerStates. Likewise
  // preview comes before mic?, although audio is wired ahead of dictation. Within one stage the
  // wiring order holds, as with auth and history.
  EXPECT_EQ(steps, (std::vector<std::string>{"auth", "history", "init_auth with states", "load_config", "preview", "mic?",
                                             "live", "token", "config record of A",
                                             "dictation record of A (worker states ready)", "keepalive", "updates",
                                             "update thread after tray"}));
  EXPECT_EQ(app.state<Settings>().record, "record of A");
  // The scheme is registered first; the tray shows the settings window.
  EXPECT_EQ(app.journal.front(), "register_url_schemes");
  EXPECT_NE(std::find(app.journal.begin(), app.journal.end(), "create_tray zerin-tray"), app.journal.end());
  EXPECT_NE(std::find(app.journal.begin(), app.journal.end(), "main: show"), app.journal.end());
  EXPECT_TRUE(log.err().empty());
  EXPECT_EQ(p.shared->app.load(), &app) << "later subsystems reach the application handle";
}

TEST(Setup, MicrophoneOffOpensThePrivacyPageThenShowsTheToast) {
  LogCapture log;
  FakeApp app;
  for (bool page_opened : {true, false}) {
    auto p = empty_program();
    auto consent = std::make_shared<platform::fake::FakeMicrophoneConsent>();
    consent->permission.access = "Deny";
    p.shared->facilities.consent = consent;
    std::vector<std::string> shown;
    // Notes how many times the page had been opened when the toast came, so the expected text
    // proves the order too: 1 page means that the page was opened first.
    p.shared->toast = [&](shell::App&, std::string m, std::uint32_t ms) {
      shown.push_back(m + " " + std::to_string(ms) + " after " + std::to_string(consent->opened.load()) + " page");
    };
    ManualClock clock;
    audio::PrivacyPageThrottle throttle(clock);
    // Uses up the throttle's turn beforehand. The manual clock is never moved on, so the attempt
    // made during setup falls inside the 3 s and is refused.
    if (!page_opened) {
      ASSERT_TRUE(throttle.try_acquire()) << "the page was opened a moment ago";
    }
    p.wirings.push_back(app::wire_audio(*p.shared, &throttle).wiring);
    app::setup(app, p);
    if (page_opened) {
      EXPECT_EQ(shown, std::vector<std::string>{"Microphone access is off for VoxKite \xE2\x80\x94 enable it in Windows "
                                                "Settings, then try again. 3200 after 1 page"});
    } else {
      EXPECT_TRUE(shown.empty()) << "no toast when the privacy page was opened less than 3 s ago";
      EXPECT_EQ(consent->opened.load(), 0);
    }
  }
}

TEST(Setup, FailuresAreLoggedAndStartUpGoesOn) {
  LogCapture log;
  FakeApp app;
  app.fail_schemes = true;
  app.fail_tray = true;
  app.add_window("main");
  std::vector<std::string> steps;
  auto p = recording_program(steps);
  app::setup(app, p);
  EXPECT_EQ(log.err(), (std::vector<std::string>{"[voxkite] deep-link register_all: cannot write the desktop entry",
                                                 "[zerin] tray init failed: no tray here"}));
  // The menu, and with it the record item, is made before the tray itself, so a failure to create
  // the tray leaves the item registered. A failed menu item, tested further down, does not.
  EXPECT_EQ(steps.back(), "update thread after tray") << "the record item exists: the menu was built";
  EXPECT_FALSE(app.get_window("main")->is_visible()) << "without a tray the settings window stays hidden";
  EXPECT_NE(app.try_state<Updates>(), nullptr);
}

TEST(Setup, AProgramWithoutLaterSubsystemsStillBuildsItsTray) {
  LogCapture log;
  FakeApp app;
  app.add_window("main");
  app::setup(app, empty_program());
  EXPECT_TRUE(app.get_window("main")->is_visible());
  ASSERT_TRUE(app.tray);
  std::vector<std::pair<std::string, std::string>> menu;
  for (auto& item : static_cast<test::FakeMenu&>(*app.tray->menu).items) menu.emplace_back(item->id(), item->text());
  EXPECT_EQ(menu, (std::vector<std::pair<std::string, std::string>>{{"toggle_recording", "Start Recording"},
                                                                     {"settings", "Settings"},
                                                                     {"check_updates", "Check for updates"},
                                                                     {"about", "About VoxKite"},
                                                                     {"quit", "Quit"}}));
  EXPECT_TRUE(app.tray->menu_on_left_click);
  EXPECT_FALSE(app.tray->icon.png.empty()) << "the icon file is compiled in";
}

TEST(Setup, TheTrayRunsTheActionsTheSubsystemsAnswer) {
  LogCapture log;
  FakeApp app;
  app.add_window("main");
  auto p = empty_program();
  int toggles = 0, checks = 0;
  Wiring dictation, updater;
  // Each wiring here answers a single action, and setup has to bring them together in one tray.
  // The menu ids need not equal the member names: check_updates reaches check_for_updates.
  dictation.tray.toggle_recording = [&](shell::App&) { ++toggles; };
  updater.tray.check_for_updates = [&](shell::App&) { ++checks; };
  p.wirings = {dictation, updater};
  app::setup(app, p);
  ASSERT_TRUE(app.tray);
  app.tray->on_menu_event(app, "toggle_recording");
  app.tray->on_menu_event(app, "check_updates");
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(checks, 1);
}

TEST(Setup, AFailedMenuItemMeansNoTrayAndNoRecordItem) {
  LogCapture log;
  FakeApp app;
  app.fail_menu_item = "about";
  app.add_window("main");
  app::setup(app, empty_program());
  EXPECT_EQ(log.err(), std::vector<std::string>{"[zerin] tray init failed: menu item about failed"});
  // The record item is not registered when the menu is incomplete, even though the item that
  // failed is a different one. The label change below must then cope with the missing state.
  EXPECT_EQ(app.try_state<TrayRecordItem>(), nullptr);
  set_tray_recording_label(app, true);  // nothing to change, nothing written
  EXPECT_EQ(log.err().size(), 1u);
}

// Microphones plugged in and out while the program runs: the list is the sound
// system's of the moment, and each change the sound system tells reaches every
// window's page, which then lists them again.
TEST(AudioWiring, TheDeviceListFollowsTheSoundSystemAndEachChangeIsToldToThePages) {
  using platform::fake::FakeAudioDevice;
  FakeApp app;
  auto host = std::make_shared<platform::fake::FakeAudioHost>();
  auto builtin = std::make_shared<FakeAudioDevice>(FakeAudioDevice::Options{.name = std::string("Built-in Microphone")});
  auto headset = std::make_shared<FakeAudioDevice>(FakeAudioDevice::Options{.name = std::string("USB Headset")});
  host->inputs = {builtin};
  host->default_input = builtin;
  int opened = 0;
  // The opener hands out the same host each time and counts its calls, so the test can change the
  // devices behind the wiring and see whether the sound system is opened again.
  auto shared = std::make_shared<app::Shared>(app::Facilities{.paths = std::make_shared<platform::FakePaths>(),
                                                              .open_audio_host = [&opened, host] {
                                                                ++opened;
                                                                return host;
                                                              }});
  // setup does not run here, so the application handle through which a change is told has to be
  // set by hand.
  shared->app = &app;
  auto audio = std::make_unique<app::AudioWiring>(app::wire_audio(*shared));
  EXPECT_EQ(host->live_watches(), 0) << "the sound system is opened on first use, not before";

  auto names = [&] {
    std::vector<std::string> out;
    for (auto& d : audio->input_devices()) out.push_back(d.name + (d.is_default ? " (default)" : ""));
    return out;
  };
  auto told = [&] { return std::count(app.journal.begin(), app.journal.end(), "emit audio:inputs-changed null"); };
  // The first listing opens the sound system and also starts the watch; without the watch no
  // change would reach the page.
  EXPECT_EQ(names(), std::vector<std::string>{"Built-in Microphone (default)"});
  EXPECT_EQ(host->live_watches(), 1);

  struct Case {
    const char* what;
    std::vector<std::shared_ptr<FakeAudioDevice>> inputs;
    std::shared_ptr<FakeAudioDevice> default_input;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"plugged in", {builtin, headset}, builtin, {"Built-in Microphone (default)", "USB Headset"}},
      {"made the default", {builtin, headset}, headset, {"Built-in Microphone", "USB Headset (default)"}},
      {"unplugged", {builtin}, builtin, {"Built-in Microphone (default)"}},
      {"none left", {}, nullptr, {}},
  };
  // The last case has no inputs and a null default, which must list as empty and still be told.
  for (const auto& c : cases) {
    const auto before = told();
    host->inputs = c.inputs;
    host->default_input = c.default_input;
    // Changing the fake's lists tells nobody; this call does, and the 1 matches the single live
    // watch.
    EXPECT_EQ(host->announce_change(), 1) << c.what;
    EXPECT_EQ(told(), before + 1) << c.what;
    EXPECT_EQ(names(), c.listed) << c.what;
  }
  // The five listings and four changes all used one opened sound system.
  EXPECT_EQ(opened, 1);
  // The wiring's end ends its watch: nothing is told to an application that is gone.
  audio.reset();
  EXPECT_EQ(host->live_watches(), 0);
}
