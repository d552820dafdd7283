// A keyring that would ask: the desktop's prompter is on the bus to ask for the
// keyring, and nobody answers it. (A test program of its own: libsecret keeps its
// first connection to the service for the life of the process.)
// display: private
#include "platform/secret_store.hpp"
#include "src/account/auth.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/private_keyring.hpp"

#include <gtest/gtest.h>

using namespace voxkite;

namespace {

// The store says at once that it would ask, and a token written now goes to the file
// without a prompt (a save would have shown the prompter's dialog and waited for the
// whole call limit).
class PromptingKeyring : public test::KeyringSuite<test::PrivateKeyring::Keyring::LockedWithPrompter> {};

TEST_F(PromptingKeyring, IsNotReadyAndTheTokenGoesToTheFileWithoutAsking) {
  platform::SecretStoreOptions options;
  options.call_limit = std::chrono::seconds(3);
  auto store = platform::system_secret_store(options);
  auto ready = store->ready_without_prompt();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().kind, platform::SecretStoreError::Kind::Locked) << ready.error().message;
  test::AuthHarness h;
  test::expect_refresh_token_in_owner_only_file(h, store.get(), "file-token");
  EXPECT_TRUE(session_->prompter_running()) << "the prompter was gone: nothing could have waited";
}

}  // namespace
