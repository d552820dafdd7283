// A config.json that does not load is the user's settings all the same: the load
// says why, and the first save keeps it as config.unreadable-<millis>.json beside the
// new file instead of writing over it.
#include "src/settings/config.hpp"
#include "tests/unit/config_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

using namespace voxkite;
using voxkite::test::DataHome;
using voxkite::test::no_sources;
using voxkite::test::LogCapture;
using voxkite::test::read_text;
using voxkite::test::write_text;
namespace stdfs = std::filesystem;

namespace {


std::vector<stdfs::path> kept_files(const stdfs::path& folder) {
  std::vector<stdfs::path> kept;
  static const std::regex name(R"(config\.unreadable-[0-9]+(-[0-9]+)?\.json)");
  for (auto& e : stdfs::directory_iterator(folder))
    if (std::regex_match(e.path().filename().string(), name)) kept.push_back(e.path());
  std::sort(kept.begin(), kept.end());
  return kept;
}

const std::string kModes =
    R"("profiles": [{"id": "p1", "name": "Email", "kind": "custom", "language": "de", "tone": "casual",
       "output_mode": "same_language", "prompt_template": "Be brief.", "catalog_slug": ""}],
       "active_profile_id": "p1", "my_own_key": [1, 2])";

}  // namespace

TEST(ConfigUnreadable, TheFirstSaveKeepsTheUsersFileBesideTheNewOne) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"a wrongly typed field", "{\"hotkey\": 5, " + kModes + "}", "invalid type: integer `5`, expected a string"},
      {"a Latin-1 byte", "{\"hotkey\": \"F\xE9\", " + kModes + "}", "stream did not contain valid UTF-8"},
      {"broken JSON", "{\"hotkey\": \"F5\", " + kModes, "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome home;
    const auto path = home.logged_out_config();
    write_text(path, c.bytes);
    LogCapture logs;
    LoadedConfig loaded = load_config(home.ctx, no_sources());
    EXPECT_EQ(loaded.config.hotkey, "CmdOrCtrl+Shift+Space");
    ASSERT_FALSE(logs.err().empty());
    EXPECT_TRUE(logs.err().back().starts_with("[zerin] config.json at " + path.string() + " could not be read (" + c.reason))
        << logs.err().back();
    EXPECT_EQ(read_text(path), c.bytes) << "the load changed the file";
    logs.clear();

    ConfigState state(loaded.config, loaded.save_path);
    auto saved = save_config(home.ctx, state);
    ASSERT_TRUE(saved) << saved.error();
    auto kept = kept_files(path.parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), c.bytes);
    EXPECT_EQ(logs.err(), std::vector<std::string>{"[zerin] config.json at " + path.string() +
                                                   " could not be read; kept it as " + kept[0].string()});
    EXPECT_EQ(read_text(path), *render_config_json(std::nullopt, state.snapshot()));

    // The new file loads: later saves keep nothing more.
    logs.clear();
    ASSERT_TRUE(save_config(home.ctx, state));
    EXPECT_EQ(kept_files(path.parent_path()).size(), 1u);
    EXPECT_TRUE(logs.err().empty());

    // Broken again: a second file is kept, the first stays as it was.
    write_text(path, c.bytes + " ");
    ASSERT_TRUE(save_config(home.ctx, state));
    auto both = kept_files(path.parent_path());
    ASSERT_EQ(both.size(), 2u);
    std::vector<std::string> texts{read_text(both[0]), read_text(both[1])};
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{c.bytes, c.bytes + " "}));
  }
}
