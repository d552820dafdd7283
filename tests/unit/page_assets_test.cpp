// link: voxkite_page
#include "src/page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace stdfs = std::filesystem;
using namespace voxkite;

namespace {
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(EmbeddedPage, EveryBuiltFileRoundTripsByteForByte) {
  const stdfs::path dist = VOXKITE_PAGE_DIST;
  const PageTable& table = embedded_page_table();
  std::set<std::string> keys;
  for (auto& e : stdfs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + stdfs::relative(e.path(), dist).generic_string();
    keys.insert(key);
    const PageEntry* entry = find_page_entry(table, key);
    ASSERT_NE(entry, nullptr) << key;
    auto bytes = decompress_page_entry(*entry);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, read_all(e.path())) << key;
    EXPECT_LT(entry->size, std::max<std::size_t>(bytes->size(), 64)) << key << " is not compressed";
  }
  EXPECT_EQ(keys.size(), table.entries.size());
  EXPECT_TRUE(keys.contains("/index.html"));
}

TEST(EmbeddedPage, LookupIsExactAndTypesFollowTheExtension) {
  const PageTable& table = embedded_page_table();
  EXPECT_EQ(find_page_entry(table, "/nope.html"), nullptr);
  EXPECT_EQ(find_page_entry(table, "index.html"), nullptr);
  EXPECT_EQ(find_page_entry(table, "/INDEX.HTML"), nullptr);
  ASSERT_NE(find_page_entry(table, "/index.html"), nullptr);
  EXPECT_EQ(find_page_entry(table, "/index.html")->content_type, "text/html");
  for (const auto& e : table.entries) {
    if (e.key.ends_with(".js")) {
      EXPECT_EQ(e.content_type, "text/javascript") << e.key;
    }
  }
  EXPECT_EQ(content_type_for_path("/a/b.css"), "text/css");
  EXPECT_EQ(content_type_for_path("/x.png"), "image/png");
  EXPECT_EQ(content_type_for_path("/x.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for_path("/x.bin"), "application/octet-stream");
}

TEST(EmbeddedPage, ScriptHashesHaveTheContentSecurityPolicyForm) {
  const std::regex form("'sha256-[A-Za-z0-9+/]{43}='");
  ASSERT_FALSE(embedded_page_table().script_hashes.empty());
  for (auto h : embedded_page_table().script_hashes) EXPECT_TRUE(std::regex_match(std::string(h), form)) << h;
}

TEST(EmbeddedPage, CorruptStreamsAreRefused) {
  const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
  PageEntry e{"/junk.js", "text/javascript", junk, sizeof junk};
  EXPECT_FALSE(decompress_page_entry(e));
}
