// The README's apt line brings every library the packaged programs (VoxKite-main and
// the command launcher) load on Debian 12, with its packages' dependencies and
// recommended packages and the base system: scripts/check-libraries, on the programs
// of this build. A line that lacks a package is caught, naming the library.
#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include "tests/support/command_output.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace voxkite;

namespace {

const std::filesystem::path kSource = test::source_dir();
const std::filesystem::path kBuild = test::build_dir();
using Outcome = test::CommandOutcome;

Outcome check(const std::string& readme_option) {
  const std::string command = "'" + (kSource / "scripts" / "check-libraries").string() + "' " + readme_option + " '" +
                              (kBuild / "VoxKite-main").string() + "' '" + (kBuild / "VoxKite").string() + "' 2>&1";
  return test::run_command(command);
}

TEST(PackageLibraries, TheReadmesAptLineBringsEveryLibraryTheProgramsLoad) {
  const Outcome r = check("");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

TEST(PackageLibraries, ALineWithoutAPackageTheProgramNeedsIsCaught) {
  auto readme = fs::read_file(kSource / "README.md");
  ASSERT_TRUE(readme);
  const auto at = readme->find(" libxres1");
  ASSERT_NE(at, std::string::npos) << "the README's apt line names libxres1";
  readme->erase(at, 9);
  test::TempDir dir;
  ASSERT_TRUE(fs::write_file_atomic(dir / "README.md", *readme));
  const Outcome r = check("--readme '" + (dir / "README.md").string() + "'");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("libXRes.so.1 (libxres1) is not brought by the README's apt line"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("add to it: libxres1\n"), std::string::npos) << r.out;
}

}  // namespace
