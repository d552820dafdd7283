// The saved refresh token file read as text: bytes that are not UTF-8 are a read
// error, never a session whose bytes go to the auth service.
#include "src/account/auth.hpp"
#include "tests/support/auth_harness.hpp"

#include <gtest/gtest.h>

using namespace voxkite;
using voxkite::test::AuthHarness;

TEST(AuthTokenFile, BytesThatAreNotUtf8AreAReadErrorAndUtf8IsAToken) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> token;  // none: the read fails
  };
  const Case cases[] = {
      {"a Latin-1 byte", "refresh-\xE9", std::nullopt},
      {"a cut sequence", "refresh-\xC3", std::nullopt},
      {"an overlong slash", "refresh-\xC0\xAF", std::nullopt},
      {"a surrogate", "refresh-\xED\xA0\x80", std::nullopt},
      {"UTF-8", " refresh-\xC3\xA9\n", std::string("refresh-\xC3\xA9")},
  };
  for (const auto& c : cases) {
    AuthHarness h;
    h.put_file_token(c.bytes);
    auto read = read_refresh_token(h.app);
    if (c.token) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, c.token) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name << " was read as a session";
      EXPECT_EQ(read.error(), "read refresh token file: stream did not contain valid UTF-8") << c.name;
    }
  }
}
