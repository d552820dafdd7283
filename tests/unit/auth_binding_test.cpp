// The per-user directory following the signed-in account: binding, unbinding and the
// one-time move of older single-user files.
#include "src/settings/config.hpp"
#include "src/settings/user_data.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace voxkite;
using voxkite::test::AuthHarness;
using voxkite::test::LogCapture;
namespace stdfs = std::filesystem;

namespace {

// Checks what binding an account changes: the recorded id, the files under users/ and the live
// settings with the shortcuts registered from them. The fixture gives each test its own harness
// and log capture. Tests that look at live settings call register_config first, since without it a
// bind registers no shortcuts. Some tests call migrate_legacy_user_data and move_if_absent
// directly, without a bind. A file that cannot be read gives "<missing>", which keeps an absent
// file apart from an empty one.
std::string read(const stdfs::path& p) { return fs::read_file(p).value_or("<missing>"); }
// Aborts the whole test program on failure, because a test whose input is not on disk would check
// nothing.
void write(const stdfs::path& p, std::string_view s) {
  stdfs::create_directories(p.parent_path());
  if (!fs::write_file_atomic(p, s)) std::abort();
}

struct BindingFixture : ::testing::Test {
  AuthHarness h;
  // Declared after the harness, so it is built later and destroyed first: what the harness logs
  // while being built is not captured.
  LogCapture logs;
  stdfs::path marker() const { return h.app_dir() / "users" / ".legacy_migrated"; }
};

TEST_F(BindingFixture, BindMovesLegacyDataOnceAndReloadsSettings) {
  h.register_config();
  write(h.app_dir() / "config.json", R"({"hotkey":"F8","cancel_hotkey":"F8"})");
  write(h.app_dir() / "history.json", "[]");

  // The blanks around the id are trimmed before use, so the marker, the folder and the log all say
  // user-1.
  ASSERT_TRUE(bind_user_data(h.app.binding, "  user-1 "));
  EXPECT_EQ(h.bound(), "user-1");
  EXPECT_EQ(read(marker()), "user-1");
  EXPECT_FALSE(stdfs::exists(h.app_dir() / "config.json"));
  EXPECT_EQ(read(h.app_dir() / "users" / "user-1" / "history.json"), "[]");
  EXPECT_THAT(logs.err(), ::testing::ElementsAre(
                              "[voxkite] migrated legacy local data to users/user-1/ (config=true, history=true)",
                              "[voxkite] bound local data to user user-1"));
  // The live settings are the account's, the shortcuts registered from them.
  EXPECT_EQ(h.config->snapshot().hotkey, "F8");
  EXPECT_EQ(h.config->save_path(), h.user_config("user-1"));
  // One registration, made after the move: F8 comes from the moved file, the other parts are
  // defaults. Cancel key F8 gives code 119, where the default gives 27.
  EXPECT_EQ(h.applied_hotkeys, std::vector<std::string>{"both|F8|AltRight|CmdOrCtrl+Shift+E"});
  EXPECT_EQ(h.cancel_codes, std::vector<std::uint32_t>{119});

  // The same id again: nothing at all.
  logs.clear();
  ASSERT_TRUE(bind_user_data(h.app.binding, "user-1"));
  EXPECT_TRUE(logs.err().empty());
  EXPECT_EQ(h.applied_hotkeys.size(), 1u);

  // Another account later: the marker stops any move, even of new legacy files.
  write(h.app_dir() / "config.json", R"({"hotkey":"F9"})");
  logs.clear();
  ASSERT_TRUE(bind_user_data(h.app.binding, "user-2"));
  EXPECT_EQ(h.bound(), "user-2");
  EXPECT_TRUE(stdfs::exists(h.app_dir() / "config.json"));
  EXPECT_EQ(read(marker()), "user-1");
  EXPECT_THAT(logs.err(), ::testing::Contains("[voxkite] bound local data to user user-2"));
  EXPECT_THAT(logs.err(), ::testing::Not(::testing::Contains(::testing::HasSubstr("migrated legacy"))));
  // user-2 has no file of its own, so it gets the defaults, neither user-1's F8 nor the F9 left in
  // the old file.
  EXPECT_EQ(h.config->snapshot().hotkey, ZerinConfig::defaults().hotkey);
}

TEST_F(BindingFixture, TargetPresentLeavesTheLegacyFile) {
  write(h.app_dir() / "config.json", "{\"hotkey\":\"legacy\"}");
  write(h.user_config("user-1"), "{\"hotkey\":\"own\"}");
  // The account's own file wins and neither file is touched, yet the marker is written, so a later
  // bind will not try again. Nothing moved, so nothing is logged.
  ASSERT_TRUE(migrate_legacy_user_data(h.app.binding.paths, "user-1"));
  EXPECT_EQ(read(h.app_dir() / "config.json"), "{\"hotkey\":\"legacy\"}");
  EXPECT_EQ(read(h.user_config("user-1")), "{\"hotkey\":\"own\"}");
  EXPECT_EQ(read(marker()), "user-1");
  EXPECT_TRUE(logs.err().empty());
}

TEST_F(BindingFixture, MarkerOfAnyContentStopsTheMove) {
  write(marker(), "");
  write(h.app_dir() / "history.json", "[]");
  ASSERT_TRUE(bind_user_data(h.app.binding, "user-9"));
  EXPECT_TRUE(stdfs::exists(h.app_dir() / "history.json"));
  // The existing marker is not rewritten with the new id.
  EXPECT_EQ(read(marker()), "");
}

TEST_F(BindingFixture, FailedBindChangesNothing) {
  h.register_config();
  h.user_state.set_bound("user-1");
  // F7 is only in memory, so a reload by a refused bind would lose it.
  h.config->with_config([](ZerinConfig& c) { c.hotkey = "F7"; });
  EXPECT_EQ(bind_user_data(h.app.binding, "a.b").error(), "Invalid account id in session.");
  EXPECT_EQ(bind_user_data(h.app.binding, " ").error(), "Invalid account id in session.");
  EXPECT_EQ(h.bound(), "user-1");
  EXPECT_EQ(h.config->snapshot().hotkey, "F7");
  // A users folder that cannot be created fails the move and keeps the binding.
  AuthHarness broken;
  broken.register_config();
  broken.user_state.set_bound("user-1");
  // A plain file with the folder's name makes creating the folder fail.
  write(broken.app_dir() / "users", "not a folder");
  auto failed = bind_user_data(broken.app.binding, "user-3");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("create users dir: "));
  EXPECT_EQ(broken.bound(), "user-1");
  // The move comes before the reload, so no shortcut was registered.
  EXPECT_TRUE(broken.applied_hotkeys.empty());
}

TEST_F(BindingFixture, BindWithoutRegisteredSettingsOnlyRecordsTheId) {
  ASSERT_TRUE(bind_user_data(h.app.binding, "user-1"));
  EXPECT_EQ(h.bound(), "user-1");
  EXPECT_TRUE(h.applied_hotkeys.empty());
  EXPECT_THAT(logs.err(), ::testing::ElementsAre("[voxkite] bound local data to user user-1"));
}

TEST_F(BindingFixture, UnbindReturnsToTheDefaults) {
  h.register_config();
  ASSERT_TRUE(bind_user_data(h.app.binding, "user-1"));
  write(h.user_config("user-1"), R"({"hotkey":"F8"})");
  h.config->with_config([](ZerinConfig& c) {
    c.hotkey = "F8";
    c.cancel_hotkey = "F8";
  });
  logs.clear();
  unbind_user_data(h.app.binding);
  EXPECT_FALSE(h.bound());
  ZerinConfig live = h.config->snapshot();
  EXPECT_EQ(live.hotkey, ZerinConfig::defaults().hotkey);
  ASSERT_EQ(live.profiles.size(), 1u);
  EXPECT_EQ(live.active_profile_id, live.profiles[0].id);
  EXPECT_EQ(h.config->save_path(), h.app_dir() / "users" / "_logged_out" / "config.json");
  // Unbinding only points saves at this path; it does not create the folder.
  EXPECT_FALSE(stdfs::exists(h.app_dir() / "users" / "_logged_out"));
  EXPECT_EQ(read(h.user_config("user-1")), R"({"hotkey":"F8"})");
  EXPECT_EQ(h.applied_hotkeys.back(), "both|CmdOrCtrl+Shift+Space|AltRight|CmdOrCtrl+Shift+E");
  EXPECT_EQ(h.cancel_codes.back(), 27u);
  EXPECT_THAT(logs.err(), ::testing::ElementsAre("[voxkite] unbound local user data"));
  // Even when nothing was bound.
  unbind_user_data(h.app.binding);
  // A repeated unbind logs again, unlike a repeated bind of the same id.
  EXPECT_EQ(logs.err().size(), 2u);
}

TEST_F(BindingFixture, MoveIfAbsent) {
  stdfs::path src = h.tmp / "a" / "src.json";
  stdfs::path dst = h.tmp / "b" / "c" / "dst.json";
  // The result tells whether a move happened: a missing source and an existing target both give
  // false, not an error.
  EXPECT_EQ(move_if_absent(src, dst).value(), false);
  write(src, "x");
  EXPECT_EQ(move_if_absent(src, dst).value(), true);
  EXPECT_EQ(read(dst), "x");
  write(src, "y");
  EXPECT_EQ(move_if_absent(src, dst).value(), false);
  EXPECT_EQ(read(src), "y");
}

// Across file systems the rename fails and the file is copied, then deleted.
TEST_F(BindingFixture, MoveAcrossFileSystemsCopies) {
  struct stat a{}, b{};
  // On one file system the rename would succeed and the copy would not run.
  if (::stat("/dev/shm", &b) != 0 || ::stat(h.tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  stdfs::path src = stdfs::path("/dev/shm") / ("voxkite-move-" + std::to_string(::getpid()));
  write(src, "moved");
  stdfs::path dst = h.tmp / "x" / "config.json";
  EXPECT_EQ(move_if_absent(src, dst).value(), true);
  EXPECT_EQ(read(dst), "moved");
  EXPECT_FALSE(stdfs::exists(src));
}

}  // namespace
