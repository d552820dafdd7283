// link: voxkite_page
#include "src/program/page_assets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace stdfs = std::filesystem;
using namespace voxkite;

namespace {
// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened reads
// as an empty string, not as an error.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An existing file is replaced. The stream is a temporary, so it is flushed and closed before the
// function returns and the tool can read the whole file at once.
void write_file(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Returns the shell's status, of which the tests use only whether it is zero. The single quotes
// let the paths hold spaces, but a path must not itself contain a single quote. Standard error is
// dropped because one test makes the tool fail on purpose.
int run_embedder(const stdfs::path& dist, const stdfs::path& out) {
  std::string cmd = std::string("'") + VOXKITE_EMBED_PAGE_TOOL + "' '" + dist.string() + "' '" + out.string() +
                    "' 2>/dev/null";
  return std::system(cmd.c_str());
}

// The table a generated source describes, read back from its text: the byte
// lists by name, then the entries and the hash lists that refer to them.
struct GeneratedTable {
  // Keys stay in the order of the source text, so a test can check that the tool sorted them; the
  // maps would hide that.
  std::vector<std::string> keys;
  std::map<std::string, std::string> types;
  std::map<std::string, std::vector<unsigned char>> data;
  std::vector<std::string> script_hashes;
  // The raw text between the braces, left unparsed.
  std::string inline_hashes_list;
};

// Works in two passes, since entries name their bytes by array: all arrays are collected first,
// then each entry looks its own up. The patterns depend on the exact spelling and spacing the tool
// writes, so a change to its output format needs a matching change here.
GeneratedTable parse_generated(const std::string& text) {
  GeneratedTable t;
  std::map<std::string, std::vector<unsigned char>> arrays;
  const std::regex array_re(R"(const unsigned char (k_data_\d+)\[\d+\] = \{([^}]*)\};)");
  for (std::sregex_iterator it(text.begin(), text.end(), array_re), end; it != end; ++it) {
    std::vector<unsigned char> bytes;
    std::istringstream list((*it)[2].str());
    // Blank items are skipped because a comma before the closing brace or a line break leaves a
    // piece without a number, on which stoi would throw.
    for (std::string item; std::getline(list, item, ',');)
      if (item.find_first_not_of(" \n") != std::string::npos) bytes.push_back(static_cast<unsigned char>(std::stoi(item)));
    arrays[(*it)[1].str()] = bytes;
  }
  const std::regex entry_re(R"re(\{"([^"]*)", "([^"]*)", (k_data_\d+), (\d+)\},)re");
  for (std::sregex_iterator it(text.begin(), text.end(), entry_re), end; it != end; ++it) {
    const std::string key = (*it)[1].str();
    // An entry that names an array not found above throws here and fails the test.
    auto bytes = arrays.at((*it)[3].str());
    // The size written in the entry decides, as it does for a reader of the table, and not the
    // length of the array.
    bytes.resize(std::stoul((*it)[4].str()));
    t.keys.push_back(key);
    t.types[key] = (*it)[2].str();
    t.data[key] = bytes;
  }
  std::smatch m;
  // This cannot match the inline list by mistake, because there `k_` is followed by `inline_`.
  if (std::regex_search(text, m, std::regex(R"(k_script_hashes\[\] = \{([^}]*)\})"))) {
    // The iterators below point into this string, so it needs a name and must outlive the loop.
    const std::string list = m[1].str();
    const std::regex hash_re(R"re("('sha256-[^']*')")re");
    for (std::sregex_iterator it(list.begin(), list.end(), hash_re), end; it != end; ++it)
      t.script_hashes.push_back((*it)[1].str());
  }
  if (std::regex_search(text, m, std::regex(R"(k_inline_script_hashes\[\] = \{([^}]*)\})")))
    t.inline_hashes_list = m[1].str();
  return t;
}
}  // namespace

// Walks the built folder and looks up each file, then compares the counts. The first half finds
// files missing from the table, the second finds entries that have no file.
TEST(EmbeddedPage, EveryBuiltFileRoundTripsByteForByte) {
  const stdfs::path dist = VOXKITE_PAGE_DIST;
  const PageTable& table = embedded_page_table();
  std::set<std::string> keys;
  for (auto& e : stdfs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    // Keys are the path below the folder with forward slashes and a leading one, such as
    // /index.html.
    std::string key = "/" + stdfs::relative(e.path(), dist).generic_string();
    keys.insert(key);
    const PageEntry* entry = find_page_entry(table, key);
    ASSERT_NE(entry, nullptr) << key;
    auto bytes = decompress_page_entry(*entry);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, read_all(e.path())) << key;
    // Compression can make a tiny file larger, so files below 64 bytes only have to stay under 64.
    // A file of 1000 bytes has to shrink to 999 or fewer.
    EXPECT_LT(entry->size, std::max<std::size_t>(bytes->size(), 64)) << key << " is not compressed";
  }
  EXPECT_EQ(keys.size(), table.entries.size());
  EXPECT_TRUE(keys.contains("/index.html"));
}

// A key needs its leading slash and its exact case; nothing is normalised on lookup.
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
  // A SHA-256 digest has 32 bytes, which Base64 writes as 43 characters and one `=`. The single
  // quotes belong to the policy's syntax and are part of the stored text.
  const std::regex form("'sha256-[A-Za-z0-9+/]{43}='");
  ASSERT_FALSE(embedded_page_table().script_hashes.empty());
  EXPECT_LE(embedded_page_table().script_hashes.size(), 3u);
  for (auto h : embedded_page_table().script_hashes) EXPECT_TRUE(std::regex_match(std::string(h), form)) << h;
  EXPECT_TRUE(embedded_page_table().inline_script_hashes.empty());
}

TEST(PageEmbedder, WritesSortedKeysTypesBrotliStreamsAndScriptHashes) {
  test::TempDir dir;
  const auto dist = dir / "dist";
  // Each byte value once, zero included; the icon holds the run twice, 512 bytes, so a text
  // conversion anywhere on the way would show.
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  const std::map<std::string, std::string> files = {
      {"/index.html", "<!doctype html><title>t</title>"},
      {"/assets/d-00000000.js", "d"},
      {"/assets/a-00000000.js", "x"},
      {"/assets/b-00000000.js", "b"},
      {"/assets/c-00000000.js", "c"},
      {"/assets/deep/er/s-00000000.css", "body{}"},
      {"/icon.png", all_bytes + all_bytes},
      {"/empty.svg", ""},
      {"/notes.txt", "q\"uote\\"},
  };
  // The leading slash has to go: joining a path with an absolute one would discard `dist` and
  // write to the root of the file system.
  for (const auto& [key, bytes] : files) write_file(dist / key.substr(1), bytes);
  // The gen folder does not exist yet, so the tool has to create it.
  const auto out = dir / "gen" / "page_table.cpp";
  ASSERT_EQ(run_embedder(dist, out), 0);

  const GeneratedTable t = parse_generated(read_all(out));
  std::vector<std::string> sorted_keys;
  for (const auto& [key, _] : files) sorted_keys.push_back(key);
  EXPECT_EQ(t.keys, sorted_keys);  // std::map orders keys bytewise, as the table must
  for (const auto& [key, bytes] : files) {
    ASSERT_TRUE(t.data.contains(key)) << key;
    const auto& packed = t.data.at(key);
    // The entry points at the bytes held in `t`, which therefore must stay alive and unchanged
    // until it is unpacked.
    PageEntry e{key, t.types.at(key), packed.data(), packed.size()};
    auto unpacked = decompress_page_entry(e);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(*unpacked, bytes) << key;
    EXPECT_EQ(t.types.at(key), content_type_for_path(key)) << key;
  }
  // The loop only shows that the tool and the program agree on types; these fixed values catch
  // both being wrong in the same way.
  EXPECT_EQ(t.types.at("/index.html"), "text/html");
  EXPECT_EQ(t.types.at("/assets/a-00000000.js"), "text/javascript");
  EXPECT_EQ(t.types.at("/assets/deep/er/s-00000000.css"), "text/css");
  EXPECT_EQ(t.types.at("/icon.png"), "image/png");
  EXPECT_EQ(t.types.at("/empty.svg"), "image/svg+xml");
  EXPECT_EQ(t.types.at("/notes.txt"), "application/octet-stream");

  // The four scripts' SHA-256 in Base64, sorted; the first three are kept ("b" sorts last).
  EXPECT_EQ(t.script_hashes, (std::vector<std::string>{
                                 "'sha256-GKw+c0PwFokMUQ6T+TUmEWnZ4/VlQ2Qpgw+vCTT0+OQ='",  // "d"
                                 "'sha256-LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE='",  // "x"
                                 "'sha256-Ln0sA6lQeuJl7PW1NWiFpTOTogKdJBOUmXJloaJa78Y='",  // "c"
                             }));
  EXPECT_EQ(t.inline_hashes_list, "\"\"");  // an empty list
}

TEST(PageEmbedder, LeavesAnUnchangedOutputAloneAndRefusesAFolderWithoutAPage) {
  test::TempDir dir;
  write_file(dir / "dist" / "index.html", "<!doctype html>");
  const auto out = dir / "page_table.cpp";
  ASSERT_EQ(run_embedder(dir / "dist", out), 0);
  const auto old_time = stdfs::last_write_time(out);
  // Moving the time back an hour makes a rewrite visible even where the file system's time stamps
  // are coarse. If the tool wrote the same bytes again, the time would jump to the present.
  stdfs::last_write_time(out, old_time - std::chrono::hours(1));
  ASSERT_EQ(run_embedder(dir / "dist", out), 0);
  EXPECT_EQ(stdfs::last_write_time(out), old_time - std::chrono::hours(1));

  // The counterpart: once the page differs, the output must be written again, so the old time must
  // be gone.
  write_file(dir / "dist" / "index.html", "<!doctype html><p>");
  ASSERT_EQ(run_embedder(dir / "dist", out), 0);
  EXPECT_NE(stdfs::last_write_time(out), old_time - std::chrono::hours(1));

  // A failed run must also leave no output behind, or a build could pick up a partial table.
  EXPECT_NE(run_embedder(dir / "missing", dir / "other.cpp"), 0);
  EXPECT_FALSE(stdfs::exists(dir / "other.cpp"));
}

// Bytes that are not a valid stream must come back as an error, not as partial content.
TEST(EmbeddedPage, CorruptStreamsAreRefused) {
  const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
  PageEntry e{"/junk.js", "text/javascript", junk, sizeof junk};
  EXPECT_FALSE(decompress_page_entry(e));
}
