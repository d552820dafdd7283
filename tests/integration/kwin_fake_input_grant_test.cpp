// compositor: kwin --no-xwayland
// KWin's fake input road as a program's first start meets it: the program writes the
// desktop entry that asks for the interface moments before it opens the road, while
// KWin still keeps its earlier reading of the desktop files (it looks again at most
// every 1.5 s, and keeps its answer for a connection). The road asks again until KWin
// has read the entry, within a bound: an entry that names another program leaves the
// refusal as it was.
#include "platform/wayland_roads.hpp"

#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace voxkite;

namespace {

std::string entry_naming(const std::string& program) {
  return "[Desktop Entry]\nType=Application\nName=VoxKite grant test\nExec=" + program +
         " %u\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
}

TEST(KwinFakeInputGrant, AnEntryWrittenMomentsBeforeTheRoadOpensGrantsItAndOneForAnotherProgramDoesNot) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data_home) << "XDG_DATA_HOME (scripts/test-session)";
  const auto apps = std::filesystem::path(data_home) / "applications";
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_EQ(self.find_first_of(" \"'\\%$`"), std::string::npos) << "the entry names " << self << " as it is";
  const std::string tag = std::to_string(::getpid());

  // Just written, but for another program: KWin reads it and still refuses this one.
  const auto other = apps / ("voxkite-grant-test-other-" + tag + ".desktop");
  ASSERT_TRUE(fs::write_file_atomic(other, entry_naming("/nonexistent/VoxKite-main"), 0644));
  auto refused = platform::kwin_fake_input_synth();
  EXPECT_FALSE(refused) << "KWin offers its fake input to a program no entry names";
  if (!refused) EXPECT_NE(refused.error().find("org_kde_kwin_fake_input"), std::string::npos) << refused.error();

  // KWin has looked at the desktop files just now: the entry for this program, written
  // this moment, is read at its next look.
  const auto own = apps / ("voxkite-grant-test-" + tag + ".desktop");
  ASSERT_TRUE(fs::write_file_atomic(own, entry_naming(self), 0644));
  auto granted = platform::kwin_fake_input_synth();
  ASSERT_TRUE(granted) << granted.error();
  auto session = (*granted)->open_session();
  EXPECT_TRUE(session) << session.error();

  std::error_code ec;
  std::filesystem::remove(other, ec);
  std::filesystem::remove(own, ec);
}

}  // namespace
