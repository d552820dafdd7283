/*
 * Exercises the JSON layer from text to positioned syntax tree, from tree to untyped value, and
 * back out to text. The parser yields nodes that keep member order and duplicates. The typed
 * readers work on those nodes, so their errors can still name a line and column, while to_json
 * gives up positions and merges duplicate keys. Expected messages are compared literally, so a
 * change to wording or column counting in the parser or readers shows up here.
 */
#include "base/json.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace vj = voxkite::json;

namespace {

std::string parse_error(std::string_view text) {
  auto r = vj::parse(text);
  // The marker for success matches no expected message, so a text accepted by mistake fails the
  // comparison instead of passing unnoticed.
  return r ? std::string("<ok>") : r.error().message;
}

}  // namespace

TEST(JsonParse, AcceptsWellFormedTextsAndKeepsMemberOrderAndDuplicates) {
  auto r = vj::parse(" {\"b\": 1, \"a\": [true, null, \"x\\u00e9\\ud83d\\ude00\"], \"b\": {\"n\": -0.5e2}}\r\n\t");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->members.size(), 3u);
  EXPECT_EQ(r->members[0].first, "b");
  EXPECT_EQ(r->members[2].first, "b");
  // The surrogate pair joins into one code point, 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which
  // is four bytes of UTF-8. Encoding each half separately would give six bytes.
  EXPECT_EQ(r->find("a")->items[2].text, "x\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r->find("b")->text, "1");  // first occurrence
  // The untyped value keeps the last duplicate, in the place of the first.
  const auto value = vj::to_json(*r);
  EXPECT_EQ(value["b"]["n"].get<double>(), -50.0);
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value.begin().key(), "b");
  EXPECT_EQ(std::next(value.begin()).key(), "a");
}

TEST(JsonParse, RefusesMalformedTextsWithAPosition) {
  struct Case {
    const char* text;
    const char* message_prefix;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   \n ", "EOF while parsing a value at line 2 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma"},
      {"[1,]", "trailing comma"},
      {"{'a':1}", "key must be a string"},
      {"[01]", "invalid number"},
      {"[1.]", "invalid number"},
      {"[-]", "invalid number"},
      {"[\"\\x\"]", "invalid escape"},
      {"[\"a\nb\"]", "control character"},
      {"[\"\\udc00\"]", "lone leading surrogate"},
      {"[nul]", "expected value"},
      {"{\"a\" 1}", "expected `:`"},
      {"[1 2]", "expected `,` or `]`"},
      {"\"\xC3\"", "invalid unicode code point"},
      {"[1e999]", "number out of range"},
      {"[-1e999]", "number out of range"},
      {"\x0c{}", "expected value"},  // form feed is not white space here
  };
  for (const auto& c : cases) {
    std::string msg = parse_error(c.text);
    // Searching backwards from index 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind(c.message_prefix, 0), 0u) << "text: " << c.text << " gave: " << msg;
    EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
  }
}

TEST(JsonParse, IntegersBeyondADoubleAreRefusedLikeFloats) {
  // 1 followed by 308 zeros is the largest power of ten a double holds; one more
  // digit and no reader could give the value back.
  const std::string fits = "1" + std::string(308, '0');
  // The largest double is about 1.8e308, so this 310-digit number, 1e309, has no finite value.
  const std::string beyond = "1" + std::string(309, '0');
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"[" + fits + "]", true},
      {"[-" + fits + "]", true},
      {"[" + beyond + "]", false},
      {"[-" + beyond + "]", false},
      {"{\"transcript_native\":\"t\",\"duration_seconds\":" + beyond + "}", false},
      {beyond, false},
  };
  for (const auto& c : cases) {
    auto r = vj::parse(c.text);
    // This has to be an assertion that ends the test, because the lines below read the parsed
    // tree, which exists only on success.
    ASSERT_EQ(bool(r), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_EQ(r.error().message.rfind("number out of range at line 1 column ", 0), 0u) << r.error().message;
      continue;
    }
    // Every reader of the value has one to give.
    const vj::Node& n = r->items[0];
    ASSERT_TRUE(n.as_double());
    EXPECT_EQ(std::abs(*n.as_double()), 1e308);
    EXPECT_TRUE(vj::read_number(n, "f64"));
    // The text has no point or exponent, yet it is far too large for a 64-bit integer, so it must
    // be classed as floating point.
    EXPECT_EQ(vj::describe(n).rfind("floating point `", 0), 0u);
    EXPECT_TRUE(vj::to_json(*r)[0].is_number_float());
  }
}

TEST(JsonParse, DeepNestingFailsInsteadOfOverflowing) {
  // The brackets are never closed, so a parser that reached the end would report EOF. Getting the
  // recursion message shows it stopped at its depth limit first.
  std::string deep(100000, '[');
  EXPECT_NE(parse_error(deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonDescribe, NamesFoundValuesAsTheErrorTextsDo) {
  struct Case {
    const char* text;
    const char* described;
  };
  const Case cases[] = {
      {"null", "unit value"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"1", "integer `1`"},
      {"-7", "integer `-7`"},
      {"1.5", "floating point `1.5`"},
      {"5.0", "floating point `5.0`"},
      {"1e2", "floating point `100.0`"},
      {"\"tr\\\"ue\"", "string \"tr\\\"ue\""},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto node = vj::parse(c.text);
    ASSERT_TRUE(node) << c.text;
    EXPECT_EQ(vj::describe(*node), c.described) << c.text;
    // The tree and the untyped value must be described alike. The wording comes from the value,
    // not the source spelling: 1e2 becomes 100.0, and 5.0 keeps its fraction so it differs from an
    // integer.
    EXPECT_EQ(vj::describe(vj::to_json(*node)), c.described) << c.text;
  }
  EXPECT_EQ(vj::invalid_type(vj::ordered_json("true"), "a boolean"),
            "invalid type: string \"true\", expected a boolean");
}

TEST(JsonRecordReader, KnownDuplicatesFailUnknownDuplicatesAreSkipped) {
  auto read = [](std::string_view text) -> std::string {
    auto node = vj::parse(text);
    if (!node) return node.error().message;
    std::string hotkey;
    // The callback runs read_string on whatever it is handed, so an unknown key with a non-string
    // value would fail if it were passed through.
    auto r = vj::read_object(*node, "struct ZerinConfig", {"hotkey", "tone"},
                             [&](std::string_view key, const vj::Node& v) -> std::expected<void, vj::Error> {
                               auto s = vj::read_string(v);
                               if (!s) return std::unexpected(s.error());
                               if (key == "hotkey") hotkey = *s;
                               return {};
                             });
    return r ? "ok:" + hotkey : r.error().message;
  };
  // Names match by exact case: "Hotkey" counts as unknown, and its number is skipped along with
  // both "x" members.
  EXPECT_EQ(read(R"({"x":1,"x":[{}],"Hotkey":2,"hotkey":"A"})"), "ok:A");
  EXPECT_EQ(read(R"({"hotkey":"A",
"hotkey":"B"})"), "duplicate field `hotkey` at line 2 column 10");
  // The column is where the value starts: the brace takes 1, the quoted key 2 to 9, the colon 10,
  // so null is at 11.
  EXPECT_EQ(read(R"({"hotkey":null})"), "invalid type: unit value, expected a string at line 1 column 11");
  EXPECT_EQ(read("[]"), "invalid type: sequence, expected struct ZerinConfig at line 1 column 1");
  EXPECT_EQ(read("\"s\""), "invalid type: string \"s\", expected struct ZerinConfig at line 1 column 1");
}

TEST(JsonRecordReader, UnsignedIntegersAreStrict) {
  auto u32 = [](std::string_view text) {
    auto node = vj::parse(text);
    return vj::read_unsigned(*node, 4294967295u, "u32");
  };
  EXPECT_EQ(*u32("4294967295"), 4294967295u);
  EXPECT_EQ(*u32("0"), 0u);
  // The spelling matters as well as the value: 5.0 and 5e0 are whole but float-typed, and -0 is
  // refused for its sign. The first entry is one past the limit, and the last exceeds 64 bits too.
  for (auto bad : {"4294967296", "-1", "-0", "5.0", "5e0", "\"5\"", "null", "99999999999999999999999"})
    EXPECT_FALSE(u32(bad)) << bad;
}

TEST(JsonWriters, PrettyIsTwoSpaceIndentedAndCompactHasNoSpace) {
  // A braced list becomes an object when its elements are all pairs starting with a string, as
  // under "d"; otherwise it is an array, as under "f". The keys are out of alphabetical order to
  // show that insertion order survives.
  vj::ordered_json v = {{"b", 1}, {"a", vj::ordered_json::array()}, {"c", vj::ordered_json::object()},
                        {"d", {{"e", "\xC3\xA9\n"}}}, {"f", {true, nullptr}}};
  EXPECT_EQ(vj::dump_pretty(v),
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": {\n    \"e\": \"\xC3\xA9\\n\"\n  },\n"
            "  \"f\": [\n    true,\n    null\n  ]\n}");
  EXPECT_EQ(vj::dump_compact(v), "{\"b\":1,\"a\":[],\"c\":{},\"d\":{\"e\":\"\xC3\xA9\\n\"},\"f\":[true,null]}");
  // Invalid UTF-8 never throws.
  EXPECT_NO_THROW(vj::dump_compact(vj::ordered_json(std::string("\xFF"))));
}
