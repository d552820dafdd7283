/*
 * Checks where user data lives on disk and how it gets there. The data folder is found from the
 * platform folder, older folders are moved into its place once, and the paths for each account are
 * built beneath it from the bound user id in the context. The write helpers are tested separately
 * for replacing whole files. Failures come back as std::expected errors whose opening words name
 * the step that failed, and the tests compare those words. Each test works in its own temporary
 * directory tree.
 */
#include "src/settings/user_data.hpp"
#include "tests/unit/config_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace voxkite;
using voxkite::test::DataHome;
using voxkite::test::LogCapture;
using voxkite::test::read_text;
using voxkite::test::write_text;
namespace stdfs = std::filesystem;

namespace {

// The directory test comes first because is_empty() throws on a path that does not exist; a
// missing folder simply gives false.
bool is_empty_dir(const stdfs::path& p) { return stdfs::is_directory(p) && stdfs::is_empty(p); }

}  // namespace

TEST(UserData, SanitizeAccountId) {
  struct Case {
    std::string raw;
    std::optional<std::string> expected;
  };
  // The longest id allowed. One character more is refused rather than cut, since cutting could
  // make two different ids equal.
  const std::string letters128(128, 'a');
  // White space is trimmed only at the ends; inside the id it causes a refusal. Separators, dots
  // and non-ASCII letters are refused too, which matters because ids serve as folder names under
  // "users": ".." would otherwise lead out of it.
  const Case cases[] = {
      {"  user_42-x \t", "user_42-x"},
      {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},  // Unicode white space is trimmed too
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {letters128, letters128},
      {letters128 + "b", std::nullopt},
      {"a.b", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"..", std::nullopt},
      {"a b", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_account_id(c.raw), c.expected) << c.raw;
}

TEST(UserData, AppDataDirIsTheVoxKiteSiblingAndIsCreated) {
  DataHome home;
  LogCapture logs;
  auto dir = app_data_dir(home.ctx);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home.app_dir());
  EXPECT_TRUE(is_empty_dir(home.app_dir()));
  EXPECT_FALSE(stdfs::exists(home.roaming() / "com.voxkite.app"));
  // Nothing was moved, so nothing may be logged.
  EXPECT_TRUE(logs.err().empty());
}

TEST(UserData, AppDataDirMovesTheNewestOlderDirectoryOnce) {
  DataHome home;
  // Both older folders exist, each with a different file, so the checks below can tell a move of
  // one folder from a merge of the two.
  write_text(home.roaming() / "com.voxkite.app" / "config.json", "{\"a\":1}");
  write_text(home.roaming() / "com.kelun.zerin" / "history.json", "[]");
  LogCapture logs;
  ASSERT_TRUE(app_data_dir(home.ctx));
  EXPECT_EQ(read_text(home.app_dir() / "config.json"), "{\"a\":1}");
  EXPECT_FALSE(stdfs::exists(home.roaming() / "com.voxkite.app"));
  // The older of the two stays where it was, with its contents intact.
  EXPECT_EQ(read_text(home.roaming() / "com.kelun.zerin" / "history.json"), "[]");
  EXPECT_FALSE(stdfs::exists(home.app_dir() / "history.json"));
  EXPECT_EQ(logs.err(), std::vector<std::string>{"[voxkite] moved local data com.voxkite.app \u2192 VoxKite"});

  // Once the directory exists, nothing is moved again.
  logs.clear();
  ASSERT_TRUE(app_data_dir(home.ctx));
  // The second call finds the target in place and leaves the remaining older folder alone, even
  // though it could be moved.
  EXPECT_TRUE(stdfs::exists(home.roaming() / "com.kelun.zerin"));
  EXPECT_TRUE(logs.err().empty());
}

TEST(UserData, AppDataDirMovesTheOldestNameWhenItIsTheOnlyOne) {
  DataHome home;
  write_text(home.roaming() / "com.kelun.zerin" / "config.json", "{}");
  LogCapture logs;
  ASSERT_TRUE(app_data_dir(home.ctx));
  EXPECT_EQ(read_text(home.app_dir() / "config.json"), "{}");
  // The older name is used when the newer one is missing, and the log line names the folder that
  // was really moved.
  EXPECT_EQ(logs.err(), std::vector<std::string>{"[voxkite] moved local data com.kelun.zerin \u2192 VoxKite"});
}

TEST(UserData, WithTargetPresentOlderDirectoriesStayAndAnEmptyPlatformFolderGoes) {
  {
    DataHome home;
    // Creating the target beforehand rules out a move, leaving only the tidying of the platform
    // folder to observe.
    stdfs::create_directories(home.app_dir());
    stdfs::create_directories(home.roaming() / "com.voxkite.app");
    write_text(home.roaming() / "com.kelun.zerin" / "x", "x");
    ASSERT_TRUE(app_data_dir(home.ctx));
    EXPECT_FALSE(stdfs::exists(home.roaming() / "com.voxkite.app"));  // empty: removed
    EXPECT_TRUE(stdfs::exists(home.roaming() / "com.kelun.zerin" / "x"));
  }
  {
    DataHome home;
    stdfs::create_directories(home.app_dir());
    write_text(home.roaming() / "com.voxkite.app" / "keep", "k");
    ASSERT_TRUE(app_data_dir(home.ctx));
    EXPECT_EQ(read_text(home.roaming() / "com.voxkite.app" / "keep"), "k");  // not empty: left alone
    // The kept file was not copied into the target either.
    EXPECT_TRUE(is_empty_dir(home.app_dir()));
  }
}

TEST(UserData, AppDataDirFailures) {
  {
    // The platform lookup is a callback, so its error can be scripted; it comes back behind the
    // prefix "app data dir: ".
    UserDataContext ctx{[]() -> std::expected<stdfs::path, std::string> { return std::unexpected("no folder"); },
                        nullptr};
    EXPECT_EQ(app_data_dir(ctx).error(), "app data dir: no folder");
  }
  {
    // The data folder is a sibling of the platform folder, so a parent is needed. For "/"
    // std::filesystem returns "/" itself as parent_path(), so testing for an empty parent would
    // not catch this case.
    UserDataContext ctx{[]() -> std::expected<stdfs::path, std::string> { return stdfs::path("/"); }, nullptr};
    EXPECT_EQ(app_data_dir(ctx).error(), "app data dir has no parent");
  }
  {
    // The roaming folder is a file: the directory cannot be created.
    DataHome home;
    write_text(home.roaming(), "not a folder");
    auto r = app_data_dir(home.ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("create app support dir: ")) << r.error();
  }
}

TEST(UserData, FailedMoveNamesBothPathsAndCopiesNothing) {
  test::TempDir tmp;
  write_text(tmp / "com.voxkite.app" / "config.json", "{}");
  // The parent "missing" is never created, which makes the move fail while the source is perfectly
  // readable.
  stdfs::path target = tmp / "missing" / "VoxKite";
  auto r = migrate_app_data_dir(tmp.path(), target);
  ASSERT_FALSE(r);
  std::string prefix = "move " + (tmp / "com.voxkite.app").string() + " to " + target.string() + ": ";
  EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  // After a failed move the old data must still be complete in its old place, with no partial
  // target that a later start would take for a finished one.
  EXPECT_TRUE(stdfs::exists(tmp / "com.voxkite.app" / "config.json"));
  EXPECT_FALSE(stdfs::exists(target));
}

TEST(UserData, PerUserPathsAndWhatTheyCreate) {
  DataHome home;
  // Unbound: the signed-out paths, no per-user directory created.
  EXPECT_EQ(*user_config_path(home.ctx), home.logged_out_config());
  EXPECT_EQ(*user_history_path(home.ctx), home.app_dir() / "users" / "_logged_out" / "history.json");
  // Asking for the signed-out paths only computes them. With a bound user the same calls also
  // create that user's folder, as checked below.
  EXPECT_FALSE(stdfs::exists(home.app_dir() / "users"));

  set_bound_user_id(home.ctx, "acct-1");
  EXPECT_EQ(bound_user_id(home.ctx), std::optional<std::string>("acct-1"));
  EXPECT_EQ(*user_config_path(home.ctx), home.user_config("acct-1"));
  EXPECT_TRUE(stdfs::is_directory(home.app_dir() / "users" / "acct-1"));

  set_bound_user_id(home.ctx, "acct-2");
  EXPECT_EQ(*user_history_path(home.ctx), home.app_dir() / "users" / "acct-2" / "history.json");
  EXPECT_TRUE(stdfs::is_directory(home.app_dir() / "users" / "acct-2"));

  // user_dir() goes by the id it is given, not by the bound user, which is still acct-2 here.
  EXPECT_EQ(*user_dir(home.ctx, "acct-3"), home.app_dir() / "users" / "acct-3");
  EXPECT_TRUE(stdfs::is_directory(home.app_dir() / "users" / "acct-3"));

  set_bound_user_id(home.ctx, std::nullopt);
  EXPECT_EQ(*user_config_path(home.ctx), home.logged_out_config());
}

TEST(UserData, UnregisteredStateMeansUnboundAndDropsWrites) {
  DataHome home;
  // A null state pointer is allowed: setting an id does nothing, reading gives no id, and the
  // paths are the signed-out ones.
  UserDataContext ctx{home.ctx.platform_folder, nullptr};
  set_bound_user_id(ctx, "acct");
  EXPECT_EQ(bound_user_id(ctx), std::nullopt);
  EXPECT_EQ(*user_config_path(ctx), home.logged_out_config());
}

TEST(UserData, PerUserDirectoryFailures) {
  DataHome home;
  // The data folder has to exist first, so that the file placed at "users" blocks only the step
  // for the account folder.
  ASSERT_TRUE(app_data_dir(home.ctx));
  write_text(home.app_dir() / "users", "a file where the folder belongs");
  auto dir = user_dir(home.ctx, "acct");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("create user data dir: ")) << dir.error();

  set_bound_user_id(home.ctx, "acct");
  auto config = user_config_path(home.ctx);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("create user data dir: ")) << config.error();
  auto history = user_history_path(home.ctx);
  ASSERT_FALSE(history);
  // History has its own prefix, while the config path reports the same one as user_dir().
  EXPECT_TRUE(history.error().starts_with("create user history dir: ")) << history.error();

  // An app-data failure is passed through unchanged.
  UserDataContext broken{[]() -> std::expected<stdfs::path, std::string> { return std::unexpected("x"); },
                         &home.state};
  // The text has just the one prefix from app_data_dir(); the path functions add none of their
  // own.
  EXPECT_EQ(user_history_path(broken).error(), "app data dir: x");
  EXPECT_EQ(user_config_path(broken).error(), "app data dir: x");
}

TEST(UserData, WritesCreateTheParentAndReplaceTheWholeFile) {
  test::TempDir tmp;
  stdfs::path target = tmp / "a" / "b" / "history.json";
  ASSERT_TRUE(write_file_with_parent(target, std::string("a much longer first version")));
  // The second text is shorter than the first on purpose: writing over the old file without
  // truncating it would leave a tail behind.
  ASSERT_TRUE(write_config_file(target, "{\n  \"é\": 1\n}"));
  EXPECT_EQ(read_text(target), "{\n  \"é\": 1\n}");
  // A zero byte and 0xFF show that bytes are written by length and not treated as text.
  const std::uint8_t raw[] = {'t', 0, 'k', 0xFF};
  stdfs::path token = tmp / "c" / "supabase_refresh_token";
  ASSERT_TRUE(write_bytes_with_parent(token, raw));
  // The length 4 is given explicitly because the string would otherwise end at the zero byte.
  EXPECT_EQ(read_text(token), std::string("t\0k\xFF", 4));
  // Nothing but the file itself is left beside it.
  int entries = 0;
  // Counts the folder's entries, so a temporary file left over from either write would raise the
  // number above 1.
  for (auto& e : stdfs::directory_iterator(target.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(UserData, WriteFailureTexts) {
  test::TempDir tmp;
  write_text(tmp / "file", "x");
  // A regular file stands where the parent folder should be, so the "create" step fails, and the
  // error names the parent and not the target.
  auto parent_blocked = write_config_file(tmp / "file" / "config.json", "{}");
  ASSERT_FALSE(parent_blocked);
  EXPECT_TRUE(parent_blocked.error().starts_with("create " + (tmp / "file").string() + ": "))
      << parent_blocked.error();

  stdfs::create_directories(tmp / "dir" / "inner");
  // Here the parent exists but the target is itself a folder, so the failure belongs to the
  // "write" step and names the target.
  auto target_blocked = write_file_with_parent(tmp / "dir", std::string("{}"));
  ASSERT_FALSE(target_blocked);
  EXPECT_TRUE(target_blocked.error().starts_with("write " + (tmp / "dir").string() + ": ")) << target_blocked.error();
  // The failed write must not have removed the folder or its contents to make room.
  EXPECT_TRUE(stdfs::is_directory(tmp / "dir" / "inner"));
}
