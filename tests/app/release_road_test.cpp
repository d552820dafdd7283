// display: private
// lock: loopback-ports
// A release as a user meets it: made by scripts/package, unpacked into an empty
// folder and started once; it registers its menu entry, finds the next release (made
// the same way) at the update stand-in, updates itself, restarts, and the next
// release runs from the same folder with the user's settings as they were. The two
// releases are the loopback program linked as versions 1.0.0 and 1.0.1, its updater
// key in the configuration's form (the Base64 of the key's two-line .pub file), which
// scripts/package checks the signatures against.
#include "tests/app/updater_app.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/update_package_maker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace voxkite::test;
using namespace voxkite::test::updater_app;

namespace {

const std::filesystem::path kSource = source_dir();
const std::filesystem::path kBuild = build_dir();

std::string package_name(const std::string& version) { return "VoxKite-" + version + "-linux-x86_64.tar.gz"; }

struct ReleaseRoad : UpdaterApp {
  std::filesystem::path folder = account.executable().parent_path();
  std::filesystem::path releases = account.dir / "releases";
  std::filesystem::path key_file = account.dir / "release.key";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UpdaterApp::SetUp());
    std::filesystem::create_directories(releases);
    ASSERT_TRUE(voxkite::fs::write_file_atomic(key_file, minisign_secret_key_file(key), 0600));
  }
  void TearDown() override {
    // The release's program runs as VoxKite-main, behind the launchers the account names.
    for (pid_t pid : processes_of(folder / "VoxKite-main"))
      if (!relaunched || pid != *relaunched) ::kill(pid, SIGTERM);
    UpdaterApp::TearDown();
  }

  // Runs scripts/package on the loopback program of `version`, signed with the
  // loopback key (its file named, or its text in the environment), the package to be
  // served by the update stand-in.
  std::string make_release(const std::string& version, bool key_in_environment) {
    const auto out = releases / version;
    if (key_in_environment) ::setenv("VOXKITE_SIGNING_KEY", file_bytes(key_file).c_str(), 1);
    const std::string command =
        "VOXKITE_PACKAGE_OUT='" + out.string() + "' " +
        (key_in_environment ? std::string() : "VOXKITE_SIGNING_KEY_FILE='" + key_file.string() + "' ") +
        "VOXKITE_RELEASE_URL='" + services.updates.package_url(package_name(version)) + "' '" +
        (kSource / "scripts" / "package").string() + "' --program '" +
        (kBuild / "release-road" / version / "VoxKite-main").string() + "' " + version + " > '" +
        (out.string() + ".log") + "' 2>&1";
    std::filesystem::create_directories(out);
    const int code = std::system(command.c_str());
    ::unsetenv("VOXKITE_SIGNING_KEY");
    if (code != 0) return "scripts/package failed:\n" + file_bytes(out.string() + ".log");
    return "";
  }
};

TEST_F(ReleaseRoad, APackagedReleaseInstallsByUnpackingAndUpdatesItselfToTheNext) {
  ASSERT_EQ(make_release("1.0.0", false), "");
  ASSERT_EQ(make_release("1.0.1", true), "");
  const std::string next = file_bytes(releases / "1.0.1" / package_name("1.0.1"));
  ASSERT_FALSE(next.empty());
  services.updates.set_package(package_name("1.0.1"), next);
  services.updates.set_target_release(file_bytes(releases / "1.0.1" / "VoxKite-1.0.1-linux-x86_64.json"));

  // Installing: unpacking into an empty folder.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ASSERT_EQ(run_command({"tar", "-xzf", (releases / "1.0.0" / package_name("1.0.0")).string(), "-C", folder.string()}),
            0);
  EXPECT_EQ(voxkite::updater::installed_version({.dir = folder}), "1.0.0");

  // The user's settings, kept across the update.
  const auto config = account.app_data() / "users" / "_logged_out" / "config.json";
  ASSERT_TRUE(voxkite::fs::write_file_atomic(config, nlohmann::json{{"input_device", "USB Headset"}}.dump()));
  const auto prefs = account.app_data() / "update-prefs.json";
  ASSERT_TRUE(voxkite::fs::write_file_atomic(
      prefs, nlohmann::json{{"auto_install", false}, {"skipped_version", "0.9.0"}, {"remind_after", 0}}.dump()));

  ProgramRun program(account);
  ASSERT_NO_FATAL_FAILURE(wait_for_updater(program));
  // The first start registered the menu entry for this folder (its path needs no
  // quoting: it is named as it is).
  const auto apps = account.dir / "data" / "applications";
  const auto entry = file_bytes(apps / "voxkite.desktop");
  EXPECT_NE(entry.find("\nExec=" + (folder / "VoxKite").string() + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Icon=" + (folder / "share/icons/hicolor/256x256/apps/voxkite.png").string() + "\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nStartupWMClass=VoxKite.bin\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=" + (folder / "VoxKite").string() + " --toggle-dictation\n"), std::string::npos) << entry;
  EXPECT_TRUE(std::filesystem::exists(folder / "share/icons/hicolor/256x256/apps/voxkite.png"));
  // KWin's fake input is asked for by the link handler, which names the file the
  // running program is.
  const auto handler = file_bytes(apps / "voxkite-url-handler.desktop");
  EXPECT_NE(handler.find("\nExec=" + (folder / "VoxKite-main").string() + " %u\n"), std::string::npos) << handler;
  EXPECT_NE(handler.find("\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"), std::string::npos) << handler;
  EXPECT_NE(handler.find("MimeType=x-scheme-handler/voxkite;"), std::string::npos);
  // The window's class is the one the menu entry names.
  EXPECT_THAT(run_output("xdotool search --class '^VoxKite\\.bin$' 2>/dev/null"), ::testing::Not(::testing::IsEmpty()));

  ASSERT_NO_FATAL_FAILURE(install_from_tray(program));
  const std::string config_before = file_bytes(config), prefs_before = file_bytes(prefs);
  ASSERT_EQ(click_primary_button(kReady), "");  // Install and Relaunch
  ASSERT_EQ(program.wait_exit(20s), std::optional<int>(0)) << program.log();

  // 1.0.1 runs from the same folder: its first start ended the trial and removed the
  // installation before it, which only the program of the installed version does.
  std::vector<pid_t> running;
  ASSERT_TRUE(pump_until([&] { return !(running = processes_of(folder / "VoxKite-main")).empty(); }, 30s))
      << program.log();
  relaunched = running.front();
  const voxkite::updater::InstallPlace place{.dir = folder};
  ASSERT_TRUE(pump_until([&] {
    return !std::filesystem::exists(place.trial_marker()) && !std::filesystem::exists(place.previous());
  }, 60s)) << program.log();
  EXPECT_EQ(voxkite::updater::installed_version(place), "1.0.1");
  EXPECT_EQ(::kill(*relaunched, 0), 0) << program.log();
  EXPECT_EQ(file_bytes(config), config_before);
  EXPECT_EQ(nlohmann::json::parse(file_bytes(config), nullptr, false).value("input_device", ""), "USB Headset");
  EXPECT_EQ(file_bytes(prefs), prefs_before);
  // Nothing else is left beside the installation.
  std::vector<std::string> beside;
  for (auto& e : std::filesystem::directory_iterator(folder.parent_path())) beside.push_back(e.path().filename());
  EXPECT_THAT(beside, ::testing::ElementsAre("VoxKite"));
}

// xdg-open as sway and most window managers have it (no recognised desktop: its
// generic mode) hands a sign-in link to a release unpacked into a folder whose path
// has a blank, non-ASCII letters and a "%", once that release has started once.
TEST_F(ReleaseRoad, XdgOpenWithoutADesktopHandsASignInLinkToTheProgramInAnyFolder) {
  ASSERT_EQ(make_release("1.0.0", false), "");
  const auto chosen = account.dir / "home" / "100% Äpps" / "Vox Kite";
  std::filesystem::create_directories(chosen);
  ASSERT_EQ(run_command({"tar", "-xzf", (releases / "1.0.0" / package_name("1.0.0")).string(), "-C", chosen.string()}),
            0);
  // The account starts what it names: a link to the launcher in the chosen folder.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(chosen / "VoxKite", account.executable());
  folder = chosen;  // where TearDown looks for the program

  ProgramRun program(account);
  ASSERT_NO_FATAL_FAILURE(wait_for_updater(program));
  const auto apps = account.dir / "data" / "applications";
  for (const char* entry : {"voxkite.desktop", "voxkite-url-handler.desktop"}) {
    EXPECT_EQ(run_command({"sh", "-c", "desktop-file-validate '" + (apps / entry).string() + "' >&2"}), 0)
        << file_bytes(apps / entry);
  }
  // The desktop's helpers the start ran in the background made it the default handler.
  std::vector<std::string> env;
  for (auto& e : account.environment())
    if (!e.starts_with("XDG_CURRENT_DESKTOP=") && !e.starts_with("DESKTOP_SESSION=") &&
        !e.starts_with("XDG_SESSION_DESKTOP=") && !e.starts_with("KDE_") && !e.starts_with("GNOME_"))
      env.push_back(e);
  auto in_account = [&](const std::string& command) {
    std::string line = "env -i";
    for (auto& e : env) line += " '" + e + "'";
    return run_output(line + " sh -c '" + command + "' 2>&1");
  };
  ASSERT_TRUE(pump_until([&] {
    return in_account("xdg-mime query default x-scheme-handler/voxkite") == "voxkite-url-handler.desktop\n";
  }, 20s)) << in_account("xdg-mime query default x-scheme-handler/voxkite");
  ASSERT_TRUE(pump_until([&] { return tray->first_registered().has_value(); }, 60s));

  std::vector<std::string> open{"env", "-i"};
  open.insert(open.end(), env.begin(), env.end());
  // A one-time code as the web site hands it over (the page takes 16 characters or more).
  const std::string code = "handoff-0123456789abcdef";
  open.insert(open.end(), {"xdg-open", "voxkite://auth-callback?code=" + code});
  // The running program took the link: its page hands the code to the maker's API.
  // The page listens once it has loaded, which may come after the window: until the
  // code arrives the link is opened again, every few seconds.
  bool exchanged = false;
  for (int attempt = 0; attempt < 10 && !exchanged; ++attempt) {
    ASSERT_EQ(run_command(open), 0) << "xdg-open " << in_account("xdg-open voxkite://auth-callback?code=y");
    exchanged = pump_until([&] { return services.sessions.count("/v1/session/handoff/exchange") > 0; }, 3s);
  }
  ASSERT_TRUE(exchanged) << program.log();
  EXPECT_EQ(services.sessions.requests_to("/v1/session/handoff/exchange").front().body, "{\"code\":\"" + code + "\"}");
  EXPECT_TRUE(program.running()) << program.log();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
