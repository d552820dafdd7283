// At start, the temporary files of writes a killed run did not finish are removed
// from the data folder and every account's folder; nothing else is touched.
#include "src/settings/user_data.hpp"
#include "tests/unit/config_test_support.hpp"

#include <gtest/gtest.h>

using namespace voxkite;
using voxkite::test::DataHome;
using voxkite::test::write_text;
namespace stdfs = std::filesystem;

TEST(UserDataCleanup, InterruptedWritesAreRemovedFromTheDataAndAccountFolders) {
  DataHome home;
  const auto dir = home.app_dir();
  const stdfs::path stale[] = {dir / "update-prefs.json.tmp-a1B2c3", dir / "users" / "_logged_out" / "config.json.tmp-XyZ789",
                               dir / "users" / "u1" / "history.json.tmp-000aaa"};
  const stdfs::path kept[] = {dir / "update-prefs.json", dir / "users" / "_logged_out" / "config.json",
                              dir / "users" / "u1" / "history.json", dir / "users" / "u1" / "notes.tmp-1",
                              dir / "users" / "u1" / "deep" / "config.json.tmp-abcdef"};
  for (const auto& p : stale) write_text(p, "partial");
  for (const auto& p : kept) write_text(p, "whole");
  EXPECT_EQ(remove_interrupted_writes(home.ctx), 3u);
  for (const auto& p : stale) EXPECT_FALSE(stdfs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(stdfs::exists(p)) << p;
  EXPECT_EQ(remove_interrupted_writes(home.ctx), 0u);
}
