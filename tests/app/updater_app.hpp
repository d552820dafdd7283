// What the app tests of the updater share: the update stand-in's release, the dialog
// found on the screen by its size and drawn picture, and the fixture of one account
// with its tray watcher, keyboard and signing key.
#pragma once

#include "src/updater/install_folder.hpp"
#include "tests/support/app_session.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/tray_watcher.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace voxkite::test::updater_app {

using namespace std::chrono_literals;


// The running version with its last number one higher: the release the stand-in offers.
inline const std::string kNewer = [] {
  std::string v(voxkite::build::kVersion);
  const auto dot = v.rfind('.');
  return v.substr(0, dot + 1) + std::to_string(std::stoi(v.substr(dot + 1)) + 1);
}();
inline constexpr const char* kNotes =
    "## What's new\n- Dictation starts faster\n- **Fixed** a crash when the microphone is unplugged";

// The window size the dialog takes in a phase (logical pixels, scale 1 here), and
// whether the phase draws the red primary button along the bottom.
struct DialogSize {
  int width, height;
  bool primary_button;
};
inline constexpr DialogSize kAvailable{540, 468, true}, kReady{460, 158, true}, kError{460, 186, false};

inline std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The mapped window of exactly this inner size, when one is on the screen.
inline std::optional<std::string> window_of_size(DialogSize size) {
  const std::string tree = run_output("xwininfo -root -tree 2>/dev/null");
  const std::string needle = " " + std::to_string(size.width) + "x" + std::to_string(size.height) + "+";
  for (auto at = tree.find(needle); at != std::string::npos; at = tree.find(needle, at + 1)) {
    const auto start = tree.rfind('\n', at) + 1;
    const auto id_start = tree.find_first_not_of(' ', start);
    const std::string id = tree.substr(id_start, tree.find(' ', id_start) - id_start);
    if (run_output("xwininfo -id " + id + " 2>/dev/null").find("Map State: IsViewable") != std::string::npos) return id;
  }
  return std::nullopt;
}

// Whether the dialog of this phase is on the screen with the phase's page drawn. A
// window whose page has not drawn yet is one flat colour; a window just resized for
// the next phase may still show the last one, which has no red button at the bottom.
inline bool dialog_showing(DialogSize size) {
  auto id = window_of_size(size);
  if (!id) return false;
  const std::string spread = run_output("import -window " + *id + " -format '%[fx:standard_deviation]' info: 2>/dev/null");
  if (spread.empty() || std::strtod(spread.c_str(), nullptr) <= 0.05) return false;
  if (!size.primary_button) return true;
  const std::string band = std::to_string(size.width) + "x80+0+" + std::to_string(size.height - 80);
  const std::string redness =
      run_output("import -window " + *id + " -crop " + band + " +repage -format '%[fx:mean.r-mean.g]' info: 2>/dev/null");
  return !redness.empty() && std::strtod(redness.c_str(), nullptr) > 0.03;
}

// Clicks the red primary button along the bottom of the dialog of this phase ("Install
// Update", "Install and Relaunch"), found in the window's picture. Empty when
// clicked, else what went wrong.
inline std::string click_primary_button(DialogSize size) {
  auto id = window_of_size(size);
  if (!id) return "no dialog window";
  const std::string info = run_output("xwininfo -id " + *id);
  auto number_after = [&](const std::string& label) {
    const auto at = info.find(label);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
  };
  const int x = number_after("Absolute upper-left X:"), y = number_after("Absolute upper-left Y:");
  constexpr int kBand = 50;  // below the progress bar of "ready", holding the buttons
  const std::string band = std::to_string(size.width) + "x" + std::to_string(kBand) + "+0+" +
                           std::to_string(size.height - kBand);
  // The bounding box of the red pixels, as WxH+X+Y. The dialog can be up before its
  // button has its full colour (the page draws it a moment later): the picture is
  // read again until the button is there, within a bound.
  std::string box;
  int bw = 0, bh = 0, bx = 0, by = 0;
  auto found = [&] {
    box = run_output("import -window " + *id + " png:- 2>/dev/null | convert png:- -crop " + band +
                     " +repage -fx 'r-g>0.4?1:0' -format '%@' info: 2>/dev/null");
    return std::sscanf(box.c_str(), "%dx%d+%d+%d", &bw, &bh, &bx, &by) == 4 && bw >= 20 && bh >= 10;
  };
  if (x < 0 || y < 0 || !pump_until(found, std::chrono::seconds(10)))
    return "no button in the window's picture: '" + box + "' at " + std::to_string(x) + "," + std::to_string(y);
  const int cx = x + bx + bw / 2, cy = y + size.height - kBand + by + bh / 2;
  if (run_command({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "1"}) != 0)
    return "xdotool failed";
  return "";
}

inline void shot(const std::string& name) {
  const char* folder = std::getenv("VOXKITE_SCREENSHOTS");
  if (!folder) return;
  pump_until([] { return false; }, 1500ms);  // let the page draw and its transitions settle
  std::string cmd = "import -window root '" + std::string(folder) + "/updater-" + name + ".png'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline std::string file_bytes(const std::filesystem::path& p) { return voxkite::fs::read_file(p).value_or(""); }

// The newer release's program: a small one that records its start (its version,
// the path it was started as, its process id and arguments) in the home folder, then
// keeps running until it is ended.
inline std::string newer_program() {
  return "#!/bin/sh\nrm -f \"$(dirname \"$0\")/../.VoxKite.trial\"\nprintf '%s\\n' '" + kNewer +
         "' \"$0\" \"$$\" \"$*\" > \"$HOME/.started\" && mv \"$HOME/.started\" \"$HOME/started\"\n"
         "exec sleep 120\n";
}

// Writes the manifest a package leaves in its installation folder, listing what is there.
inline void mark_installation(const std::filesystem::path& dir, const std::string& version) {
  voxkite::updater::Manifest manifest{version, "linux-x86_64", {}};
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const auto rel = e.path().lexically_relative(dir).generic_string();
    if (rel != voxkite::updater::kManifestName) manifest.entries.push_back(e.is_directory() ? rel + "/" : rel);
  }
  (void)voxkite::fs::write_file_atomic(dir / voxkite::updater::kManifestName, voxkite::updater::render_manifest(manifest),
                                       0644);
}

// The processes running the program file at `exe` (not a script it names), or the
// VoxKite-main beside it that the launcher becomes.
inline std::vector<pid_t> processes_of(const std::filesystem::path& exe) {
  const auto main = exe.parent_path() / "VoxKite-main";
  std::vector<pid_t> pids;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto running = std::filesystem::read_symlink(e.path() / "exe", ec);
    if (running == exe || running == main) pids.push_back(std::stoi(name));
  }
  return pids;
}

inline std::string release_json(const std::string& version, const std::string& url, const std::string& signature) {
  return nlohmann::json{{"version", version},
                        {"notes", kNotes},
                        {"pub_date", "2026-12-01T12:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

struct UpdaterApp : ::testing::Test {
  UserAccount account;  // first: its bus daemon must not inherit the stand-ins' sockets
  LoopbackServices services;
  std::unique_ptr<TrayWatcher> tray;
  Keyboard keys;
  SigningKey key = loopback_signing_key();
  std::optional<pid_t> relaunched;  // a program started by the program, ended by the test

  void SetUp() override {
    // The program's first silent check comes 20 s after its updater is set up, amid
    // the test's clicks; one that runs makes a click's check or install return at
    // once, and a silent check shows nothing once the version is skipped or put off.
    // The tests' programs make theirs an hour later.
    ::setenv(std::string(voxkite::build::kFirstUpdateCheckDelayVariable).c_str(), "3600", 1);
    ASSERT_FALSE(account.problem()) << *account.problem();
    // Installed as a package installs it: the folder carries its manifest.
    mark_installation(account.executable().parent_path(), std::string(voxkite::build::kVersion));
    tray = std::make_unique<TrayWatcher>();
    ASSERT_TRUE(tray->owns_name());
    ASSERT_TRUE(keys.ok());
  }
  void TearDown() override {
    ::unsetenv(std::string(voxkite::build::kFirstUpdateCheckDelayVariable).c_str());
    // A program the watcher put back runs outside any ProgramRun.
    for (pid_t pid : processes_of(account.executable()))
      if (!relaunched || pid != *relaunched) ::kill(pid, SIGTERM);
    if (!relaunched) return;
    ::kill(*relaunched, SIGTERM);
    if (!pump_until([&] { return ::kill(*relaunched, 0) != 0; }, 5s)) ::kill(*relaunched, SIGKILL);
  }

  void offer(const std::string& version, std::string package, const std::string& signature) {
    services.updates.set_package("VoxKite.tar.gz", std::move(package));
    services.updates.set_target_release(release_json(version, services.updates.package_url("VoxKite.tar.gz"), signature));
  }
  bool package_requested() const {
    for (auto& p : services.updates.requested_paths())
      if (p.starts_with("/packages/")) return true;
    return false;
  }
  // The dialog's buttons as a keyboard user reaches them in a freshly opened dialog:
  // the focus starts in the page, Tab walks its controls in order, Return presses the
  // focused button.
  void press_button(int tabs) {
    for (int i = 0; i < tabs; ++i) keys.tap(0xff09);  // Tab
    keys.tap(0xff0d);                                 // Return
  }
  // Waits for the program's tray and its updater. The updater is set up after the
  // tray, once the first window is on screen (seconds later on a loaded machine), and
  // a "Check for updates" picked before that does nothing. Its setup writes the test
  // build's line on the main thread, which also hands the tray's clicks on: a click
  // sent once the line is out finds the updater there.
  void wait_for_updater(ProgramRun& program) {
    ASSERT_TRUE(pump_until([&] { return tray->first_registered().has_value(); }, 60s))
        << "the tray did not come up\n" << program.log();
    ASSERT_TRUE(pump_until([&] { return program.logged("[voxkite] test build: the first silent update check comes after"); },
                           60s))
        << "the updater was not set up\n" << program.log();
  }
  // Waits for the program's updater and picks "Check for updates" in the tray.
  void check_from_tray(ProgramRun& program) {
    ASSERT_NO_FATAL_FAILURE(wait_for_updater(program));
    ASSERT_TRUE(tray->click("Check for updates")) << program.log();
  }
  // From the tray to the "ready" dialog: check, Install Update, the package installed.
  void install_from_tray(ProgramRun& program) {
    ASSERT_NO_FATAL_FAILURE(check_from_tray(program));
    ASSERT_TRUE(pump_until([&] { return dialog_showing(kAvailable); }, 60s)) << program.log();
    ASSERT_EQ(click_primary_button(kAvailable), "");  // Install Update
    ASSERT_TRUE(pump_until([&] { return dialog_showing(kReady); }, 60s)) << program.log();
  }
};

}  // namespace voxkite::test::updater_app
