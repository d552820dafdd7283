// `scripts/package 9.9.9` in a fresh clone, as the README's section says: it installs
// what the build needs itself (the page's npm packages are not there in a clone) and
// makes the package.
#include "base/fs.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace voxkite;

namespace {

const std::filesystem::path kSource = test::source_dir();

TEST(PackageScriptFreshClone, AFreshCloneMakesAPackageAsTheReadmeSays) {
  test::TempDir dir;
  const auto clone = dir / "clone";
  const std::string command = "git clone -q '" + kSource.string() + "' '" + clone.string() + "' && cd '" +
                              clone.string() + "' && scripts/package 9.9.9 > '" + (dir / "log").string() + "' 2>&1";
  const int code = std::system(command.c_str());
  EXPECT_EQ(code, 0) << fs::read_file(dir / "log").value_or("");
  EXPECT_TRUE(std::filesystem::exists(clone / "dist" / "VoxKite-9.9.9-linux-x86_64.tar.gz"))
      << fs::read_file(dir / "log").value_or("");
}

}  // namespace
