// link: voxkite_platform
// The folders the program reads from the environment, as the desktop names them.
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace voxkite;
namespace stdfs = std::filesystem;

namespace {

// Sets an environment variable for the test's lifetime.
class EnvVar {
 public:
  // The old value is copied because setenv may invalidate the pointer getenv returned. The name is
  // kept only as a pointer, so pass a literal. A null value unsets the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was unset before, so that the destructor unsets it again and does not
  // leave it as an empty string.
  std::optional<std::string> old_;
};

}  // namespace

TEST(Paths, AppDataFolderFollowsXdgDataHome) {
  // Created once, before any variable is changed: the cases below pass only if the environment is
  // read at each call. Each block restores its variables before the next begins.
  auto paths = platform::system_paths();
  {
    EnvVar xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(*platform::app_data_folder(*paths, "com.voxkite.app"), stdfs::path("/srv/data/com.voxkite.app"));
  }
  {
    // A relative XDG_DATA_HOME is ignored, as the base-directory rules say.
    EnvVar xdg("XDG_DATA_HOME", "relative/data");
    EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(*platform::app_data_folder(*paths, "com.voxkite.app"), stdfs::path("/home/someone/.local/share/com.voxkite.app"));
  }
  {
    EnvVar xdg("XDG_DATA_HOME", nullptr);
    EnvVar home("HOME", "/home/other");
    EXPECT_EQ(*platform::app_data_folder(*paths, "com.voxkite.app"), stdfs::path("/home/other/.local/share/com.voxkite.app"));
  }
}

TEST(Paths, CacheFolderAndTheProgramsOwnFile) {
  auto paths = platform::system_paths();
  {
    EnvVar xdg("XDG_CACHE_HOME", "/srv/cache");
    EXPECT_EQ(paths->cache_home(), stdfs::path("/srv/cache"));
  }
  {
    EnvVar xdg("XDG_CACHE_HOME", nullptr);
    EnvVar home("HOME", "/home/other");
    EXPECT_EQ(paths->cache_home(), stdfs::path("/home/other/.cache"));
    EXPECT_EQ(paths->home(), stdfs::path("/home/other"));
  }
  // The name is that of this test's own binary, so renaming the build target breaks this check.
  auto exe = paths->executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "unit_paths_test");
}
