// The crash-report scrubber on texts of any length, and against a reference written
// with regular expressions on many generated texts short enough for it.
#include "src/crash/crash_reporting.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace cr = voxkite::crash_reporting;

namespace {

// What the scrubber must do, as regular expressions (fine for short texts only:
// std::regex recurses per character).
std::string reference_scrub(const std::string& input) {
  static const std::regex scheme_credentials(R"(\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+)", std::regex::icase);
  static const std::regex keyed_secret(
      R"(\b((?:proxy-)?authorization|x-api-key|xi-api-key|api[_-]?key|apikey|access[_-]?token|refresh[_-]?token|id[_-]?token|token|password|passwd|secret|client[_-]?secret|sentry_key)(["']?\s*[=:]\s*["']?)([^\s&"',;}]+))",
      std::regex::icase);
  static const std::regex jwt(R"(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}(\.[A-Za-z0-9_-]*)?)");
  std::string s = std::regex_replace(input, scheme_credentials, "$1 [Filtered]");
  s = std::regex_replace(s, jwt, "[Filtered]");
  return std::regex_replace(s, keyed_secret, "$1$2[Filtered]");
}

}  // namespace

TEST(CrashReportingScrub, LongValuesAreFilteredWithoutRecursion) {
  struct Case {
    std::string in, out;
  };
  const std::string big(50'000, 'a');
  const std::string huge(2'000'000, 'k');
  const Case cases[] = {
      {"token=" + big, "token=[Filtered]"},
      {"Authorization: Bearer " + huge + " rest", "Authorization: [Filtered] [Filtered] rest"},
      {"jwt eyJ" + big + "." + big + "." + big + " end", "jwt [Filtered] end"},
      {"no secret here " + big, "no secret here " + big},
      {"eyJ" + std::string(100'000, 'J') + "x", "eyJ" + std::string(100'000, 'J') + "x"},
      {std::string(50'000, ' ') + "password" + std::string(50'000, ' ') + "=" + std::string(50'000, ' ') + "'p'",
       std::string(50'000, ' ') + "password" + std::string(50'000, ' ') + "=" + std::string(50'000, ' ') + "'[Filtered]'"},
  };
  for (const auto& c : cases) EXPECT_EQ(cr::scrub(c.in), c.out) << c.in.substr(0, 40);
}

TEST(CrashReportingScrub, AgreesWithTheReferenceOnGeneratedTexts) {
  const std::vector<std::string> pieces = {
      "bearer", "Basic", "BEARER", " ", "\t", "\n", "=", ":", "\"", "'", "&", ",", ";", "}", ".", "-", "_", "~", "+", "/",
      "eyJ", "abcd", "J0_-", "x", "9", "token", "Token", "api", "key", "api_key", "apikey", "x-api-key", "xi-api-key",
      "access", "refresh-token", "id_token", "password", "passwd", "secret", "client_secret", "sentry_key",
      "authorization", "Proxy-Authorization", "\xC3\xA9", "aeyJ", "tokens",
  };
  std::mt19937 rng(13);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 24);
  for (int round = 0; round < 20'000; ++round) {
    std::string text;
    for (std::size_t n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    ASSERT_EQ(cr::scrub(text), reference_scrub(text)) << "text: " << text;
  }
}
