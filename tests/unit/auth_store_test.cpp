// Where the refresh token is kept (the secret store when it answers, else an
// owner-only file), and the local session operations that need no service.
#include "src/account/auth.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace voxkite;
using voxkite::platform::fake::FakeSecretStore;
using voxkite::test::AuthHarness;
using voxkite::test::LogCapture;

namespace {

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(AuthStore, FileWhenThereIsNoSecretStore) {
  AuthHarness h;
  ASSERT_TRUE(write_refresh_token(h.app, " \n refresh-1 \t"));
  EXPECT_EQ(h.file_token(), "refresh-1");
  EXPECT_EQ(file_mode(h.token_file()), 0600u);
  EXPECT_EQ(read_refresh_token(h.app).value(), "refresh-1");
  EXPECT_TRUE(has_saved_session(h.app));
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(h.app_dir())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);

  ASSERT_TRUE(remove_refresh_token(h.app));
  EXPECT_FALSE(h.file_token());
  EXPECT_EQ(read_refresh_token(h.app).value(), std::nullopt);
  EXPECT_TRUE(remove_refresh_token(h.app));  // already gone: still fine
}

TEST(AuthStore, BlankFileIsNoSession) {
  AuthHarness h;
  h.put_file_token(" \r\n\t ");
  EXPECT_EQ(read_refresh_token(h.app).value(), std::nullopt);
  EXPECT_FALSE(has_saved_session(h.app));
  // An access token in memory counts, a blank one does not.
  h.auth_state.set_access_token("  ");
  EXPECT_FALSE(has_saved_session(h.app));
  h.auth_state.set_access_token("a");
  EXPECT_TRUE(has_saved_session(h.app));
}

TEST(AuthStore, SecretStoreWhenItAnswers) {
  AuthHarness h;
  h.use_secret_store();
  // A file from an older version is read until the store takes over.
  h.put_file_token("legacy-token");
  EXPECT_EQ(read_refresh_token(h.app).value(), "legacy-token");

  ASSERT_TRUE(write_refresh_token(h.app, " rotated "));
  EXPECT_EQ(h.secrets->peek(std::string(kRefreshTokenName)), "rotated");
  EXPECT_FALSE(std::filesystem::exists(h.token_file()));
  EXPECT_EQ(read_refresh_token(h.app).value(), "rotated");
  // Only an empty marker says where the token went.
  auto marker = h.app_dir() / "supabase_refresh_token.in-secret-store";
  EXPECT_EQ(fs::read_file(marker).value_or("<missing>"), "");

  ASSERT_TRUE(remove_refresh_token(h.app));
  EXPECT_EQ(h.secrets->peek(std::string(kRefreshTokenName)), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(has_saved_session(h.app));
}

// A sign-out the store could not hear must not be undone when it answers again.
TEST(AuthStore, SignOutWhileTheStoreIsUnreachableStaysSignedOut) {
  AuthHarness h;
  h.use_secret_store();
  ASSERT_TRUE(write_refresh_token(h.app, "in-store"));
  h.secrets->set_mode(FakeSecretStore::Mode::Unavailable);
  ASSERT_TRUE(auth_logout(h.app));
  h.secrets->set_mode(FakeSecretStore::Mode::Answering);
  EXPECT_EQ(h.secrets->peek(std::string(kRefreshTokenName)), "in-store");
  EXPECT_EQ(read_refresh_token(h.app).value(), std::nullopt);
  EXPECT_FALSE(has_saved_session(h.app));
  // The next sign-in overwrites what the store kept.
  ASSERT_TRUE(write_refresh_token(h.app, "next"));
  EXPECT_EQ(h.secrets->peek(std::string(kRefreshTokenName)), "next");
  EXPECT_EQ(read_refresh_token(h.app).value(), "next");
}

TEST(AuthStore, FallsBackToTheFileWhenTheStoreDoesNotAnswer) {
  AuthHarness h;
  h.use_secret_store();
  h.secrets->put(std::string(kRefreshTokenName), "older-in-store");
  h.secrets->set_mode(FakeSecretStore::Mode::Unavailable);
  ASSERT_TRUE(write_refresh_token(h.app, "newer"));
  EXPECT_EQ(h.file_token(), "newer");
  EXPECT_EQ(file_mode(h.token_file()), 0600u);
  // Back again: the file, being newer, wins over what the store still holds.
  h.secrets->set_mode(FakeSecretStore::Mode::Answering);
  EXPECT_EQ(read_refresh_token(h.app).value(), "newer");
  // The next write moves it into the store and deletes the file.
  ASSERT_TRUE(write_refresh_token(h.app, "newest"));
  EXPECT_FALSE(h.file_token());
  EXPECT_EQ(read_refresh_token(h.app).value(), "newest");
}

// A locked store would ask its user to unlock it: a token written meanwhile goes to
// the owner-only file without asking, and is read from there.
TEST(AuthStore, ALockedStoreIsNotAskedToTakeAToken) {
  AuthHarness h;
  h.use_secret_store();
  h.secrets->set_mode(FakeSecretStore::Mode::Locked);
  ASSERT_TRUE(write_refresh_token(h.app, "while-locked"));
  EXPECT_EQ(h.secrets->prompts(), 0);
  EXPECT_EQ(h.file_token(), "while-locked");
  EXPECT_EQ(file_mode(h.token_file()), 0600u);
  EXPECT_TRUE(has_saved_session(h.app));
  EXPECT_EQ(read_refresh_token(h.app).value(), "while-locked");
  EXPECT_EQ(h.secrets->prompts(), 0);
}

TEST(AuthStore, StoreThatRefusesRemovalKeepsTheSession) {
  AuthHarness h;
  h.use_secret_store();
  ASSERT_TRUE(write_refresh_token(h.app, "kept"));
  h.auth_state.set_access_token("access");
  h.user_state.set_bound("user-1");
  h.secrets->set_mode(FakeSecretStore::Mode::Refusing);
  auto out = auth_logout(h.app);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "remove refresh token from the secret store: refused");
  EXPECT_EQ(h.access(), "access");
  EXPECT_EQ(h.bound(), "user-1");
  // A store that does not answer holds nothing reachable: sign-out goes on.
  h.secrets->set_mode(FakeSecretStore::Mode::Unavailable);
  EXPECT_TRUE(auth_logout(h.app));
  EXPECT_FALSE(h.access());
}

TEST(AuthStore, LogoutClearAndRevoke) {
  LogCapture logs;
  for (std::string op : {"logout", "clear", "revoke"}) {
    SCOPED_TRACE(op);
    AuthHarness h;
    h.register_config();
    h.put_file_token("t");
    h.auth_state.set_access_token("access");
    h.user_state.set_bound("user-1");
    h.config->with_config([](ZerinConfig& c) { c.hotkey = "F8"; });
    if (op == "logout") {
      ASSERT_TRUE(auth_logout(h.app));
    } else if (op == "clear") {
      clear_session(h.app);
    } else {
      revoke_session(h.app);
    }
    EXPECT_FALSE(h.file_token());
    EXPECT_FALSE(h.access());
    EXPECT_FALSE(h.bound());
    EXPECT_EQ(h.config->snapshot().hotkey, ZerinConfig::defaults().hotkey);
    if (op == "revoke") {
      ASSERT_EQ(h.events.size(), 1u);
      EXPECT_EQ(h.events[0].first, "auth:session-revoked");
      EXPECT_TRUE(h.events[0].second.is_null());
    } else {
      EXPECT_TRUE(h.events.empty());
    }
  }
  // Sign-out with nothing saved succeeds.
  AuthHarness empty;
  EXPECT_TRUE(auth_logout(empty.app));
}

TEST(AuthStore, StateNotRegistered) {
  AuthHarness h;
  h.app.state = nullptr;
  EXPECT_EQ(current_access_token(h.app), std::nullopt);
  forget_access_token(h.app);
  EXPECT_EQ(auth_get_session(h.app), SessionInfo{});
}

TEST(AuthStore, GetSessionAndConfig) {
  AuthHarness h;
  h.app.site_url = "https://voxkite.example";
  h.auth_state.set_auth_url(" https://abc.supabase.co/ ");
  h.auth_state.set_anon_key("anon");
  EXPECT_EQ(auth_get_config(h.app).dump(),
            R"({"supabase_url":" https://abc.supabase.co/ ","supabase_anon_key":"anon","site_url":"https://voxkite.example","cloud_mode":true})");
  EXPECT_EQ(auth_get_session(h.app), SessionInfo{});
  h.auth_state.set_access_token("");
  EXPECT_EQ(auth_get_session(h.app), SessionInfo{});
  h.auth_state.set_access_token("h.eyJzdWIiOiJ1c2VyLTEifQ.s");
  EXPECT_EQ(auth_get_session(h.app).user_id, "user-1");
}

}  // namespace
