// A login keyring that holds the item and is locked, with the desktop's prompter on
// the bus to ask for the password and nobody answering: the store says at once that
// it would ask, and a read that does ask ends at its limit.
// display: private
#include "platform/secret_store.hpp"
#include "tests/support/private_keyring.hpp"

#include <gtest/gtest.h>

using namespace voxkite;

namespace {

class LockedLoginKeyring : public test::KeyringSuite<test::PrivateKeyring::Keyring::Unlocked> {};

TEST_F(LockedLoginKeyring, AReadThatAsksEndsAtItsLimit) {
  platform::SecretStoreOptions options;
  options.call_limit = std::chrono::seconds(2);
  auto store = platform::system_secret_store(options);
  ASSERT_TRUE(store->ready_without_prompt());
  ASSERT_TRUE(store->save("voxkite-test-item", "kept-secret"));
  ASSERT_EQ(session_->lock_default_keyring(), std::nullopt);
  ASSERT_EQ(session_->start_prompter(), std::nullopt);

  auto ready = store->ready_without_prompt();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().kind, platform::SecretStoreError::Kind::Locked) << ready.error().message;

  auto read = store->load("voxkite-test-item");
  ASSERT_FALSE(read) << "nobody unlocked the keyring";
  EXPECT_EQ(read.error().kind, platform::SecretStoreError::Kind::Unavailable) << read.error().message;
  EXPECT_EQ(read.error().message.find("kept-secret"), std::string::npos);
}

}  // namespace
