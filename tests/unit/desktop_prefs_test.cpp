// The desktop-preference records (strict reader, sorted push body) and the rules of
// the sync: what a push carries and how a pulled payload is merged.
#include "src/sync/desktop_prefs.hpp"

#include "base/text.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace voxkite;
using namespace voxkite::prefs;
using ::testing::HasSubstr;

namespace {

const std::string kMode =
    R"({"id":"a","name":"A","kind":"custom","catalog_slug":"","language":"auto","tone":"professional","prompt_template":""})";
const std::string kKeys =
    R"({"hotkey":"Ctrl+Shift+K","push_to_talk_hotkey":"AltRight","cancel_hotkey":"Escape","polish_hotkey":"Ctrl+Shift+P"})";

TEST(PrefsRecords, ResponseReader) {
  struct Case {
    std::string body;
    std::string error_part;  // empty: reads
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"payload":null,"updated_at":null})", ""},
      {R"({"payload":{}} )" "\t\r\n", ""},
      {R"({"payload":{"v":4294967295}})", ""},
      {R"({"payload":{"profiles":[{"id":"a","name":"A","stt_provider":"groq","temperature":1}]}})", ""},
      {R"({"payload":{"hotkeys":{"windows":null,"Windows":7,"linux":)" + kKeys + "}}}", ""},
      {R"({"payload":{"profiles":[{"id":"a","name":"A","kind":""}]}})", ""},
      {R"({"updated_at":"anything at all"})", ""},
      {"", "EOF"},
      {"null", "struct DesktopPrefsResponse"},
      {R"({"payload":{}} x)", "trailing characters"},
      {R"({"payload":{},"payload":{}})", "duplicate field `payload`"},
      {R"({"payload":null,"payload":{}})", "duplicate field `payload`"},
      {R"({"payload":7})", "struct CloudPrefsPayload"},
      {R"({"payload":{"profiles":[{"name":"A"}]}})", "missing field `id`"},
      {R"({"payload":{"profiles":[{}]}})", "missing field `id`"},
      {R"({"payload":{"profiles":[{"id":"a"}]}})", "missing field `name`"},
      {R"({"payload":{"profiles":[{"id":"a","name":"A","kind":null}]}})", "invalid type"},
      {R"({"payload":{"profiles":[null]}})", "struct SyncedProfile"},
      {R"({"payload":{"profiles":null}})", "invalid type"},
      {R"({"payload":{"hotkeys":null}})", "struct CloudHotkeysMap"},
      {R"({"payload":{"active_profile_id":null}})", "invalid type"},
      {R"({"payload":{"dictation_sounds":null}})", "invalid type"},
      {R"({"payload":{"noise_removal":"true"}})", "invalid type"},
      {R"({"payload":{"hotkeys":{"windows":{"hotkey":"a","push_to_talk_hotkey":"b","cancel_hotkey":"c"}}}})",
       "missing field `polish_hotkey`"},
      {R"({"payload":{"hotkeys":{"macos":[]}}})", "struct CloudHotkeys"},
      {R"({"payload":{"v":-1}})", "u32"},
      {R"({"payload":{"v":4294967296}})", "u32"},
      {R"({"payload":{"v":1.5}})", "u32"},
      {R"({"payload":{"v":1e2}})", "u32"},
      {R"({"payload":{"v":"1"}})", "u32"},
      {R"({"updated_at":5})", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DesktopPrefsResponse::deserialize(c.body);
    if (c.error_part.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), HasSubstr(c.error_part));
    }
  }
}

TEST(PrefsRecords, ReadValuesAndDefaults) {
  auto empty = DesktopPrefsResponse::deserialize(R"({"payload":{}})").value();
  ASSERT_TRUE(empty.payload);
  EXPECT_EQ(*empty.payload, CloudPrefsPayload{});
  EXPECT_TRUE(empty.payload->dictation_sounds);
  EXPECT_FALSE(empty.updated_at);

  auto full = DesktopPrefsResponse::deserialize(
                  R"({"payload":{"v":3,"platform":"linux","profiles":[{"id":"a","name":"A","kind":""},)" + kMode +
                  R"(],"active_profile_id":"a","copy_instead_of_paste":true,"noise_removal":true,)"
                  R"("dictation_sounds":false,"hotkeys":{"windows":)" + kKeys + R"(,"macos":null}},)"
                  R"("updated_at":"2026-01-02T03:04:05Z"})")
                  .value();
  const CloudPrefsPayload& p = *full.payload;
  EXPECT_EQ(p.v, 3u);
  ASSERT_EQ(p.profiles.size(), 2u);
  EXPECT_EQ(p.profiles[0], (SyncedProfile{.id = "a", .name = "A", .kind = ""}));
  EXPECT_EQ(p.profiles[0].language, "auto");
  EXPECT_EQ(p.active_profile_id, "a");
  EXPECT_TRUE(p.copy_instead_of_paste);
  EXPECT_FALSE(p.dictation_sounds);
  EXPECT_EQ(p.hotkeys.windows, (CloudHotkeys{"Ctrl+Shift+K", "AltRight", "Escape", "Ctrl+Shift+P"}));
  EXPECT_FALSE(p.hotkeys.macos);
  EXPECT_FALSE(p.hotkeys.linux);
  EXPECT_EQ(full.updated_at, "2026-01-02T03:04:05Z");
}

TEST(PrefsRecords, PushBodyIsSortedAndComplete) {
  DesktopPrefsPush push;
  push.platform = "windows";
  push.profiles = {{.id = "a", .name = "Ünï \"q\"", .prompt_template = "line\nnext\t\x01"}, {.id = "b", .name = ""}};
  push.active_profile_id = "a";
  push.copy_instead_of_paste = true;
  push.hotkeys = {"Ctrl+Shift+Space", "AltRight", "", "Ctrl+Shift+E"};
  EXPECT_EQ(write_push_body(push),
            R"({"active_profile_id":"a","copy_instead_of_paste":true,"dictation_sounds":true,)"
            R"("hotkeys":{"cancel_hotkey":"","hotkey":"Ctrl+Shift+Space","polish_hotkey":"Ctrl+Shift+E",)"
            R"("push_to_talk_hotkey":"AltRight"},"noise_removal":false,"platform":"windows","profiles":[)"
            R"({"catalog_slug":"","id":"a","kind":"custom","language":"auto","name":"Ünï \"q\"",)"
            R"("prompt_template":"line\nnext\t\u0001","tone":"professional"},)"
            R"({"catalog_slug":"","id":"b","kind":"custom","language":"auto","name":"",)"
            R"("prompt_template":"","tone":"professional"}]})");
}

Profile mode(std::string id, std::string name) {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

TEST(PrefsPush, WhatTravels) {
  ZerinConfig c;
  // Every mode unnamed: nothing to push.
  c.profiles = {mode("a", " "), mode(" ", "B")};
  EXPECT_FALSE(build_prefs_push(c, "windows"));

  Profile long_one = mode("a", "  " + std::string(60, 'n') + "  ");
  long_one.prompt_template = std::string(12'000, 'p');
  long_one.kind = " ";
  long_one.language = "";
  long_one.tone = "\t";
  long_one.llm_model = "not synced";
  Profile kept = mode("c", "C");
  kept.language = " de ";
  c.profiles = {mode(" ", "skipped"), long_one, kept};
  c.active_profile_id = " ";  // the skipped mode's id
  c.noise_removal = true;
  c.hotkey = " Ctrl+Shift+Space ";
  auto push = build_prefs_push(c, "windows");
  ASSERT_TRUE(push);
  ASSERT_EQ(push->profiles.size(), 2u);
  EXPECT_EQ(push->profiles[0], (SyncedProfile{"a", std::string(50, 'n'), "custom", "", "auto", "professional",
                                              std::string(10'000, 'p')}));
  EXPECT_EQ(push->profiles[1].language, " de ");
  EXPECT_EQ(push->active_profile_id, "a");
  EXPECT_EQ(push->platform, "windows");
  EXPECT_TRUE(push->noise_removal);
  EXPECT_EQ(push->hotkeys.hotkey, " Ctrl+Shift+Space ");  // shortcuts travel unchanged

  c.active_profile_id = "c";
  EXPECT_EQ(build_prefs_push(c, "windows")->active_profile_id, "c");
}

TEST(PrefsMerge, PulledPayloads) {
  ZerinConfig local;
  local.profiles = {mode("l1", "Local one"), mode("l2", "Local two")};
  local.active_profile_id = "l2";
  local.hotkey = "Ctrl+Alt+D";
  local.polish_hotkey = "Ctrl+Alt+P";
  local.push_to_talk_hotkey = "ControlRight";
  local.cancel_hotkey = "F8";
  local.input_device = "USB mic";
  local.openai_api_key = "sk-local";
  local.copy_instead_of_paste = true;
  local.language = "fr";

  auto synced = [](std::string id, std::string name) { return SyncedProfile{.id = std::move(id), .name = std::move(name)}; };
  auto keys = [](std::string h, std::string ptt, std::string cancel, std::string polish) {
    return CloudHotkeys{std::move(h), std::move(ptt), std::move(cancel), std::move(polish)};
  };

  struct Case {
    std::string name;
    CloudPrefsPayload payload;
    bool had_platform;
    std::vector<std::string> ids;
    std::string active;
    std::string hotkey, ptt, cancel, polish;
  };
  CloudPrefsPayload none_usable;
  none_usable.profiles = {synced(" ", "x"), synced("y", "  ")};
  none_usable.copy_instead_of_paste = false;
  none_usable.noise_removal = true;
  none_usable.hotkeys.windows = keys(" Ctrl+Shift+K ", "AltLeft", "Tab", "Ctrl+Shift+L");

  CloudPrefsPayload replaces;
  replaces.profiles = {synced("c1", "Cloud one"), synced("c2", "Cloud two")};
  replaces.active_profile_id = "c2";

  CloudPrefsPayload unknown_active = replaces;
  unknown_active.active_profile_id = "nope";

  CloudPrefsPayload keeps_local_active = replaces;
  keeps_local_active.profiles.push_back(synced("l2", "Local two again"));
  keeps_local_active.active_profile_id = "nope";

  CloudPrefsPayload blank_keys = replaces;
  blank_keys.hotkeys.windows = keys("  ", "", "", " ");
  CloudPrefsPayload plus_ptt = replaces;
  plus_ptt.hotkeys.windows = keys("Ctrl+Shift+K", "Alt+X", "Ctrl+Q", "Ctrl+Shift+L");
  CloudPrefsPayload other_platform = replaces;
  other_platform.hotkeys.macos = keys("Cmd+Shift+K", "MetaRight", "Escape", "Cmd+Shift+L");
  // Pulled shortcuts that break the rules of a saved setting stay local.
  CloudPrefsPayload clashing = replaces;
  clashing.hotkeys.windows = keys("Ctrl+Shift+K", "AltRight", "Escape", "ctrl+shift+k");
  CloudPrefsPayload unparsable = replaces;
  unparsable.hotkeys.windows = keys("Ctrl+Shift+K", "AltRight", "Escape", "Ctrl+Shift+Nope");

  const Case cases[] = {
      {"no usable mode", none_usable, true, {"l1", "l2"}, "l2", "Ctrl+Shift+K", "AltLeft", "Tab", "Ctrl+Shift+L"},
      {"modes replaced", replaces, false, {"c1", "c2"}, "c2", "Ctrl+Alt+D", "ControlRight", "F8", "Ctrl+Alt+P"},
      {"unknown active id", unknown_active, false, {"c1", "c2"}, "c1", "Ctrl+Alt+D", "ControlRight", "F8",
       "Ctrl+Alt+P"},
      {"local active id survives", keeps_local_active, false, {"c1", "c2", "l2"}, "l2", "Ctrl+Alt+D", "ControlRight",
       "F8", "Ctrl+Alt+P"},
      {"blank shortcuts", blank_keys, true, {"c1", "c2"}, "c2", "Ctrl+Alt+D", "AltRight", "Escape", "Ctrl+Alt+P"},
      {"combination as keys", plus_ptt, true, {"c1", "c2"}, "c2", "Ctrl+Shift+K", "AltRight", "Escape",
       "Ctrl+Shift+L"},
      {"other platform only", other_platform, false, {"c1", "c2"}, "c2", "Ctrl+Alt+D", "ControlRight", "F8",
       "Ctrl+Alt+P"},
      {"clashing shortcuts", clashing, true, {"c1", "c2"}, "c2", "Ctrl+Alt+D", "ControlRight", "F8", "Ctrl+Alt+P"},
      {"unparsable shortcut", unparsable, true, {"c1", "c2"}, "c2", "Ctrl+Alt+D", "ControlRight", "F8", "Ctrl+Alt+P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    ZerinConfig s = local;
    EXPECT_EQ(apply_cloud_prefs(s, c.payload, "windows"), c.had_platform);
    std::vector<std::string> ids;
    for (const auto& p : s.profiles) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(s.active_profile_id, c.active);
    EXPECT_EQ(s.hotkey, c.hotkey);
    EXPECT_EQ(s.push_to_talk_hotkey, c.ptt);
    EXPECT_EQ(s.cancel_hotkey, c.cancel);
    EXPECT_EQ(s.polish_hotkey, c.polish);
    EXPECT_EQ(s.copy_instead_of_paste, c.payload.copy_instead_of_paste);
    EXPECT_EQ(s.noise_removal, c.payload.noise_removal);
    EXPECT_EQ(s.dictation_sounds, c.payload.dictation_sounds);
    // Local-only fields stay exactly as they were.
    EXPECT_EQ(s.input_device, "USB mic");
    EXPECT_EQ(s.openai_api_key, "sk-local");
    EXPECT_EQ(s.language, "fr");
    const bool refused = c.name == "clashing shortcuts" || c.name == "unparsable shortcut";
    bool logged = false;
    for (const auto& l : logs.err()) logged = logged || l.starts_with("[voxkite] desktop prefs pull: shortcuts kept local: ");
    EXPECT_EQ(logged, refused);
  }
}

TEST(PrefsMerge, PulledModeTakesStockFields) {
  ZerinConfig s;
  CloudPrefsPayload p;
  SyncedProfile m{.id = "c1", .name = "  " + std::string(55, 'x') + " ", .kind = " ", .catalog_slug = " slug ",
                  .language = " de ", .tone = "", .prompt_template = std::string(10'005, 't')};
  p.profiles = {m};
  apply_cloud_prefs(s, p, "windows");
  ASSERT_EQ(s.profiles.size(), 1u);
  const Profile& got = s.profiles[0];
  EXPECT_EQ(got.id, "c1");
  EXPECT_EQ(got.name, std::string(50, 'x'));
  EXPECT_EQ(got.kind, "custom");
  EXPECT_EQ(got.catalog_slug, " slug ");
  EXPECT_EQ(got.language, " de ");
  EXPECT_EQ(got.tone, "professional");
  EXPECT_EQ(text::char_count(got.prompt_template), 10'000u);
  Profile stock = default_profile("auto", "professional");
  EXPECT_EQ(got.stt_provider, stock.stt_provider);
  EXPECT_EQ(got.llm_model, stock.llm_model);
  EXPECT_EQ(got.temperature, stock.temperature);
  EXPECT_EQ(got.max_tokens, stock.max_tokens);
  EXPECT_EQ(s.active_profile_id, "c1");
}

}  // namespace
