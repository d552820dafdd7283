// Numbers in JSON under a language whose decimal separator is a comma, as the program
// runs once GTK has set the user's locale: 1.25 stays 1.25 both ways.
#include "base/json.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>

using namespace voxkite;

namespace {

// A German locale of the test's own (no system-wide install needed): glibc finds it
// through LOCPATH.
class GermanLocale : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string made = (dir_ / "de_DE.UTF-8").string();
    std::string command = "localedef -i de_DE -f UTF-8 '" + made + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "localedef could not make de_DE.UTF-8 (package locales)";
    setenv("LOCPATH", dir_.path().c_str(), 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_NUMERIC");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",") << "GTK did not set the German locale";
  }

 private:
  test::TempDir dir_;
};

const auto* const kLocale = ::testing::AddGlobalTestEnvironment(new GermanLocale);

}  // namespace

TEST(JsonNumbers, AreReadTheSameWhateverTheLanguage) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"1.25", 1.25}, {"0.7", 0.7}, {"-0.5", -0.5}, {"2.5e2", 250.0}, {"1E-3", 0.001}, {"12", 12.0}, {"1e300", 1e300},
  };
  for (const auto& c : cases) {
    auto node = json::parse(c.text);
    ASSERT_TRUE(node) << c.text;
    ASSERT_TRUE(node->as_double()) << c.text;
    EXPECT_EQ(*node->as_double(), c.value) << c.text;
  }
  // A mode as config.json holds it, read by the strict reader and written back.
  auto mode = json::parse_value(R"({"temperature":0.7,"max_tokens":1024})");
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["temperature"].get<double>(), 0.7);
  EXPECT_EQ(json::dump_compact(*mode), R"({"temperature":0.7,"max_tokens":1024})");
  auto too_big = json::parse("1e400");
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().message.find("number out of range"), std::string::npos) << too_big.error().message;
}

TEST(JsonNumbers, DescribedWithADecimalPointWhateverTheLanguage) {
  struct Case {
    std::string text, described;
  };
  const Case cases[] = {
      {"2.5", "floating point `2.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e300", "floating point `1" + std::string(300, '0') + ".0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-2.5E-3", "floating point `-0.0025`"},
  };
  for (const auto& c : cases) {
    auto node = json::parse(c.text);
    ASSERT_TRUE(node) << c.text;
    EXPECT_EQ(json::describe(*node), c.described) << c.text;
    EXPECT_EQ(json::describe(json::to_json(*node)), c.described) << c.text << " (as a value)";
  }
}
