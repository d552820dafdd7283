// Signing out brings back the signed-out settings file, as signing in brings the
// account's: its shortcuts and modes are live again and a save keeps them.
#include "src/settings/config.hpp"
#include "src/settings/user_data.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace voxkite;
using voxkite::test::AuthHarness;
namespace stdfs = std::filesystem;

// Follows the signed-out settings file through a bind and an unbind: it is written to disk,
// replaced in memory by the account's settings, then loaded again and saved. The file has to be in
// place before unbind_user_data reads it. The last checks parse the file from disk, so they test
// the save and not the live copy.
TEST(SignOutSettings, TheSignedOutFileIsLoadedAndASaveKeepsIt) {
  AuthHarness h;
  test::LogCapture logs;
  h.register_config();
  const auto signed_out = h.app_dir() / "users" / "_logged_out" / "config.json";
  // my_own_key must still be there after the load and the save.
  const std::string text =
      R"({"hotkey": "F6", "cancel_hotkey": "F6", "my_own_key": true, "provider_defaults_version": 5,
          "active_profile_id": "p1", "profiles": [{"id": "p1", "name": "Notes", "kind": "custom", "language": "fr",
          "tone": "casual", "output_mode": "same_language", "prompt_template": "", "catalog_slug": ""}]})";
  ASSERT_TRUE(fs::write_file_atomic(signed_out, text));
  ASSERT_TRUE(bind_user_data(h.app.binding, "user-1"));
  // The account has no file, so this is the default, and F6 can only come back from disk.
  EXPECT_NE(h.config->snapshot().hotkey, "F6");

  unbind_user_data(h.app.binding);
  ZerinConfig live = h.config->snapshot();
  EXPECT_EQ(live.hotkey, "F6");
  ASSERT_EQ(live.profiles.size(), 1u);
  EXPECT_EQ(live.profiles[0].name, "Notes");
  EXPECT_EQ(h.config->save_path(), signed_out);
  EXPECT_EQ(h.applied_hotkeys.back(), "both|F6|AltRight|CmdOrCtrl+Shift+E");

  ASSERT_TRUE(save_config(h.app.binding.paths, *h.config));
  auto saved = json::parse_value(*fs::read_file(signed_out));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["hotkey"], "F6");
  EXPECT_EQ((*saved)["my_own_key"], true);
  EXPECT_EQ((*saved)["profiles"][0]["name"], "Notes");
}
