// config.json: where it is looked for, the repairs at load and when they reach the
// disk, the merge at save, the written layout and the read-only paths.
#include "build_config.hpp"
#include "src/settings/config.hpp"
#include "base/threads.hpp"
#include "tests/unit/config_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace voxkite;
using voxkite::json::ordered_json;
using voxkite::test::data_file;
using voxkite::test::DataHome;
using voxkite::test::no_sources;
using voxkite::test::LogCapture;
using voxkite::test::read_text;
using voxkite::test::write_text;
namespace stdfs = std::filesystem;

namespace {


// The path read and the path saved to are separate arguments because they differ when a bundle
// file is loaded. No save path prints as "(none)".
std::string loaded_line(const stdfs::path& from, const std::optional<stdfs::path>& save) {
  return "[zerin] loaded config from " + from.string() + " (save \u2192 " + (save ? save->string() : "(none)") + ")";
}

// ordered_json keeps keys in the order they were parsed, so the result shows the order in the
// written text. A map that sorts its keys would make the sorting checks pass whatever the renderer
// did.
std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> keys;
  for (auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// Sets only the id and name. All else keeps the Profile's defaults, which is what the render and
// save tests expect to see written.
Profile fixed_mode(std::string id, std::string name) {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Load

TEST(ConfigLoad, OldFileIsRewrittenOnceWithTheExactBytes) {
  DataHome home;
  const auto path = home.logged_out_config();
  // The fixture is copied into the data home first, because the load rewrites its file in place
  // and the fixture must stay as it is.
  write_text(path, read_text(data_file("legacy_in.json")));

  LogCapture logs;
  LoadedConfig loaded = load_config(home.ctx, no_sources());
  // Bytes are compared rather than parsed values, so key order, indentation and the end of the
  // file count too.
  EXPECT_EQ(read_text(path), read_text(data_file("legacy_out.json")));
  // The whole list is compared, so one rewrite must give exactly one line, and that line must come
  // before the "loaded" line.
  EXPECT_EQ(logs.out(), (std::vector<std::string>{
                            "[voxkite] scrubbed operator secrets/models from cloud config " + path.string(),
                            loaded_line(path, path)}));
  // The escapes are the UTF-8 bytes of "é". One line is expected although both profiles end on
  // elevenlabs below: it reports a profile whose provider was switched, not each profile.
  EXPECT_EQ(logs.err(), std::vector<std::string>{
                            "[zerin] profile Caf\xC3\xA9 notes used removed STT provider sarvam; switching to elevenlabs"});

  // The record in memory is the repaired one.
  const ZerinConfig& c = loaded.config;
  EXPECT_EQ(loaded.save_path, std::optional<stdfs::path>(path));
  EXPECT_EQ(c.cancel_hotkey, "Escape");
  EXPECT_EQ(c.push_to_talk_hotkey, "AltRight");
  EXPECT_EQ(c.recording_mode, "both");
  EXPECT_EQ(c.openai_api_key, "");
  EXPECT_EQ(c.provider_defaults_version, 5u);
  // This has to stop the test on a mismatch, since the lines below index profiles[0] and
  // profiles[1].
  ASSERT_EQ(c.profiles.size(), 2u);
  for (const auto& p : c.profiles) {
    EXPECT_EQ(p.stt_provider, "elevenlabs");
    EXPECT_EQ(p.stt_model, "scribe_v2");
    EXPECT_EQ(p.llm_provider, "openai");
    EXPECT_EQ(p.llm_model, "gpt-4.1");
  }
  EXPECT_EQ(c.profiles[0].prompt_template, "");
  // Text of the user's own must come through the repair unchanged, line break included.
  EXPECT_EQ(c.profiles[1].prompt_template, "Keep it short.\nSign as Ana.");
  // Model fields in the old file are read as they stand until they are rewritten away.
  EXPECT_EQ(c.profiles[0].temperature, 0.7);

  // The second load finds nothing to repair and leaves the file alone.
  logs.clear();
  LoadedConfig again = load_config(home.ctx, no_sources());
  EXPECT_EQ(read_text(path), read_text(data_file("legacy_out.json")));
  EXPECT_EQ(logs.out(), std::vector<std::string>{loaded_line(path, path)});
  EXPECT_TRUE(logs.err().empty());
  // The first load read 0.7 from the old text, and the rewrite then dropped the key from the file.
  // This load finds no temperature and falls back to the default, 0.3.
  EXPECT_EQ(again.config.profiles[0].temperature, 0.3);
}

TEST(ConfigLoad, CleanFileIsNotRewrittenThoughMemoryIsRepaired) {
  DataHome home;
  const auto path = home.logged_out_config();
  const std::string original = read_text(data_file("clean.json"));
  write_text(path, original);
  // Equal bytes alone would also pass if the load wrote the same text back, so the modification
  // time is compared as well.
  auto mtime = stdfs::last_write_time(path);

  LogCapture logs;
  LoadedConfig loaded = load_config(home.ctx, no_sources());
  EXPECT_EQ(read_text(path), original);
  EXPECT_EQ(stdfs::last_write_time(path), mtime);
  EXPECT_EQ(logs.out(), std::vector<std::string>{loaded_line(path, path)});
  EXPECT_TRUE(logs.err().empty());
  EXPECT_EQ(loaded.config.cancel_hotkey, "Escape");
  EXPECT_EQ(loaded.config.push_to_talk_hotkey, "AltRight");
  EXPECT_EQ(loaded.config.recording_mode, "both");
  // The hotkey and the active profile need no repair and must pass through as the file has them.
  EXPECT_EQ(loaded.config.hotkey, "F9");
  EXPECT_EQ(loaded.config.active_profile_id, "p_1");
}

// A rewrite has two triggers, each with its own log line: something to scrub (a provider key at
// the root or a model key in a mode), or provider defaults to migrate (a version below 5 or a
// stock prompt). Other repairs stay in memory.
TEST(ConfigLoad, WhatMakesALoadRewriteTheFile) {
  struct Case {
    const char* name;
    const char* text;
    const char* out_line;  // "scrub", "migrate" or "" (not rewritten)
  };
  // For scrubbing, the presence of a key counts, not its value, so an empty anthropic_api_key is
  // enough. sarvam_api_key triggers nothing by itself, though a render leaves it out, as the merge
  // test further down shows.
  const Case cases[] = {
      {"an empty provider key is still removed",
       R"({"provider_defaults_version": 5, "anthropic_api_key": "", "profiles": [{"id": "a", "name": "A"}], "active_profile_id": "a"})",
       "scrub"},
      {"a model key in a mode is removed",
       R"({"provider_defaults_version": 5, "profiles": [{"id": "a", "name": "A", "max_tokens": 1024}], "active_profile_id": "a"})",
       "scrub"},
      {"a provider key holding text", R"({"provider_defaults_version": 5, "groq_api_key": "gsk"})", "scrub"},
      {"no version means migration", R"({"profiles": [{"id": "a", "name": "A"}], "active_profile_id": "a"})",
       "migrate"},
      {"an older version", R"({"provider_defaults_version": 3})", "migrate"},
      {"a stock prompt at version 5",
       nullptr, "migrate"},
      {"only in-memory repairs",
       R"({"provider_defaults_version": 5, "cancel_hotkey": " ", "recording_mode": "ptt", "push_to_talk_hotkey": "Ctrl+Alt"})",
       ""},
      {"sarvam_api_key alone does not rewrite", R"({"provider_defaults_version": 5, "sarvam_api_key": "x"})", ""},
  };
  for (const auto& c : cases) {
    DataHome home;
    const auto path = home.logged_out_config();
    // A null text marks the case that is built at run time: the stock prompt is a constant and has
    // to be quoted and escaped before it can stand inside JSON, which dump_compact does.
    std::string text = c.text ? c.text
                              : R"({"provider_defaults_version": 5, "profiles": [{"id": "a", "prompt_template": )" +
                                    json::dump_compact(ordered_json(std::string(kLegacyStockPromptA))) + "}]}";
    write_text(path, text);
    LogCapture logs;
    load_config(home.ctx, no_sources());
    // At most one rewrite line is expected, then the "loaded" line, which comes in every case. An
    // empty out_line therefore leaves a list of one.
    std::vector<std::string> expected;
    if (std::string(c.out_line) == "scrub")
      expected.push_back("[voxkite] scrubbed operator secrets/models from cloud config " + path.string());
    if (std::string(c.out_line) == "migrate")
      expected.push_back("[zerin] migrated provider defaults (v5) in " + path.string());
    expected.push_back(loaded_line(path, path));
    EXPECT_EQ(logs.out(), expected) << c.name;
    if (std::string(c.out_line).empty()) {
      // The record was repaired in this case, but none of that may reach the file.
      EXPECT_EQ(read_text(path), text) << c.name;
    } else {
      auto written = json::parse_value(read_text(path));
      ASSERT_TRUE(written) << c.name;
      // Holds whatever the input had: 5, 3 or no version at all. Without the new number on disk,
      // the next load would migrate again.
      EXPECT_EQ((*written)["provider_defaults_version"], 5) << c.name;
      // The keys must be gone, not just empty. As the first case shows, an empty key still counts
      // as something to scrub, so the file would be rewritten at every load.
      for (auto key : {"anthropic_api_key", "openai_api_key", "elevenlabs_api_key", "groq_api_key", "soniox_api_key"})
        EXPECT_FALSE(written->contains(key)) << c.name;
      for (auto& p : (*written)["profiles"]) {
        EXPECT_FALSE(p.contains("max_tokens")) << c.name;
        // This can be checked in every rewritten case, because the writer puts out prompt_template
        // even when the mode in the input had none.
        EXPECT_EQ(p["prompt_template"], "") << c.name;
      }
    }
  }
}

TEST(ConfigLoad, NoFileGivesTheDefaultsAndWritesNothing) {
  DataHome home;
  LogCapture logs;
  LoadedConfig loaded = load_config(home.ctx, no_sources());
  EXPECT_EQ(logs.err(), std::vector<std::string>{
                            "[zerin] no config.json found; using default hotkey \"CmdOrCtrl+Shift+Space\""});
  EXPECT_TRUE(logs.out().empty());
  // The save path is set although no file exists there, so the first save has a target.
  EXPECT_EQ(loaded.save_path, std::optional<stdfs::path>(home.logged_out_config()));
  EXPECT_FALSE(stdfs::exists(home.logged_out_config()));
  ASSERT_EQ(loaded.config.profiles.size(), 1u);
  EXPECT_EQ(loaded.config.profiles[0].name, "Default");
  // The active id must name a profile that exists, so the default profile and this field have to
  // be set together.
  EXPECT_EQ(loaded.config.active_profile_id, loaded.config.profiles[0].id);
  EXPECT_EQ(loaded.config.provider_defaults_version, 5u);

  // The first save writes the sorted layout at the default path.
  ConfigState state(loaded.config, loaded.save_path);
  auto saved = save_config(home.ctx, state);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, home.logged_out_config());
  // The id is taken from the record instead of being a literal, and it must appear twice in the
  // text: as the active id and as the profile's own.
  const std::string id = loaded.config.profiles[0].id;
  // The layout is two-space indentation, keys sorted at each depth and no final newline. Provider
  // keys and the stt, llm and temperature fields exist in the record but must not appear here.
  EXPECT_EQ(read_text(*saved), "{\n"
                               "  \"active_profile_id\": \"" + id + "\",\n"
                               "  \"cancel_hotkey\": \"Escape\",\n"
                               "  \"copy_instead_of_paste\": false,\n"
                               "  \"dictation_sounds\": true,\n"
                               "  \"hotkey\": \"CmdOrCtrl+Shift+Space\",\n"
                               "  \"input_device\": \"\",\n"
                               "  \"language\": \"auto\",\n"
                               "  \"noise_removal\": false,\n"
                               "  \"polish_hotkey\": \"CmdOrCtrl+Shift+E\",\n"
                               "  \"profiles\": [\n"
                               "    {\n"
                               "      \"catalog_slug\": \"\",\n"
                               "      \"id\": \"" + id + "\",\n"
                               "      \"kind\": \"custom\",\n"
                               "      \"language\": \"auto\",\n"
                               "      \"name\": \"Default\",\n"
                               "      \"output_mode\": \"same_language\",\n"
                               "      \"prompt_template\": \"\",\n"
                               "      \"tone\": \"professional\"\n"
                               "    }\n"
                               "  ],\n"
                               "  \"provider_defaults_version\": 5,\n"
                               "  \"push_to_talk_hotkey\": \"AltRight\",\n"
                               "  \"recording_mode\": \"both\",\n"
                               "  \"tone\": \"professional\"\n"
                               "}");
}

// A candidate that fails doesn't end the search: the load goes on to the next one and leaves the
// bad file alone. Text that can't be parsed is logged with its reason, while bytes that aren't
// UTF-8 are passed over silently.
TEST(ConfigLoad, UnreadableCandidatesAreSkippedAndUnparseableOnesLogged) {
  DataHome home;
  test::TempDir work;
  ConfigSources sources = no_sources();
  sources.dev_candidates = true;
  // The lambda holds work by reference, so work has to be declared before sources and outlive it.
  sources.working_dir = [&] { return std::optional<stdfs::path>(work / "app"); };

  struct Case {
    const char* name;
    std::string bad_text;
    const char* logged_reason;  // empty: skipped without a line
  };
  // Columns count from 1. In the duplicate case the second key fills columns 18 to 25, and 28 is
  // the opening quote of its value, which is where the error is reported. The byte 0xFF can't
  // occur in valid UTF-8.
  const Case cases[] = {
      {"root array", "[]", "invalid type: sequence, expected struct ZerinConfig at line 1 column 1"},
      {"duplicate key", "{\"hotkey\": \"F1\", \"hotkey\": \"F2\"}", "duplicate field `hotkey` at line 1 column 28"},
      {"not UTF-8", "{\"hotkey\": \"F\xFF\"}", ""},
  };
  for (const auto& c : cases) {
    write_text(home.logged_out_config(), c.bad_text);
    // F7 shows that this file was the one loaded, and version 5 keeps the load from rewriting it
    // and adding a migration line.
    write_text(work / "app" / "config.json", R"({"hotkey": "F7", "provider_defaults_version": 5})");
    LogCapture logs;
    LoadedConfig loaded = load_config(home.ctx, sources);
    EXPECT_EQ(loaded.config.hotkey, "F7") << c.name;
    std::vector<std::string> err;
    // Tests the first character, so an empty string means that no line is expected.
    if (*c.logged_reason)
      err.push_back("[zerin] failed to parse config at " + home.logged_out_config().string() + ": " + c.logged_reason);
    EXPECT_EQ(logs.err(), err) << c.name;
    // Saves follow the file that was really loaded, not the first candidate, so the broken file
    // isn't overwritten later.
    EXPECT_EQ(loaded.save_path, std::optional<stdfs::path>(work / "app" / "config.json")) << c.name;
    EXPECT_EQ(read_text(home.logged_out_config()), c.bad_text) << c.name;
  }
}

TEST(ConfigLoad, DevelopmentFilesOnlyInDevelopmentBuildsAndOnlyWhileUnbound) {
  DataHome home;
  test::TempDir work;
  // Each file has its own hotkey, so the value loaded tells which of them was read: F4 for the
  // working folder, F5 for its parent, the stock hotkey for neither.
  write_text(work / "repo" / "config.json", R"({"hotkey": "F4", "provider_defaults_version": 5})");
  write_text(work / "config.json", R"({"hotkey": "F5", "provider_defaults_version": 5})");
  ConfigSources sources = no_sources();
  sources.working_dir = [&] { return std::optional<stdfs::path>(work / "repo"); };

  // Off (as in every build but a development one): the working folder is not consulted.
#if !VOXKITE_DEV_CONFIG
  EXPECT_FALSE(ConfigSources{}.dev_candidates);
#endif
  {
    LogCapture logs;
    // Both files exist and the working folder is set, so only the flag can be what keeps them from
    // being read.
    EXPECT_EQ(load_config(home.ctx, sources).config.hotkey, "CmdOrCtrl+Shift+Space");
  }

  sources.dev_candidates = true;
  {
    LogCapture logs;
    LoadedConfig loaded = load_config(home.ctx, sources);
    EXPECT_EQ(loaded.config.hotkey, "F4");
    EXPECT_EQ(loaded.save_path, std::optional<stdfs::path>(work / "repo" / "config.json"));
    // Later saves go back to that file.
    ConfigState state(loaded.config, loaded.save_path);
    // The edit goes through the state because save_config writes the state's record, not the
    // LoadedConfig it was built from.
    state.with_config([](ZerinConfig& c) { return c.tone = "casual"; });
    EXPECT_EQ(*save_config(home.ctx, state), work / "repo" / "config.json");
    EXPECT_NE(read_text(work / "repo" / "config.json").find("\"tone\": \"casual\""), std::string::npos);
  }
  {
    // The parent folder's file is the second choice.
    stdfs::remove(work / "repo" / "config.json");
    LogCapture logs;
    // This candidate is reached through repo/.., which still resolves because only the file in
    // repo was removed, not the folder.
    EXPECT_EQ(load_config(home.ctx, sources).config.hotkey, "F5");
  }
  {
    // A bound account only ever uses its own file.
    set_bound_user_id(home.ctx, "acct");
    LogCapture logs;
    LoadedConfig loaded = load_config(home.ctx, sources);
    // The F5 file is still there and the flag is still on, so the stock hotkey shows that binding
    // alone shuts the development files out. This block comes last because the binding stays in
    // home.ctx.
    EXPECT_EQ(loaded.config.hotkey, "CmdOrCtrl+Shift+Space");
    EXPECT_EQ(loaded.save_path, std::optional<stdfs::path>(home.user_config("acct")));
  }
}

TEST(ConfigLoad, BundleFileIsReadButNeverWritten) {
  test::TempDir install;
  write_text(install / "Resources" / "config.json", R"({"hotkey": "F6"})");  // version 0: wants a rewrite
  // The bundle path runs through bin/.., so bin has to exist for the file system to resolve it.
  // The executable itself is never created; its path is enough.
  stdfs::create_directories(install / "bin");
  ConfigSources sources = no_sources();
  sources.executable_path = [&] { return std::optional<stdfs::path>(install / "bin" / "VoxKite"); };
  // The ".." is left in place because the log prints the path as it was built, not in a normalized
  // form.
  const stdfs::path bundle = install / "bin" / "../Resources/config.json";

  {
    DataHome home;
    LogCapture logs;
    LoadedConfig loaded = load_config(home.ctx, sources);
    EXPECT_EQ(loaded.config.hotkey, "F6");
    // The file read and the file saved to part ways here: the values come from the bundle, but the
    // save path is the default one.
    EXPECT_EQ(loaded.save_path, std::optional<stdfs::path>(home.logged_out_config()));
    // The repair goes to the default path, rendered from the bundle's text.
    EXPECT_EQ(logs.out(), (std::vector<std::string>{
                              "[zerin] migrated provider defaults (v5) in " + home.logged_out_config().string(),
                              loaded_line(bundle, home.logged_out_config())}));
    EXPECT_NE(read_text(home.logged_out_config()).find("\"hotkey\": \"F6\""), std::string::npos);
    EXPECT_EQ(read_text(install / "Resources" / "config.json"), R"({"hotkey": "F6"})");
  }
  {
    // No default path either: nothing is written and the save path is "(none)".
    UserDataState state;
    // A context whose folder lookup fails leaves no default path. It points to state, which must
    // therefore outlive it.
    UserDataContext broken{[]() -> std::expected<stdfs::path, std::string> { return std::unexpected("none"); },
                           &state};
    LogCapture logs;
    LoadedConfig loaded = load_config(broken, sources);
    EXPECT_EQ(loaded.config.hotkey, "F6");
    EXPECT_EQ(loaded.save_path, std::nullopt);
    // The bundle's text still calls for migration, but there is nowhere to write it, so no
    // "migrated" line may appear. The values are loaded all the same.
    EXPECT_EQ(logs.out(), std::vector<std::string>{loaded_line(bundle, std::nullopt)});
    EXPECT_EQ(read_text(install / "Resources" / "config.json"), R"({"hotkey": "F6"})");
  }
}

// ---------------------------------------------------------------------------
// Candidates and read-only paths

TEST(ConfigPaths, ReadOnlyPaths) {
  struct Case {
    const char* path;
    bool read_only;
  };
  // Two rules make a path read-only: a file directly in the root folder, or one directly in an app
  // bundle's Contents/Resources, with either kind of slash and in that exact letter case. The path
  // is judged as written: "/home/../config.json" would resolve to the root, yet counts as
  // writable.
  const Case cases[] = {
      {"/config.json", true},
      {"/other.json", true},
      {"/home/u/config.json", false},
      {"/Applications/VoxKite.app/Contents/Resources/config.json", true},
      {"C:\\Program Files\\VoxKite.app\\Contents\\Resources\\config.json", true},
      {"/x/VoxKite.app/contents/resources/config.json", false},
      {"relative/config.json", false},
      {"config.json", false},
      {"/home/../config.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_read_only_config_path(c.path), c.read_only) << c.path;
}

TEST(ConfigPaths, DevelopmentCandidates) {
  auto at = [](std::optional<stdfs::path> wd) {
    ConfigSources s;
    s.working_dir = [wd] { return wd; };
    return dev_config_candidates(s);
  };
  EXPECT_TRUE(at(std::nullopt).empty());
  // From the root folder, both the folder itself and its parent lead to /config.json, which is
  // read-only, so no candidate is left.
  EXPECT_TRUE(at(stdfs::path("/")).empty());
  EXPECT_EQ(at(stdfs::path("/work/repo")),
            (std::vector<stdfs::path>{"/work/repo/config.json", "/work/repo/../config.json"}));
  // The parent choice would land directly in the bundle's Resources and is dropped. The file one
  // level deeper, in x, isn't covered by the read-only rule and stays.
  EXPECT_EQ(at(stdfs::path("/A.app/Contents/Resources/x")),
            std::vector<stdfs::path>{"/A.app/Contents/Resources/x/config.json"});
}

// The folder is created but the file isn't. An empty file there would be taken for a candidate,
// when a missing one means that the defaults apply.
TEST(ConfigPaths, DefaultConfigPathCreatesTheFolder) {
  DataHome home;
  EXPECT_EQ(*default_config_path(home.ctx), home.logged_out_config());
  EXPECT_TRUE(stdfs::is_directory(home.logged_out_config().parent_path()));
  EXPECT_FALSE(stdfs::exists(home.logged_out_config()));
}

// ---------------------------------------------------------------------------
// Render and save

TEST(ConfigRender, MergesIntoTheFileSortsEveryDepthAndScrubs) {
  ZerinConfig c;
  c.profiles = {fixed_mode("p_1", "Mail")};
  c.active_profile_id = "p_1";
  c.soniox_api_key = "secret";
  // The input mixes root keys the record doesn't know (zeta, alpha, name), a key both have
  // (hotkey), a provider key and a mode with fields that must go. zeta nests an object in an array
  // to test sorting below the root.
  const std::string existing = R"({"zeta": {"b": [{"y": 1, "x": 2}], "a": null}, "sarvam_api_key": "k",)"
                               R"( "hotkey": "old", "profiles": [{"id": "old", "stt_mode": "live", "extra": 1}],)"
                               R"( "alpha": 1.5, "name": "Gr\u00fc\u00dfe"})";
  auto text = render_config_json(existing, c);
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(text->ends_with("\n"));
  auto v = json::parse_value(*text);
  ASSERT_TRUE(v);
  // Seventeen keys: fourteen from the record plus alpha, name and zeta kept from the file.
  // sarvam_api_key from the file and soniox_api_key from the record are both gone.
  EXPECT_EQ(keys_of(*v), (std::vector<std::string>{"active_profile_id", "alpha", "cancel_hotkey",
                                                   "copy_instead_of_paste", "dictation_sounds", "hotkey",
                                                   "input_device", "language", "name", "noise_removal",
                                                   "polish_hotkey", "profiles", "provider_defaults_version",
                                                   "push_to_talk_hotkey", "recording_mode", "tone", "zeta"}));
  EXPECT_EQ(keys_of((*v)["zeta"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keys_of((*v)["zeta"]["b"][0]), (std::vector<std::string>{"x", "y"}));
  // Profiles are replaced as a whole, not merged, so stt_mode and extra from the old entry don't
  // survive.
  EXPECT_EQ(keys_of((*v)["profiles"][0]), (std::vector<std::string>{"catalog_slug", "id", "kind", "language", "name",
                                                                    "output_mode", "prompt_template", "tone"}));
  EXPECT_EQ((*v)["hotkey"], "CmdOrCtrl+Shift+Space");
  EXPECT_NE(text->find("\"alpha\": 1.5,\n"), std::string::npos);
  // The literal is split before "e" because that letter is a hex digit and would otherwise be read
  // as part of the \x9F escape.
  EXPECT_NE(text->find("\"name\": \"Gr\xC3\xBC\xC3\x9F" "e\""), std::string::npos);  // UTF-8, not escaped
  EXPECT_NE(text->find("\n  \"zeta\": {\n    \"a\": null,\n    \"b\": [\n      {\n        \"x\": 2,"),
            std::string::npos);
}

TEST(ConfigRender, ExistingTextThatCannotBeMergedInto) {
  ZerinConfig c;
  // An array or a string is valid JSON but has no keys to merge into, so it gets a different error
  // from text that doesn't parse.
  EXPECT_EQ(render_config_json(std::string_view("[]"), c).error(), "config.json root must be an object");
  EXPECT_EQ(render_config_json(std::string_view("\"x\""), c).error(), "config.json root must be an object");
  auto bad = render_config_json(std::string_view("{\"a\": "), c);
  ASSERT_FALSE(bad);
  // Only the prefix is fixed here; what follows is the parser's own wording.
  EXPECT_TRUE(bad.error().starts_with("invalid config.json: ")) << bad.error();
  // Blank or absent text is the same as an empty object.
  auto none = render_config_json(std::nullopt, c);
  EXPECT_EQ(render_config_json(std::string_view(" \n\t"), c), none);
  EXPECT_EQ(render_config_json(std::string_view("{}"), c), none);
}

TEST(ConfigRender, ScrubConfigValue) {
  ordered_json v = {{"openai_api_key", "k"}, {"keep", 1},
                    {"profiles", {{{"stt_provider", "x"}, {"temperature", 1}, {"name", "n"}}, 5, "s"}}};
  scrub_config_value(v);
  // Keys are removed only at the root and in profile entries that are objects. The 5 and "s"
  // entries pass through untouched.
  EXPECT_EQ(json::dump_compact(v), R"({"keep":1,"profiles":[{"name":"n"},5,"s"]})");
  ordered_json not_object = ordered_json::array({{{"openai_api_key", "k"}}});
  scrub_config_value(not_object);
  // With an array at the root nothing is scrubbed, even inside its elements. The next case does
  // the same for a profiles value that isn't an array.
  EXPECT_EQ(json::dump_compact(not_object), R"([{"openai_api_key":"k"}])");
  ordered_json profiles_not_array = {{"profiles", {{"max_tokens", 1}}}};
  scrub_config_value(profiles_not_array);
  EXPECT_EQ(json::dump_compact(profiles_not_array), R"({"profiles":{"max_tokens":1}})");
}

TEST(ConfigSave, KeepsUnknownRootKeysDropsUnknownModeKeysAndClearsProviderKeys) {
  DataHome home;
  const auto path = home.logged_out_config();
  write_text(path, R"({"foo": 1, "profiles": [{"id": "p_1", "name": "Mail", "bar": 2}], "openai_api_key": "x"})");
  ZerinConfig c;
  c.profiles = {fixed_mode("p_1", "Mail")};
  c.active_profile_id = "p_1";
  // This differs from the key in the file, so the text search below can tell whether the record's
  // key leaked into the output.
  c.openai_api_key = "sk-live";
  ConfigState state(c, path);

  auto saved = save_config(home.ctx, state);
  ASSERT_TRUE(saved) << saved.error();
  auto v = json::parse_value(read_text(path));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["foo"], 1);
  EXPECT_FALSE((*v)["profiles"][0].contains("bar"));
  EXPECT_FALSE(v->contains("openai_api_key"));
  EXPECT_EQ(read_text(path).find("sk-live"), std::string::npos);
  EXPECT_EQ(state.snapshot().openai_api_key, "");  // the live record keeps no key past a save
}

TEST(ConfigSave, NeverMergesIntoABrokenFileAndKeepsItBeside) {
  struct Case {
    const char* existing;
    bool kept;  // the old bytes are kept beside the new file
  };
  const Case cases[] = {
      {"[]", true},
      {"{\"a\": 1,", true},
      {"", false},
      {"  \n ", false},
  };
  for (const auto& c : cases) {
    DataHome home;
    const auto path = home.logged_out_config();
    write_text(path, c.existing);
    ConfigState state(ZerinConfig{}, path);
    LogCapture logs;
    auto r = save_config(home.ctx, state);
    ASSERT_TRUE(r) << c.existing << ": " << r.error();
    // A broken file is treated as if there were none: the result equals a render from no existing
    // text, with nothing salvaged from the old bytes.
    EXPECT_EQ(read_text(path), *render_config_json(std::nullopt, ZerinConfig{}));
    std::vector<std::string> beside;
    // The folder is scanned instead of looking for a certain name, so the check doesn't depend on
    // what the kept copy is called. It also fails if a temporary file is left behind.
    for (auto& e : stdfs::directory_iterator(path.parent_path()))
      if (e.path() != path) beside.push_back(read_text(e.path()));
    EXPECT_EQ(beside, c.kept ? std::vector<std::string>{c.existing} : std::vector<std::string>{}) << c.existing;
    // Setting a broken file aside is reported once. Blank text counts as an empty object, so there
    // is nothing to keep or report.
    EXPECT_EQ(logs.err().size(), c.kept ? 1u : 0u) << c.existing;
  }
}

TEST(ConfigSave, ReadOnlyRememberedPathFallsBackToTheDefaultPath) {
  // One path for each read-only rule: the root folder and the app bundle.
  for (const char* remembered : {"/config.json", "/Applications/VoxKite.app/Contents/Resources/config.json"}) {
    DataHome home;
    ConfigState state(ZerinConfig{}, stdfs::path(remembered));
    LogCapture logs;
    auto r = save_config(home.ctx, state);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, home.logged_out_config());
    // The fallback replaces the remembered path, so later saves go straight to the default path.
    EXPECT_EQ(state.save_path(), std::optional<stdfs::path>(home.logged_out_config()));
    EXPECT_EQ(logs.err(), std::vector<std::string>{std::string("[zerin] refusing to write config to read-only path ") +
                                                   remembered + "; using app config dir"});
    EXPECT_TRUE(logs.out().empty());
  }
}

TEST(ConfigSave, WithoutAnyPathTheErrorIsReturnedAndNothingRemembered) {
  UserDataState user;
  UserDataContext broken{[]() -> std::expected<stdfs::path, std::string> { return std::unexpected("gone"); }, &user};
  ConfigState state(ZerinConfig{}, std::nullopt);
  // The context's own error text is passed on behind a prefix that names the step that failed.
  EXPECT_EQ(save_config(broken, state).error(), "app data dir: gone");
  EXPECT_EQ(state.save_path(), std::nullopt);

  // A directory creation failure at the target's folder is returned as the system's text.
  DataHome home;
  // A regular file stands where a folder is needed, so creating "sub" below it must fail.
  write_text(home.tmp / "blocker", "file");
  ConfigState blocked(ZerinConfig{}, home.tmp / "blocker" / "sub" / "config.json");
  auto r = save_config(home.ctx, blocked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("create"), std::string::npos) << r.error();
  // The failed save keeps its remembered path. Falling back to the default path is for read-only
  // paths, not for a write that fails.
  EXPECT_EQ(blocked.save_path(), std::optional<stdfs::path>(home.tmp / "blocker" / "sub" / "config.json"));
}

TEST(ConfigSave, ConcurrentSavesLeaveOneWholeFile) {
  DataHome home;
  const auto path = home.logged_out_config();
  ConfigState state(ZerinConfig{}, path);
  std::vector<threads::Thread> workers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the workers run.
    // Everything else is shared by reference, which is why all workers are joined before the test
    // reads the result.
    auto th = threads::spawn("zerin-test-save", [&, t] {
      for (int i = 0; i < 25; ++i) {
        // The edit and the save are separate steps, so another thread may change the record in
        // between and this save may write that thread's name.
        state.with_config([&](ZerinConfig& c) { return c.input_device = "mic-" + std::to_string(t); });
        auto r = save_config(home.ctx, state);
        ASSERT_TRUE(r) << r.error();
      }
    });
    ASSERT_TRUE(th);
    workers.push_back(std::move(*th));
  }
  for (auto& w : workers) w.join();
  auto v = ZerinConfig::deserialize(read_text(path));
  ASSERT_TRUE(v) << v.error();
  // Which of the four workers saved last isn't fixed, so only the prefix can be checked.
  EXPECT_TRUE(v->input_device.starts_with("mic-"));
  int entries = 0;
  for (auto& e : stdfs::directory_iterator(path.parent_path())) {
    (void)e;
    ++entries;
  }
  // After 4 times 25 saves only config.json may remain. A leftover temporary file would raise the
  // count, and so would a copy set aside because a save had found half-written text.
  EXPECT_EQ(entries, 1);
}
