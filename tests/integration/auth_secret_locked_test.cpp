// A Secret Service that answers but has no login keyring (a session whose keyring
// was never set up): the store is unavailable and the refresh token goes to the
// owner-only file.
#include "platform/linux/secret_store_libsecret.hpp"
#include "src/auth.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/private_keyring.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace voxkite;

namespace {

class NoLoginKeyring : public test::KeyringSuite<test::PrivateKeyring::Keyring::Locked> {};

TEST_F(NoLoginKeyring, TokenGoesToTheFile) {
  auto store = platform::make_secret_service_store();
  auto saved = store->save("x", "secret-value");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, platform::SecretStoreError::Kind::Unavailable) << saved.error().message;
  EXPECT_EQ(saved.error().message.find("secret-value"), std::string::npos);
  EXPECT_EQ(store->load("x").value_or("?"), std::nullopt);
  EXPECT_TRUE(store->remove("x"));

  test::AuthHarness h;
  h.app.secrets = store.get();
  ASSERT_TRUE(write_refresh_token(h.app, "file-token"));
  EXPECT_EQ(h.file_token(), "file-token");
  struct stat st{};
  ASSERT_EQ(::stat(h.token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_refresh_token(h.app).value(), "file-token");
  ASSERT_TRUE(auth_logout(h.app));
  EXPECT_FALSE(h.file_token());
}

}  // namespace
