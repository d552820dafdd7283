// display: private
// bus: private
// The release's launcher started from a menu, where nobody reads standard error: the
// sentence naming a missing library and its package also reaches the desktop, in a
// notification where a notification service answers (dunst, started by the bus as
// a desktop has it), else in a dialog.
#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include "tests/support/command_output.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace voxkite;
using namespace std::chrono_literals;

namespace {

using Outcome = test::CommandOutcome;
Outcome run(const std::string& command) { return test::run_command(command); }

template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

const std::string kSentence =
    "VoxKite can't start because this system lacks libvoxkite-absent.so.1: install it with \"sudo apt install "
    "libvoxkite-absent1\".";

struct LauncherNotice : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path start;

  void SetUp() override {
    const char* data = std::getenv("VOXKITE_TEST_DATA");
    ASSERT_NE(data, nullptr);
    const auto launcher = std::filesystem::path(data).parent_path().parent_path() / "packaging" / "launcher.sh";
    std::filesystem::create_directories(dir / "VoxKite");
    std::filesystem::create_directories(dir / "libs");
    ASSERT_TRUE(fs::write_file_atomic(dir / "lib.c", "int voxkite_absent(void) { return 7; }\n"));
    ASSERT_TRUE(fs::write_file_atomic(dir / "main.c", "int voxkite_absent(void);\nint main(void) { return voxkite_absent(); }\n"));
    const std::string build = "cd '" + dir.path().string() + "' && " +
                              "gcc -shared -fPIC -Wl,-soname,libvoxkite-absent.so.1 -o libs/libvoxkite-absent.so.1 lib.c && " +
                              "gcc -o VoxKite/VoxKite-main main.c -Llibs -l:libvoxkite-absent.so.1 && " +
                              "sed 's|@LIBRARIES@|libvoxkite-absent.so.1:libvoxkite-absent1|' '" + launcher.string() +
                              "' > VoxKite/VoxKite && chmod 755 VoxKite/VoxKite";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    start = dir / "VoxKite" / "VoxKite";
  }
};

// The process that owns a name on the session bus, or 0.
pid_t owner_of(const std::string& name) {
  const Outcome r = run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                        "--method org.freedesktop.DBus.GetConnectionUnixProcessID " + name + " 2>/dev/null");
  unsigned pid = 0;
  return r.code == 0 && std::sscanf(r.out.c_str(), "(uint32 %u,)", &pid) == 1 ? static_cast<pid_t>(pid) : 0;
}

TEST_F(LauncherNotice, AMissingLibraryIsSaidInANotificationWhereAServiceAnswers) {
  // Standard error goes to a file, as a menu's start sends it to a log.
  const Outcome started = run("'" + start.string() + "' 2>'" + (dir / "err").string() + "'");
  EXPECT_EQ(started.code, 127);
  EXPECT_EQ(fs::read_file(dir / "err").value_or(""), kSentence + "\n");
  const pid_t daemon = owner_of("org.freedesktop.Notifications");
  ASSERT_NE(daemon, 0) << "the bus started no notification service";
  // On the screen until closed; once closed, in the service's history.
  EXPECT_TRUE(wait_until([&] { return std::atoi(run("dunstctl count displayed").out.c_str()) == 1; }, 10s));
  EXPECT_EQ(run("dunstctl close-all").code, 0);
  std::string history;
  EXPECT_TRUE(wait_until([&] { return (history = run("dunstctl history 2>&1").out).find("lacks libvoxkite-absent.so.1") !=
                                      std::string::npos; }, 10s))
      << history;
  EXPECT_NE(history.find("VoxKite can't start"), std::string::npos) << history;
  EXPECT_NE(history.find("sudo apt install libvoxkite-absent1"), std::string::npos) << history;
  ::kill(daemon, SIGTERM);
}

TEST_F(LauncherNotice, WithoutANotificationServiceADialogSaysIt) {
  // No session bus at all: nothing answers a notification.
  const Outcome started = run("env -u DBUS_SESSION_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent '" +
                              start.string() + "' 2>/dev/null");
  EXPECT_EQ(started.code, 127);
  std::string window;
  ASSERT_TRUE(wait_until([&] {
    window = run("xdotool search --onlyvisible --name '^(VoxKite|xmessage)$' 2>/dev/null | head -n1").out;
    return !window.empty();
  }, 20s)) << "no dialog on the screen";
  window.erase(window.find_last_not_of("\n") + 1);
  if (const char* folder = std::getenv("VOXKITE_SCREENSHOTS"))
    (void)std::system(("import -window " + window + " '" + std::string(folder) + "/launcher-dialog.png'").c_str());
  const Outcome pid = run("xdotool getwindowpid " + window);
  if (pid.code == 0 && std::atoi(pid.out.c_str()) > 0) ::kill(std::atoi(pid.out.c_str()), SIGTERM);
}

}  // namespace
