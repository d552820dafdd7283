// The release's launcher: a program whose libraries this system lacks is not started,
// and one sentence names them and the packages that bring them (each package once); with every
// library found (in the system's folders or where the loader is told to look) the
// program itself runs, with the launcher's arguments.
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

using Outcome = test::CommandOutcome;
Outcome run(const std::string& command) { return test::run_command(command); }

TEST(ReleaseLauncher, AMissingLibraryIsNamedWithItsPackageInOneSentence) {
  const char* data = std::getenv("VOXKITE_TEST_DATA");
  ASSERT_NE(data, nullptr);
  const auto launcher = std::filesystem::path(data).parent_path().parent_path() / "packaging" / "launcher.sh";
  test::TempDir dir;
  const auto folder = dir / "VoxKite";
  const auto libs = dir / "libs";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(libs);
  // A program that needs a library of its own, which is then taken away.
  ASSERT_TRUE(fs::write_file_atomic(dir / "lib.c", "int voxkite_absent(void) { return 7; }\n"));
  ASSERT_TRUE(fs::write_file_atomic(dir / "other.c", "int voxkite_other(void) { return 0; }\n"));
  ASSERT_TRUE(fs::write_file_atomic(dir / "main.c", "#include <stdio.h>\nint voxkite_absent(void);\n"
                                                     "int voxkite_other(void);\n"
                                                     "int main(int c, char** v) {\n"
                                                     "  printf(\"ran %d %s\\n\", voxkite_absent() + voxkite_other(), c > 1 ? v[1] : \"\");\n"
                                                     "  return 0;\n}\n"));
  const std::string build =
      "cd '" + dir.path().string() + "' && " +
      "gcc -shared -fPIC -Wl,-soname,libvoxkite-absent.so.1 -o libs/libvoxkite-absent.so.1 lib.c && " +
      "gcc -shared -fPIC -Wl,-soname,libvoxkite-other.so.1 -o libs/libvoxkite-other.so.1 other.c && " +
      "gcc -o VoxKite/VoxKite-main main.c -Llibs -l:libvoxkite-absent.so.1 -l:libvoxkite-other.so.1 && " +
      // The command launcher needs what the program needs; here it is the program too.
      "cp VoxKite/VoxKite-main VoxKite/VoxKite.bin && " +
      "sed 's|@LIBRARIES@|libc.so.6:libc6 libvoxkite-absent.so.1:libvoxkite-absent1 libvoxkite-other.so.1:libvoxkite-absent1|' '" +
      launcher.string() +
      "' > VoxKite/VoxKite && chmod 755 VoxKite/VoxKite";
  ASSERT_EQ(std::system(build.c_str()), 0) << build;

  // From a terminal's session: no desktop to tell besides standard error.
  const std::string start = "env -u DISPLAY -u WAYLAND_DISPLAY '" + (folder / "VoxKite").string() + "' --flag 2>&1";
  const Outcome missing = run("env -u LD_LIBRARY_PATH " + start);
  EXPECT_EQ(missing.code, 127);
  EXPECT_EQ(missing.out,
            "VoxKite can't start because this system lacks libvoxkite-absent.so.1, libvoxkite-other.so.1: install them "
            "with \"sudo apt install libvoxkite-absent1\".\n");

  // One of them found where the loader is told to look: only the other is named.
  std::filesystem::create_directories(dir / "some");
  std::filesystem::copy_file(libs / "libvoxkite-other.so.1", dir / "some" / "libvoxkite-other.so.1");
  const Outcome one = run("LD_LIBRARY_PATH='" + (dir / "some").string() + "' " + start);
  EXPECT_EQ(one.code, 127);
  EXPECT_EQ(one.out,
            "VoxKite can't start because this system lacks libvoxkite-absent.so.1: install it with \"sudo apt install "
            "libvoxkite-absent1\".\n");

  // Where the loader is told to look, the library is found and the program runs.
  const Outcome found = run("LD_LIBRARY_PATH='" + libs.string() + "' " + start);
  EXPECT_EQ(found.code, 0);
  EXPECT_EQ(found.out, "ran 7 --flag\n");
  // Started through a link to it (from a folder on PATH), it finds its own folder.
  std::filesystem::create_symlink(folder / "VoxKite", dir / "voxkite-link");
  const Outcome linked = run("LD_LIBRARY_PATH='" + libs.string() + "' env -u DISPLAY -u WAYLAND_DISPLAY '" +
                             (dir / "voxkite-link").string() + "' x 2>&1");
  EXPECT_EQ(linked.out, "ran 7 x\n");
}

}  // namespace
