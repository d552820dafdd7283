// compositor: sway --no-xwayland
// The record of sway bindings that a process leaves in the runtime folder, on a real
// headless sway, against hostile or outdated records:
// - a record of an ended process is taken back binding by binding (a release binding
//   after its release), and only where sway shows (by running it) that the binding is
//   still that process's command: a key bound since by someone else, or not at all,
//   is left as it is;
// - a record larger than any the program writes (a 64 MiB one; one of 5,000 bindings)
//   is not read: memory stays flat and nothing is sent to sway;
// - the program's own record is written in place of a link standing there, never
//   through it, and removed once the program holds nothing in sway.
#include <gtest/gtest.h>

#include "platform/sway/sway_ipc.hpp"
#include "platform/sway/sway_keys.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sway_binding_watcher.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace voxkite {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void type(const std::string& args) { ASSERT_EQ(std::system(("wtype -s 60 " + args).c_str()), 0) << args; }

// A command straight to sway (a binding made by "someone else").
void sway(const std::string& command) {
  auto c = platform::sway::Connection::open(std::getenv("SWAYSOCK"), 2000ms);
  ASSERT_TRUE(c) << c.error();
  auto r = c->run_command(command, 2000ms);
  ASSERT_TRUE(r) << command << ": " << r.error();
}
void unbind_quietly(const std::string& key) {
  if (auto c = platform::sway::Connection::open(std::getenv("SWAYSOCK"), 2000ms)) (void)c->run_command("unbindsym " + key, 2000ms);
}

// The pid of a process that has ended.
pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

fs::path record_of(long pid) { return fs::path(std::getenv("XDG_RUNTIME_DIR")) / fmt::format("voxkite-sway-{}.bindings", pid); }

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool logged(const test::LogCapture& logs, const std::string& part, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& lines : {logs.out(), logs.err()})
      for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

struct SwayRecordTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(std::getenv("SWAYSOCK")) << "no sway session";
    ASSERT_TRUE(std::getenv("XDG_RUNTIME_DIR"));
    ASSERT_TRUE(watcher.ok());
    sway("bindsym --no-repeat F5 nop sentinel");
  }
  void TearDown() override {
    if (keys) keys->remove_all();
    for (const auto& key : {"F5", "F6", "F7", "F8", "--release F9"}) unbind_quietly(key);
  }
  void start() {
    auto made = platform::make_sway_keys(std::getenv("SWAYSOCK"));
    ASSERT_TRUE(made) << made.error();
    keys = *made;
  }
  // Presses `key`, then F5 (a binding of the test's own, run after it) to know sway
  // has handled the press; the commands sway ran for `key`.
  std::vector<std::string> press(const std::string& key) {
    watcher.clear();
    type("-k " + key + " -k F5");
    EXPECT_TRUE(watcher.saw("nop sentinel"));
    std::vector<std::string> ran = watcher.seen();
    if (!ran.empty() && ran.back() == "nop sentinel") ran.pop_back();
    return ran;
  }

  test::LogCapture logs;
  test::BindingWatcher watcher;
  std::shared_ptr<platform::SwayKeys> keys;
};

TEST_F(SwayRecordTest, AnEndedProcessesBindingIsTakenBackOnlyWhereSwayStillRunsItsCommand) {
  const pid_t gone = ended_pid();
  const std::string its_own = fmt::format("nop voxkite-{}-0 c1", gone);
  const std::string its_release = fmt::format("nop voxkite-{}-0 k120 up", gone);
  // Since that process ended: F7 became someone else's, F6 nobody's; F8 and F9's
  // release binding are still its own.
  sway("bindsym --no-repeat F7 nop someone-else");
  sway("bindsym --no-repeat F8 " + its_own);
  sway("bindsym --release F9 " + its_release);
  write(record_of(gone), fmt::format("socket {}\nstart 1\nbound F6\nbound F7\nbound F8\nbound --release F9\n",
                                     std::getenv("SWAYSOCK")));
  start();
  ASSERT_TRUE(logged(logs, fmt::format("an ended VoxKite process (pid {}) left a record of 4", gone)));

  // Nothing was sent at start: F7 is someone else's still.
  EXPECT_EQ(press("F7"), std::vector<std::string>{"nop someone-else"});
  // F8 runs the ended process's command, which shows it is that process's: taken back.
  EXPECT_EQ(press("F8"), std::vector<std::string>{its_own});
  EXPECT_TRUE(logged(logs, fmt::format("took back the sway binding F8 that an ended VoxKite process (pid {}) left", gone)));
  EXPECT_EQ(press("F8"), std::vector<std::string>{}) << "F8 is bound no more";
  // A release binding goes once sway has run it at the release.
  EXPECT_EQ(press("F9"), std::vector<std::string>{its_release});
  EXPECT_TRUE(logged(logs, "took back the sway binding --release F9"));
  EXPECT_EQ(press("F9"), std::vector<std::string>{});
  EXPECT_EQ(press("F7"), std::vector<std::string>{"nop someone-else"});
  EXPECT_TRUE(fs::exists(record_of(gone))) << "F6 and F7 are not known to be taken back";

  // A reload takes every runtime binding away, what the record names with them.
  (void)std::system("swaymsg -q reload");
  EXPECT_TRUE(logged(logs, "bound again", 20s));
  EXPECT_FALSE(fs::exists(record_of(gone)));
}

TEST_F(SwayRecordTest, ARecordLargerThanAnyTheProgramWritesIsNotRead) {
  struct Case {
    const char* name;
    int bindings;             // "bound F7" lines
    std::size_t filler_mib;   // then a line of this many MiB
  };
  for (const Case& c : {Case{"64 MiB", 1, 64}, Case{"5,000 bindings", 5000, 0}}) {
    SCOPED_TRACE(c.name);
    sway("bindsym --no-repeat F7 nop someone-else");
    const pid_t gone = ended_pid();
    {
      // Written piece by piece: the test's own memory stays small.
      std::ofstream out(record_of(gone), std::ios::binary | std::ios::trunc);
      out << "socket " << std::getenv("SWAYSOCK") << "\nstart 1\n";
      for (int i = 0; i < c.bindings; ++i) out << "bound F7\n";
      const std::string mib(1u << 20, 'x');
      for (std::size_t i = 0; i < c.filler_mib; ++i) out << mib;
      out << "\n";
    }
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    start();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 8 * 1024) << "kB more at the peak";
    EXPECT_TRUE(logged(logs, fmt::format("{} is not a record that VoxKite writes", record_of(gone).string())));
    EXPECT_EQ(press("F7"), std::vector<std::string>{"nop someone-else"}) << "F7 is someone else's still";
    keys->remove_all();
    keys.reset();
    fs::remove(record_of(gone));
  }
}

TEST_F(SwayRecordTest, TheOwnRecordTakesTheLinksPlaceAndGoesWhenNothingIsHeld) {
  test::TempDir elsewhere;
  const fs::path victim = elsewhere / "a file of the user's";
  write(victim, "the user's own text\n");
  fs::permissions(victim, fs::perms(0644));
  const fs::path mine = record_of(::getpid());
  fs::create_symlink(victim, mine);

  start();
  ASSERT_TRUE(keys->register_chord(platform::Chord{platform::kChordCtrl | platform::kChordAlt, "F9"}, nullptr));
  keys->set_swallowed({165});
  keys->set_kept_in_hold({27});
  EXPECT_EQ(read(victim), "the user's own text\n");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by the record";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string record = read(mine);
  for (const char* b : {"bound Ctrl+Mod1+F9\n", "bound --release Alt_R\n", "bound Mod1+Escape\n"})
    EXPECT_NE(record.find(b), std::string::npos) << b << record;

  // The program's end: every binding removed, and the record with them.
  keys->remove_all();
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine)));
  EXPECT_EQ(read(victim), "the user's own text\n");
}

}  // namespace
}  // namespace voxkite
