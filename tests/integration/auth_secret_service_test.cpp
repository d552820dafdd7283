// The Secret Service backend against a real GNOME Keyring, started unlocked on a
// private session bus of this test alone (no service activation, so nothing else
// can answer on the name), and the refresh token kept there instead of a file.
#include "platform/secret_store.hpp"
#include "src/account/auth.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/private_keyring.hpp"

#include <gtest/gtest.h>

using namespace voxkite;
namespace stdfs = std::filesystem;

namespace {

class KeyringSession : public test::KeyringSuite<test::PrivateKeyring::Keyring::Unlocked> {};

// The store as the program makes it, but with time to answer its readiness probe:
// the program's short bound keeps a slow keyring off the road to the first window
// (the token then goes to the file), and a loaded machine outran it here.
std::unique_ptr<platform::SecretStore> answering_store() {
  platform::SecretStoreOptions options;
  options.probe_limit = std::chrono::seconds(20);
  return platform::system_secret_store(options);
}

TEST_F(KeyringSession, StoresLoadsReplacesRemoves) {
  auto store = answering_store();
  auto none = store->load("voxkite-test-item");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store->save("voxkite-test-item", "first")) << "save";
  EXPECT_EQ(store->load("voxkite-test-item").value(), "first");
  ASSERT_TRUE(store->save("voxkite-test-item", "second"));
  EXPECT_EQ(store->load("voxkite-test-item").value(), "second");
  EXPECT_EQ(store->load("another-item").value(), std::nullopt);
  ASSERT_TRUE(store->remove("voxkite-test-item"));
  EXPECT_EQ(store->load("voxkite-test-item").value(), std::nullopt);
  EXPECT_TRUE(store->remove("voxkite-test-item"));
}

TEST_F(KeyringSession, RefreshTokenLivesInTheKeyringNotInAFile) {
  auto store = answering_store();
  test::AuthHarness h;
  h.app.secrets = store.get();
  h.put_file_token("from-an-older-version");
  ASSERT_TRUE(write_refresh_token(h.app, "  keyring-token \n"));
  EXPECT_FALSE(stdfs::exists(h.token_file()));
  EXPECT_EQ(store->load(kRefreshTokenName).value(), "keyring-token");
  EXPECT_EQ(read_refresh_token(h.app).value(), "keyring-token");
  EXPECT_TRUE(has_saved_session(h.app));
  ASSERT_TRUE(auth_logout(h.app));
  EXPECT_EQ(store->load(kRefreshTokenName).value(), std::nullopt);
  EXPECT_FALSE(has_saved_session(h.app));
}

}  // namespace
