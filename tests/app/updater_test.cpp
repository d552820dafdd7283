// display: private
// lock: loopback-ports
// The updater as a user meets it in the built program: "Check for updates" in the
// tray against the update stand-in opens the update dialog with the release notes;
// the dialog's choices are kept in update-prefs.json; installing a signed package
// replaces the program in its install folder and the relaunch starts the installed
// release; a package whose signature does not hold is refused and replaces nothing.
// The dialog is driven with the mouse and the keyboard (xdotool, XTest). With VOXKITE_SCREENSHOTS set
// to a folder, the screen is saved there at each dialog.
#include "tests/app/updater_app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

using namespace std::chrono_literals;
using namespace voxkite::test;
using namespace voxkite::test::updater_app;

namespace {

TEST_F(UpdaterApp, CheckForUpdatesInTheTrayOffersTheNewerReleaseWithItsNotes) {
  offer(kNewer, make_program_package("never installed"), sign_package(key, "never installed"));
  ProgramRun program(account);
  check_from_tray(program);

  ASSERT_TRUE(pump_until([&] { return dialog_showing(kAvailable); }, 60s)) << program.log();
  shot("available");
  const auto paths = services.updates.requested_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "/v1/desktop/linux-x86_64/latest.json") << "the target's endpoint is asked first";
  EXPECT_FALSE(package_requested()) << "nothing is downloaded before the user agrees";
  EXPECT_TRUE(program.running());
}

TEST_F(UpdaterApp, TheDialogsChoicesAreKeptInTheUpdatePreferences) {
  offer(kNewer, make_program_package("never installed"), sign_package(key, "never installed"));
  const auto prefs_file = account.app_data() / "update-prefs.json";
  auto prefs = [&] {
    auto text = voxkite::fs::read_file(prefs_file);
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  };
  ProgramRun program(account);
  check_from_tray(program);
  ASSERT_TRUE(pump_until([&] { return dialog_showing(kAvailable); }, 60s)) << program.log();

  // Remind Me Later: a day from now, and the dialog goes away.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  press_button(4);
  ASSERT_TRUE(pump_until([&] { return !window_of_size(kAvailable); }, 20s)) << program.log();
  ASSERT_TRUE(prefs().is_object()) << program.log();
  EXPECT_GE(prefs()["remind_after"].get<std::int64_t>(), now + 86'400);
  EXPECT_LE(prefs()["remind_after"].get<std::int64_t>(), now + 86'400 + 60);

  // A check from the tray asks the user again; Skip This Version keeps the version.
  ASSERT_TRUE(tray->click("Check for updates"));
  ASSERT_TRUE(pump_until([&] { return dialog_showing(kAvailable); }, 60s)) << program.log();
  press_button(3);
  ASSERT_TRUE(pump_until([&] { return !window_of_size(kAvailable); }, 20s)) << program.log();
  EXPECT_EQ(prefs()["skipped_version"], kNewer);

  // The automatic-install box.
  ASSERT_TRUE(tray->click("Check for updates"));
  ASSERT_TRUE(pump_until([&] { return dialog_showing(kAvailable); }, 60s)) << program.log();
  keys.tap(0xff09);
  keys.tap(0xff09);
  keys.tap(0x20);  // Space ticks the focused box
  EXPECT_TRUE(pump_until([&] { return prefs().value("auto_install", false); }, 20s)) << prefs().dump();
  EXPECT_EQ(prefs()["skipped_version"], kNewer) << "the other choices stay";
  EXPECT_FALSE(package_requested()) << "none of these installs anything";
}

TEST_F(UpdaterApp, ASignedPackageIsInstalledAndTheRelaunchStartsTheInstalledRelease) {
  const std::string program_bytes = newer_program();
  const std::string package = make_tar_gz({{"VoxKite", program_bytes, '0', 0755},
                                           {"resources", "", '5', 0755},
                                           {"resources/notes.txt", kNotes, '0', 0644}});
  offer(kNewer, package, sign_release(key, package, kNewer));

  ProgramRun program(account);
  ASSERT_NO_FATAL_FAILURE(install_from_tray(program));
  shot("ready");
  EXPECT_TRUE(package_requested());
  const auto install_dir = account.executable().parent_path();
  EXPECT_EQ(file_bytes(account.executable()), program_bytes) << "the install folder holds the new program";
  EXPECT_EQ(file_bytes(install_dir / "resources" / "notes.txt"), kNotes);
  // Beside it only the installation before, kept until the new release has started once.
  for (auto& entry : std::filesystem::directory_iterator(install_dir.parent_path()))
    EXPECT_TRUE(entry.path().filename() == "VoxKite" || entry.path().filename() == ".VoxKite.previous" ||
                entry.path().filename() == ".VoxKite.trial")
        << "left beside the installation: " << entry.path();
  EXPECT_TRUE(program.running()) << "the new release waits for the relaunch";
  EXPECT_FALSE(std::filesystem::exists(account.dir / "home" / "started"));

  ASSERT_EQ(click_primary_button(kReady), "");  // Install and Relaunch
  ASSERT_EQ(program.wait_exit(20s), std::optional<int>(0)) << "the old program ends for the relaunch\n" << program.log();
  const auto record = account.dir / "home" / "started";
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(record); }, 20s)) << "the installed release did not start";
  std::istringstream lines(file_bytes(record));
  std::string version, started_as, pid, args;
  std::getline(lines, version);
  std::getline(lines, started_as);
  std::getline(lines, pid);
  std::getline(lines, args);
  relaunched = std::stoi(pid);
  EXPECT_EQ(version, kNewer);
  EXPECT_EQ(started_as, account.executable().string()) << "the relaunch starts the installed file";
  EXPECT_EQ(args, "") << "with the arguments the program was started with";
  EXPECT_EQ(::kill(*relaunched, 0), 0) << "the new release is running";
}

TEST_F(UpdaterApp, APackageWhoseSignatureDoesNotHoldReplacesNothing) {
  struct Case {
    const char* name;
    std::string signature;  // for the package below
    const char* logged;
  };
  const std::string package = make_program_package("must not run");
  const SigningKey stranger = make_signing_key();
  const std::vector<Case> cases = {
      {"tampered", sign_release(key, package + "x", kNewer), "the package's signature does not match"},
      {"foreign-key", sign_release(stranger, package, kNewer), "the package was signed with another key"},
      {"not-a-signature", "bm90IGEgc2lnbmF0dXJl", "the signature is not a minisign signature"},
  };
  const std::string old_bytes = file_bytes(account.executable());
  ProgramRun program(account);
  ASSERT_NO_FATAL_FAILURE(wait_for_updater(program));
  std::size_t downloads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(kNewer, package, c.signature);
    ASSERT_TRUE(tray->click("Check for updates")) << program.log();
    ASSERT_TRUE(pump_until([&] { return dialog_showing(kAvailable); }, 60s)) << program.log();
    ASSERT_EQ(click_primary_button(kAvailable), "");  // Install Update

    ASSERT_TRUE(pump_until([&] { return dialog_showing(kError); }, 60s)) << program.log();
    if (c.name == cases.front().name) shot("refused");
    const auto paths = services.updates.requested_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/packages/VoxKite.tar.gz"), ++downloads);
    EXPECT_TRUE(program.logged(std::string("[zerin] update download/install failed: signature verification failed: ") +
                               c.logged))
        << program.log();
    EXPECT_EQ(file_bytes(account.executable()), old_bytes) << "the installed program is untouched";
    for (auto& entry : std::filesystem::directory_iterator(account.executable().parent_path().parent_path()))
      EXPECT_EQ(entry.path().filename(), "VoxKite") << "left beside the installation: " << entry.path();
    EXPECT_TRUE(program.running());
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
