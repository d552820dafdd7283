// A Secret Service that answers but has no login keyring (a session whose keyring
// was never set up): the store is unavailable and the refresh token goes to the
// owner-only file.
#include "platform/secret_store.hpp"
#include "src/account/auth.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/private_keyring.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace voxkite;

namespace {

class NoLoginKeyring : public test::KeyringSuite<test::PrivateKeyring::Keyring::Locked> {};

TEST_F(NoLoginKeyring, TokenGoesToTheFile) {
  auto store = platform::system_secret_store();
  auto saved = store->save("x", "secret-value");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, platform::SecretStoreError::Kind::Unavailable) << saved.error().message;
  EXPECT_EQ(saved.error().message.find("secret-value"), std::string::npos);
  EXPECT_EQ(store->load("x").value_or("?"), std::nullopt);
  EXPECT_TRUE(store->remove("x"));

  test::AuthHarness h;
  test::expect_refresh_token_in_owner_only_file(h, store.get(), "file-token");
}

}  // namespace
