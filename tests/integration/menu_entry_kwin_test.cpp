// compositor: kwin --no-xwayland
// KWin grants its fake input (the paste keys) to the program through the link handler
// the program writes at its start, as KWin reads it: an Exec naming the program
// through its link (a folder with a blank, non-ASCII letters and a "%") followed by
// "%u". The program here is the tests' fake-input client under the program's name,
// which exits 0 when KWin offers the interface and 2 when it does not; a copy of it
// that no entry names is the control.
#include "shell/gtk/url_scheme.hpp"

#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace voxkite;
using namespace std::chrono_literals;

namespace {

int exit_code(const std::filesystem::path& program) {
  const int status = std::system(("'" + program.string() + "' 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MenuEntryKwin, TheLinkHandlerGrantsFakeInputToTheProgramInAnyFolder) {
  const char* build = std::getenv("VOXKITE_BUILD_DIR");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(build && data_home) << "VOXKITE_BUILD_DIR and XDG_DATA_HOME";
  const auto client = std::filesystem::path(build) / "tests" / "kwin_fake_keys";
  ASSERT_TRUE(std::filesystem::exists(client)) << client;

  test::TempDir dir;
  const auto program = dir / "100% Äpps" / "Vox Kite" / "VoxKite-main";
  const auto control = dir / "other" / "VoxKite-main";
  for (const auto& p : {program, control}) {
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::copy_file(client, p);
  }
  ASSERT_EQ(exit_code(program), 2) << "KWin offers fake input to a program no entry names";

  // The folders KWin reads are the session's: a scheme of this run's own names the file.
  const auto apps = std::filesystem::path(data_home) / "applications";
  const std::string scheme = "voxkite-kwin-test-" + std::to_string(::getpid());
  auto entry = shell::gtk::register_schemes({{scheme}, "VoxKite", program, apps});
  ASSERT_TRUE(entry) << entry.error();
  const std::string text = fs::read_file(*entry).value_or("");
  EXPECT_EQ(text.find("\nExec=\""), std::string::npos) << "the program is named through its link\n" << text;

  // KWin notices a new entry within a second or two.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  int code = -1;
  while ((code = exit_code(program)) != 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(250ms);
  EXPECT_EQ(code, 0) << "KWin did not offer fake input through\n" << text;
  EXPECT_EQ(exit_code(control), 2) << "the grant is the entry's alone";

  std::error_code ec;
  std::filesystem::remove(*entry, ec);
  std::filesystem::remove(std::filesystem::path(data_home) / shell::gtk::kLinkFolder / "VoxKite-main", ec);
}

}  // namespace
