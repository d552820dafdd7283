// With no session bus to reach, the Secret Service backend reports itself
// unavailable at once, and the refresh token goes to the owner-only file.
#include "platform/secret_store.hpp"
#include "src/account/auth.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace voxkite;

namespace {

class NoBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    // Before libsecret first connects: a bus address where nothing listens.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_->path() / "no-bus").string()).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline test::TempDir* dir_ = nullptr;
};

TEST_F(NoBus, StoreIsUnavailableAtOnce) {
  auto store = platform::system_secret_store();
  auto started = std::chrono::steady_clock::now();
  auto loaded = store->load("x");
  auto saved = store->save("x", "secret-value");
  auto removed = store->remove("x");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  for (const platform::SecretStoreError* e : {&loaded.error(), &saved.error(), &removed.error()}) {
    EXPECT_EQ(e->kind, platform::SecretStoreError::Kind::Unavailable) << e->message;
    EXPECT_EQ(e->message.find("secret-value"), std::string::npos);
  }
}

TEST_F(NoBus, RefreshTokenFallsBackToTheOwnerOnlyFile) {
  auto store = platform::system_secret_store();
  test::AuthHarness h;
  test::expect_refresh_token_in_owner_only_file(h, store.get(), " file-token ");
}

}  // namespace
