// history.json that cannot be read for a moment (the process is out of descriptors)
// is not damaged: the append fails with the reason and the file and its entries stay.
#include "base/clock.hpp"
#include "base/fs.hpp"
#include "src/history/history.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

using namespace voxkite;
using namespace voxkite::history;

TEST(HistoryReadError, AnAppendThatCannotReadTheFileLeavesItAndItsEntriesAlone) {
  test::TempDir dir;
  auto file = dir / "history.json";
  HistoryState state;
  ManualClock clock;
  auto where = fixed_history_path(file);
  append_history_entry(state, where, HistoryEntry{.id = "kept", .transcript_native = "first words"}, clock);
  auto before = fs::read_file(file);
  ASSERT_TRUE(before);
  ASSERT_NE(before->find("first words"), std::string::npos);

  test::LogCapture log;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = 0;  // no new descriptor at all; the open ones stay usable
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  append_history_entry(state, where, HistoryEntry{.id = "new", .transcript_native = "second words"}, clock);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  EXPECT_EQ(fs::read_file(file), before);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"history.json"}) << "the file was moved aside";
  ASSERT_EQ(log.err().size(), 1u);
  EXPECT_EQ(log.err()[0], "[zerin] failed to write history: read " + file.string() + ": Too many open files");

  // With descriptors again, the next append keeps both.
  append_history_entry(state, where, HistoryEntry{.id = "later", .transcript_native = "third words"}, clock);
  auto after = fs::read_file(file);
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("first words"), std::string::npos);
  EXPECT_NE(after->find("third words"), std::string::npos);
}
