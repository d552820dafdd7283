/*
 * Exercises the small base helpers the rest of the program builds on: UTF-8 text, atomic file
 * writes, named threads, the log and the manual clock. The text cases spell characters as raw
 * bytes, so the gap between bytes and characters is visible. The thread cases read the name and
 * stack size from inside the new thread and look at the result after joining it. The log case
 * swaps in its own sink and puts the old one back before checking what was captured.
 */
#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <vector>

using namespace voxkite;

// The accented letter takes two bytes, so a cut after 2 characters keeps 3 bytes. The emoji takes
// four bytes and counts as one character.
TEST(Text, TruncateCountsCharactersNotBytes) {
  EXPECT_EQ(text::truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(text::truncate_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(text::truncate_chars("abc", 10), "abc");
  EXPECT_EQ(text::truncate_chars("abc", 0), "");
  EXPECT_EQ(text::char_count("h\xC3\xA9llo"), 5u);
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  // no-break space, ideographic space, line separator, tabs and newlines go; zero-width space stays.
  EXPECT_EQ(text::trim("\xC2\xA0\t a b \xE3\x80\x80\xE2\x80\xA8\n"), "a b");
  EXPECT_EQ(text::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");
  EXPECT_TRUE(text::is_blank(" \xE2\x80\x80\r\n"));
  EXPECT_FALSE(text::is_blank(" . "));
  EXPECT_EQ(text::trim(""), "");
}

TEST(Fs, AtomicWriteCreatesParentsReplacesWholeAndLeavesNoTemporaries) {
  test::TempDir dir;
  auto target = dir / "a" / "b" / "config.json";
  ASSERT_TRUE(fs::write_file_atomic(target, "first"));
  ASSERT_TRUE(fs::write_file_atomic(target, "second, longer"));
  EXPECT_EQ(*fs::read_file(target), "second, longer");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(target.parent_path())) {
    (void)e;
    ++files;
  }
  // One entry after two writes shows that the second replaced the first and no temporary stayed
  // beside it.
  EXPECT_EQ(files, 1);
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Fs, AtomicWriteFailureKeepsTheOldFile) {
  test::TempDir dir;
  auto target = dir / "history.json";
  ASSERT_TRUE(fs::write_file_atomic(target, "[]"));
  // A folder in the way of the rename: the write fails and the old bytes stay.
  auto blocked = dir / "sub";
  std::filesystem::create_directories(blocked / "inner");
  auto r = fs::write_file_atomic(blocked, "x");
  EXPECT_FALSE(r);
  EXPECT_EQ(*fs::read_file(target), "[]");
  EXPECT_FALSE(fs::read_file(dir / "missing"));
}

// Linux allows 15 bytes for a thread name plus the closing zero, so the system gets a cut name
// while the program keeps the full one. A cut at 15 bytes would split the two-byte letter that
// follows fourteen others, so that case stops at 14.
TEST(Threads, NamesAreKeptWholeAndCutForTheSystem) {
  EXPECT_EQ(threads::current_thread_name(), "main");
  EXPECT_EQ(threads::system_thread_name("voxkite-live-pcm-forward"), "voxkite-live-pc");
  EXPECT_EQ(threads::system_thread_name("zerin-capture"), "zerin-capture");
  // A cut never splits a UTF-8 character.
  EXPECT_EQ(threads::system_thread_name("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");

  std::promise<std::pair<std::string, std::string>> seen;
  auto t = threads::spawn("voxkite-stt-token", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen.set_value({threads::current_thread_name(), buf});
  });
  ASSERT_TRUE(t);
  t->join();
  auto [full, sys] = seen.get_future().get();
  EXPECT_EQ(full, "voxkite-stt-token");
  EXPECT_EQ(sys, "voxkite-stt-tok");
}

TEST(Threads, StackSizeIsHonoured) {
  std::size_t got = 0;
  auto t = threads::spawn("ctx", [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &got);
    pthread_attr_destroy(&attr);
  }, {.stack_size = 8u << 20});
  ASSERT_TRUE(t);
  t->join();
  // The comparison allows more than the 8 MiB asked for, since the system may round a stack size
  // up.
  EXPECT_GE(got, 8u << 20);
}

TEST(Log, LinesGoWholeToTheirStream) {
  struct Capture : log::Sink {
    std::mutex m;
    std::vector<std::pair<bool, std::string>> lines;
    void write(bool to_stderr, std::string_view line) override {
      std::lock_guard l(m);
      // The line arrives as a view, so it is copied to outlast the call.
      lines.emplace_back(to_stderr, std::string(line));
    }
  } capture;
  auto* old = log::set_sink(&capture);
  log::out("[zerin] config loaded from {}", "/x/config.json");
  log::err("[voxkite] {} failed", "thing");
  // The old sink goes back before the first ASSERT, which could leave the test while the log still
  // pointed at a local object about to be destroyed.
  log::set_sink(old);
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[0], (std::pair<bool, std::string>{false, "[zerin] config loaded from /x/config.json"}));
  EXPECT_EQ(capture.lines[1], (std::pair<bool, std::string>{true, "[voxkite] thing failed"}));
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock;
  auto t0 = clock.now();
  auto s0 = clock.steady_now();
  EXPECT_EQ(clock.now(), t0);
  // One advance moves the wall clock and the steady clock by the same amount.
  clock.advance(std::chrono::seconds(31));
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(31));
  EXPECT_EQ(clock.steady_now() - s0, std::chrono::seconds(31));
}

// Well-formed lead and continuation bytes are not sufficient: C0 AF would decode to "/" in more
// bytes than needed, ED A0 80 to U+D800, and F4 90 80 80 to U+110000. A lone continuation byte
// such as 80 and the byte FF cannot start a character.
TEST(Text, Utf8ValidationRefusesMalformedSequences) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},          {"h\xC3\xA9", true},        {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},          {"\xC0\xAF", false},         // truncated; overlong "/"
      {"\xED\xA0\x80", false},  {"\xF4\x90\x80\x80", false},  // surrogate; past U+10FFFF
      {"\x80", false},          {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}
