// The atomic writer of the program's own files: modes, error texts, links, what a
// failing system call leaves behind, and the clean-up of interrupted writes.
#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

using namespace voxkite;
using test::TempDir;

namespace {

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// keeps the set-user, set-group and sticky bits, so an unexpected one makes a comparison fail.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts the entries of the process's descriptor table under /proc, which ties this helper to
// Linux. The iterator holds a descriptor of its own while it runs; that adds the same amount to
// each count, so two counts can be compared but one alone is not exact.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Directory order is unspecified, so the names are sorted to make comparison with a literal list
// stable. Names starting with a dot are included, which is how a leftover temporary would show up;
// subfolders are listed but not entered.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the seam saw: for each fsync, whether it was a folder.
std::vector<bool> g_synced_folders;
int g_fail_with = 0;
// Notes the kind of descriptor and then passes on to the real fsync, so the writer sees genuine
// results while the order is recorded.
int recording_fsync(int fd) {
  struct stat st {};
  fstat(fd, &st);
  g_synced_folders.push_back(S_ISDIR(st.st_mode));
  return ::fsync(fd);
}
int failing_fsync(int) {
  errno = g_fail_with;
  return -1;
}
int failing_fchmod(int, mode_t) {
  errno = g_fail_with;
  return -1;
}

// Installs a set of system calls for the writer and puts the previous set back on destruction. The
// destructor also runs when an ASSERT leaves the test early; without that, the failing calls would
// stay in place for later tests in the same process.
class Seam {
 public:
  explicit Seam(fs::WriterCalls calls) : previous_(fs::set_writer_calls(calls)) {}
  ~Seam() { fs::set_writer_calls(previous_); }

 private:
  fs::WriterCalls previous_;
};

}  // namespace

TEST(AtomicWrite, NewFilesAreTheUsersAloneAndSoAreTheFoldersMadeForThem) {
  TempDir dir;
  // This mask alone would let group and others read new files and enter new folders, so 0600 and
  // 0700 below must come from the writer itself.
  umask(022);
  auto target = dir / "data" / "users" / "_logged_out" / "config.json";
  ASSERT_TRUE(fs::write_file_atomic(target, "{}"));
  EXPECT_EQ(mode_of(target), 0600u);
  for (auto folder : {dir / "data", dir / "data" / "users", dir / "data" / "users" / "_logged_out"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  // An explicit mode is kept, and replacing a file gives it the mode asked for.
  ASSERT_TRUE(fs::write_file_atomic(target, "{}", 0644));
  // The mode follows the latest call, not the file being replaced: 0644 when asked for, then back
  // to 0600 when the argument is left out.
  EXPECT_EQ(mode_of(target), 0644u);
  ASSERT_TRUE(fs::write_file_atomic(target, "{}"));
  EXPECT_EQ(mode_of(target), 0600u);
  // A folder that exists keeps its mode.
  std::filesystem::create_directory(dir / "shared");
  chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(fs::write_file_atomic(dir / "shared" / "a.json", "1"));
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
  ASSERT_TRUE(fs::create_folders(dir / "made" / "here"));
  EXPECT_EQ(mode_of(dir / "made"), 0700u);
  EXPECT_EQ(mode_of(dir / "made" / "here"), 0700u);
}

// A target that is itself a folder fails in the "write" stage, while a regular file standing where
// a parent folder is needed fails in the "create" stage. Both messages carry the path the caller
// gave, not the name of a temporary.
TEST(AtomicWrite, ErrorsNameTheTargetAndTheReasonOnly) {
  TempDir dir;
  std::filesystem::create_directories(dir / "history.json" / "inner");
  std::ofstream(dir / "file") << "x";
  struct Case {
    std::filesystem::path target;
    std::string error;
  };
  const Case cases[] = {
      {dir / "history.json", "write " + (dir / "history.json").string() + ": Is a directory"},
      {dir / "file" / "config.json", "create " + (dir / "file" / "config.json").string() + ": Not a directory"},
      {dir / "file" / "sub" / "config.json", "create " + (dir / "file" / "sub" / "config.json").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = fs::write_file_atomic(c.target, "[]");
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error(), c.error);
  }
  // The failed attempts left no temporary next to the targets, and the folder in the way keeps its
  // content.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "history.json"}));
  EXPECT_EQ(names_in(dir / "history.json"), (std::vector<std::string>{"inner"}));
}

TEST(AtomicWrite, AFailingFlushOrModeChangeFailsTheWriteAndLeavesNothingOpenOrBehind) {
  struct Case {
    const char* name;
    fs::WriterCalls calls;
    int err;
  };
  const Case cases[] = {
      {"fsync", {&failing_fsync, &::fchmod}, EIO},
      {"fsync on a full disk", {&failing_fsync, &::fchmod}, ENOSPC},
      {"fchmod", {&::fsync, &failing_fchmod}, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto target = dir / "config.json";
    // Written with the real calls, so there is old content to survive the failed replacement.
    ASSERT_TRUE(fs::write_file_atomic(target, "old"));
    g_fail_with = c.err;
    // Taken after the first write and outside the seam, so a descriptor leaked on the failure path
    // is the difference looked for.
    const auto before = open_descriptors();
    {
      // The inner block ends the seam before the checks below, which then run with the real calls
      // restored.
      Seam seam(c.calls);
      auto r = fs::write_file_atomic(target, "new");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "write " + target.string() + ": " + std::strerror(c.err));
    }
    EXPECT_EQ(open_descriptors(), before) << "a descriptor was left open";
    EXPECT_EQ(*fs::read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.json"}));
  }
}

TEST(AtomicWrite, TheFolderIsSyncedAfterTheFile) {
  TempDir dir;
  g_synced_folders.clear();
  Seam seam({&recording_fsync, &::fchmod});
  ASSERT_TRUE(fs::write_file_atomic(dir / "history.json", "[]"));
  // The file is flushed first and its folder second. The folder entry must be flushed too for the
  // new name to last through a crash, and flushing the file beforehand keeps that name from
  // pointing at missing data.
  EXPECT_EQ(g_synced_folders, (std::vector<bool>{false, true}));
}

// Writing through a link must replace the file at its end; a rename onto the link itself would
// turn the link into a regular file and leave the real file stale.
TEST(AtomicWrite, ALinkedFileIsWrittenThroughAndTheLinkStays) {
  TempDir dir;
  std::filesystem::create_directories(dir / "dotfiles");
  std::filesystem::create_directories(dir / "app");
  std::ofstream(dir / "dotfiles" / "config.json") << "old";
  struct Case {
    const char* name;
    std::filesystem::path link;
    std::filesystem::path points_to;  // as written in the link
    std::filesystem::path file;       // where the bytes end
  };
  // The order matters: c.json points to b.json, which the case before it creates. Relative targets
  // are resolved from the folder of the link, so "../dotfiles/config.json" in app leads to
  // dotfiles. The dangling case creates the missing file.
  const Case cases[] = {
      {"absolute", dir / "app" / "a.json", dir / "dotfiles" / "config.json", dir / "dotfiles" / "config.json"},
      {"relative", dir / "app" / "b.json", "../dotfiles/config.json", dir / "dotfiles" / "config.json"},
      {"a chain", dir / "app" / "c.json", "b.json", dir / "dotfiles" / "config.json"},
      {"dangling", dir / "app" / "d.json", "../dotfiles/new.json", dir / "dotfiles" / "new.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_symlink(c.points_to, c.link);
    // The case name is the content, so a write that did nothing cannot pass on what an earlier
    // case left in the same config.json.
    ASSERT_TRUE(fs::write_file_atomic(c.link, c.name));
    EXPECT_TRUE(std::filesystem::is_symlink(c.link));
    EXPECT_EQ(std::filesystem::read_symlink(c.link), c.points_to);
    EXPECT_EQ(*fs::read_file(c.file), c.name);
  }
  EXPECT_EQ(names_in(dir / "dotfiles"), (std::vector<std::string>{"config.json", "new.json"}));
  EXPECT_EQ(names_in(dir / "app"), (std::vector<std::string>{"a.json", "b.json", "c.json", "d.json"}));
  // A link to itself has no final file; the write must end with ELOOP instead of following it
  // forever.
  std::filesystem::create_symlink("loop.json", dir / "app" / "loop.json");
  auto looped = fs::write_file_atomic(dir / "app" / "loop.json", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "write " + (dir / "app" / "loop.json").string() + ": " + std::strerror(ELOOP));
}

TEST(AtomicWrite, OnlyTheWritersOwnTemporariesAreCleanedUp) {
  TempDir dir;
  // A temporary is some name, then ".tmp-", then exactly six letters or digits at the very end. In
  // the last entry the final marker decides, although the name starts with another one.
  const char* stale[] = {"config.json.tmp-AbC123", "history.json.tmp-000000", ".tmp-x.tmp-zzzzzz"};
  // Each misses the pattern in one way: no marker, five characters, seven, a hyphen among the six,
  // nothing before the marker, or more text after it.
  const char* kept[] = {"config.json", "notes.tmp-12345", "x.tmp-ABCDEFG", "x.tmp-ab-cde", ".tmp-abcdef", "a.tmp-abcdef.bak"};
  for (auto n : stale) std::ofstream(dir / n) << "partial";
  for (auto n : kept) std::ofstream(dir / n) << "keep";
  // The name alone is not enough: a folder and a symbolic link with matching names both stay. The
  // matching file below users stays as well, because the clean-up does not descend into
  // subfolders.
  std::filesystem::create_directories(dir / "users.tmp-abcdef");
  std::filesystem::create_directories(dir / "users");
  std::ofstream(dir / "users" / "config.json.tmp-AbC123") << "below";
  std::filesystem::create_symlink(dir / "config.json", dir / "link.tmp-qwerty");
  EXPECT_EQ(fs::remove_stale_temporaries(dir.path()), 3u);
  std::vector<std::string> left(std::begin(kept), std::end(kept));
  left.push_back("link.tmp-qwerty");
  left.push_back("users");
  left.push_back("users.tmp-abcdef");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(dir.path()), left);
  EXPECT_TRUE(std::filesystem::exists(dir / "users" / "config.json.tmp-AbC123"));
  // A folder that does not exist counts as nothing to clean, not as an error.
  EXPECT_EQ(fs::remove_stale_temporaries(dir / "missing"), 0u);
}
