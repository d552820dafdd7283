// The settings and mode commands: their checks in order, what they store, save and
// push, and the views they answer with.
#include "src/settings/config.hpp"
#include "base/text.hpp"
#include "tests/unit/config_test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace voxkite;
using voxkite::json::ordered_json;
using voxkite::test::DataHome;
using voxkite::test::LogCapture;
using voxkite::test::read_text;
using voxkite::test::write_text;
namespace stdfs = std::filesystem;

namespace {

Profile mode(std::string id, std::string name) {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// The live settings in a private data home, with recording doubles of the neighbours.
struct Fixture {
  DataHome home;
  ConfigState state;
  // The lambdas set below capture this, so a Fixture must stay where it was built: a copy or move
  // would leave them pointing at the old one.
  SettingsHooks hooks;

  // Owned strings, because the hook receives views that may not outlive the call.
  struct ApplyCall {
    std::string recording_mode, hotkey, ptt, polish;
  };
  std::vector<ApplyCall> apply_calls;
  std::optional<std::string> apply_error;  // set: apply_hotkey_settings fails with it
  std::vector<std::uint32_t> cancel_codes;
  int pushes = 0;
  std::vector<InputDeviceEntry> devices;

  Fixture() {
    // Two modes are enough to tell replacing from appending, and p_a is active. The tests below
    // count on these ids and names.
    ZerinConfig c;
    c.profiles = {mode("p_a", "Mail"), mode("p_b", "Chat")};
    c.active_profile_id = "p_a";
    state.replace(c);
    state.set_save_path(home.logged_out_config());
    // The norm: prefix marks a value as coming from this hook, so a test can tell it from what the
    // caller sent. The hotkey is trimmed here because save_settings() passes it on unchanged; the
    // push to talk key comes back as it was given.
    hooks.apply_hotkey_settings = [this](std::string_view rm, std::string_view hk, std::string_view ptt,
                                         std::string_view polish) -> std::expected<AppliedHotkeys, std::string> {
      // Recorded before the error is returned, so a failed registration still counts as one call.
      apply_calls.push_back({std::string(rm), std::string(hk), std::string(ptt), std::string(polish)});
      if (apply_error) return std::unexpected(*apply_error);
      // Dictation control hands back its normalised forms.
      return AppliedHotkeys{"norm:" + std::string(text::trim(hk)), std::string(ptt), "norm:" + std::string(polish)};
    };
    // Names that are not in the table give nullopt, which is how the tests reach the fallback
    // code. Names are trimmed but compared with case.
    hooks.key_code_to_vk = [](std::string_view key) -> std::optional<std::uint32_t> {
      static const std::map<std::string, std::uint32_t, std::less<>> table = {
          {"Escape", 27}, {"F2", 113}, {"AltRight", 165}, {"Tab", 9}};
      auto it = table.find(text::trim(key));
      if (it == table.end()) return std::nullopt;
      return it->second;
    };
    hooks.set_cancel_key_code = [this](std::uint32_t vk) { cancel_codes.push_back(vk); };
    hooks.schedule_prefs_push = [this] { ++pushes; };
    hooks.list_input_devices = [this] { return devices; };
  }

  // Commands run on the fixture's own state, so a test can read f.state after a call and see the
  // change.
  SettingsContext ctx() { return SettingsContext{state, home.ctx, hooks}; }
  // exists() is true for a folder as well, so tests that put a folder in the file's place cannot
  // use this.
  bool file_written() const { return stdfs::exists(home.logged_out_config()); }
};

// Passes all checks as it stands; tests change single fields. The three switches are the opposite
// of the default settings, so a stored value shows, and the padded input device has to be stored
// as "USB Mic".
SaveSettingsArgs valid_args() {
  SaveSettingsArgs a;
  a.hotkey = "CmdOrCtrl+Shift+Space";
  a.recording_mode = "both";
  a.push_to_talk_hotkey = "AltRight";
  a.cancel_hotkey = "Escape";
  a.polish_hotkey = "CmdOrCtrl+Shift+E";
  a.copy_instead_of_paste = true;
  a.noise_removal = true;
  a.dictation_sounds = false;
  a.input_device = "  USB Mic  ";
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

TEST(SettingsCommands, GetSettingsAndApiKeysViews) {
  Fixture f;
  auto ctx = f.ctx();
  EXPECT_EQ(json::dump_compact(*get_settings(ctx)),
            R"({"language":"auto","tone":"professional","hotkey":"CmdOrCtrl+Shift+Space","recording_mode":"both",)"
            R"("push_to_talk_hotkey":"AltRight","cancel_hotkey":"Escape","polish_hotkey":"CmdOrCtrl+Shift+E",)"
            R"("copy_instead_of_paste":false,"noise_removal":false,"dictation_sounds":true,"input_device":""})");
  // A key that really is in the configuration must still come out as empty text.
  f.state.with_config([](ZerinConfig& c) { return c.openai_api_key = "should-not-show"; });
  EXPECT_EQ(json::dump_compact(*get_api_keys(ctx)),
            R"({"anthropic_api_key":"","openai_api_key":"","elevenlabs_api_key":"","groq_api_key":"",)"
            R"("soniox_api_key":""})");
}

TEST(SettingsCommands, SaveApiKeysAlwaysRefusesAndStoresNothing) {
  Fixture f;
  auto ctx = f.ctx();
  ZerinConfig before = f.state.snapshot();
  EXPECT_EQ(save_api_keys(ctx).error(), "Provider API keys are not used in this build.");
  EXPECT_EQ(f.state.snapshot(), before);
  EXPECT_FALSE(f.file_written());
  EXPECT_EQ(f.pushes, 0);
}

TEST(SettingsCommands, SaveSettingsChecksInOrder) {
  const std::string enter = "Enter a hotkey before saving.";
  const std::string cancel_ptt = "Cancel recording key must be different from the Push to Talk key.";
  const std::string toggle_ptt = "Toggle recording key must be different from the Push to Talk key.";
  const std::string toggle_cancel = "Toggle recording key must be different from the cancel recording key.";
  const std::string modifier = "Polish selected text must include a modifier key (for example Cmd+Shift+E).";
  const std::string polish_toggle = "Polish selected text must be different from Toggle recording.";
  struct Case {
    const char* name;
    const char* hotkey;
    const char* ptt;
    const char* cancel;
    const char* polish;
    std::string error;  // empty: passes every check
  };
  // The order the cases pin down: blank hotkey, cancel against push to talk, toggle against either
  // of them, then the polish checks. Two inputs are rewritten before comparing: a push to talk key
  // with a + becomes AltRight, so Ctrl+Alt collides with a cancel key of AltRight, and a blank
  // cancel key becomes Escape. The toggle tests apply to single keys and respect case, so Ctrl+F9
  // and f9 both pass against F9; the polish comparison ignores case.
  const Case cases[] = {
      {"blank hotkey", "  ", "AltRight", "Escape", "CmdOrCtrl+Shift+E", enter},
      {"blank hotkey comes before everything", "\t", "F9", "F9", "", enter},
      {"ptt with + becomes AltRight, equal to cancel", "CmdOrCtrl+Shift+Space", "Ctrl+Alt", "AltRight",
       "CmdOrCtrl+Shift+E", cancel_ptt},
      {"blank cancel becomes Escape, equal to ptt", "CmdOrCtrl+Shift+Space", "Escape", " ", "CmdOrCtrl+Shift+E",
       cancel_ptt},
      {"cancel check comes before the toggle checks", "F9", "F9", "F9", "CmdOrCtrl+Shift+E", cancel_ptt},
      {"single-key toggle equal to ptt", "F9", "F9", "Escape", "CmdOrCtrl+Shift+E", toggle_ptt},
      {"toggle compared trimmed", " F9 ", " F9", "Escape", "CmdOrCtrl+Shift+E", toggle_ptt},
      {"single-key toggle equal to cancel", "F2", "AltRight", "F2", "CmdOrCtrl+Shift+E", toggle_cancel},
      {"toggle check comes before the polish checks", "F2", "AltRight", "F2", "", toggle_cancel},
      {"a combination skips the toggle tests", "Ctrl+F9", "F9", "Escape", "CmdOrCtrl+Shift+E", ""},
      {"single-key toggle differing in case", "f9", "F9", "Escape", "CmdOrCtrl+Shift+E", ""},
      {"blank polish", "CmdOrCtrl+Shift+Space", "AltRight", "Escape", " \n", enter},
      {"single-letter polish", "CmdOrCtrl+Shift+Space", "AltRight", "Escape", "z", modifier},
      {"polish equal to toggle ignoring case", "CmdOrCtrl+Shift+Space", "AltRight", "Escape",
       " cmdorctrl+shift+space ", polish_toggle},
      {"polish equal to a trimmed toggle", " Ctrl+Q ", "AltRight", "Escape", "Ctrl+Q", polish_toggle},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto ctx = f.ctx();
    ZerinConfig before = f.state.snapshot();
    SaveSettingsArgs a = valid_args();
    a.hotkey = c.hotkey;
    a.push_to_talk_hotkey = c.ptt;
    a.cancel_hotkey = c.cancel;
    a.polish_hotkey = c.polish;
    LogCapture logs;
    auto r = save_settings(ctx, a);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A refused save must stop before its first side effect: no shortcut registered, no cancel
    // code set, nothing changed in memory, written, pushed or logged.
    EXPECT_TRUE(f.apply_calls.empty()) << c.name;
    EXPECT_TRUE(f.cancel_codes.empty()) << c.name;
    EXPECT_EQ(f.state.snapshot(), before) << c.name;
    EXPECT_FALSE(f.file_written()) << c.name;
    EXPECT_EQ(f.pushes, 0) << c.name;
    EXPECT_TRUE(logs.out().empty()) << c.name;
  }
}

TEST(SettingsCommands, SaveSettingsStoresWhatShortcutRegistrationReturns) {
  Fixture f;
  auto ctx = f.ctx();
  SaveSettingsArgs a = valid_args();
  a.hotkey = " CmdOrCtrl+Shift+Space ";
  a.recording_mode = "toggle";
  a.push_to_talk_hotkey = " F8 ";
  a.polish_hotkey = "  Ctrl+Shift+P ";
  a.cancel_hotkey = " F2 ";
  LogCapture logs;
  auto r = save_settings(ctx, a);
  ASSERT_TRUE(r) << r.error();

  ASSERT_EQ(f.apply_calls.size(), 1u);
  // The caller sent "toggle", yet the hook gets "both" and "both" is stored: the requested mode
  // does not take effect.
  EXPECT_EQ(f.apply_calls[0].recording_mode, "both");
  EXPECT_EQ(f.apply_calls[0].hotkey, " CmdOrCtrl+Shift+Space ");  // as received
  EXPECT_EQ(f.apply_calls[0].ptt, "F8");
  EXPECT_EQ(f.apply_calls[0].polish, "Ctrl+Shift+P");
  EXPECT_EQ(f.cancel_codes, std::vector<std::uint32_t>{113});

  ZerinConfig c = f.state.snapshot();
  // Stored from the hook's reply, not from the argument, which had spaces and no norm: prefix.
  EXPECT_EQ(c.hotkey, "norm:CmdOrCtrl+Shift+Space");
  EXPECT_EQ(c.push_to_talk_hotkey, "F8");
  EXPECT_EQ(c.polish_hotkey, "norm:Ctrl+Shift+P");
  EXPECT_EQ(c.cancel_hotkey, "F2");
  EXPECT_EQ(c.recording_mode, "both");
  EXPECT_TRUE(c.copy_instead_of_paste);
  EXPECT_TRUE(c.noise_removal);
  EXPECT_FALSE(c.dictation_sounds);
  EXPECT_EQ(c.input_device, "USB Mic");

  EXPECT_EQ(*r, settings_view(c));
  EXPECT_EQ((*r)["recording_mode"], "both");
  EXPECT_FALSE(r->contains("hotkey_warning"));
  EXPECT_EQ(f.pushes, 1);
  EXPECT_EQ(logs.out(), std::vector<std::string>{"[zerin] saved settings to " + f.home.logged_out_config().string()});
  auto on_disk = ZerinConfig::deserialize(read_text(f.home.logged_out_config()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->hotkey, "norm:CmdOrCtrl+Shift+Space");
  EXPECT_EQ(on_disk->input_device, "USB Mic");
}

TEST(SettingsCommands, CancelKeyCodeFallsBackToEscape) {
  struct Case {
    const char* cancel;
    const char* stored;
    std::uint32_t code;
  };
  // The name and the code are settled separately. Pause is missing from the fixture's table, so it
  // is stored trimmed under its own name while the code falls back to 27, that of Escape.
  // Ctrl+Escape is replaced as a whole, so name and code both become Escape's. Tab is found and
  // gives 9.
  const Case cases[] = {{"", "Escape", 27}, {"Ctrl+Escape", "Escape", 27}, {" Pause ", "Pause", 27}, {"Tab", "Tab", 9}};
  for (const auto& c : cases) {
    Fixture f;
    auto ctx = f.ctx();
    SaveSettingsArgs a = valid_args();
    a.cancel_hotkey = c.cancel;
    LogCapture logs;
    ASSERT_TRUE(save_settings(ctx, a)) << c.cancel;
    EXPECT_EQ(f.state.snapshot().cancel_hotkey, c.stored) << c.cancel;
    EXPECT_EQ(f.cancel_codes, std::vector<std::uint32_t>{c.code}) << c.cancel;
  }
}

TEST(SettingsCommands, FailedShortcutRegistrationChangesNothing) {
  Fixture f;
  f.apply_error = "Hotkey already in use by another app. Choose a different one in Settings.";
  auto ctx = f.ctx();
  ZerinConfig before = f.state.snapshot();
  LogCapture logs;
  auto r = save_settings(ctx, valid_args());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Hotkey already in use by another app. Choose a different one in Settings.");
  // Registration was tried once, which places it before the cancel code, the stored settings, the
  // file and the push.
  EXPECT_EQ(f.apply_calls.size(), 1u);
  EXPECT_TRUE(f.cancel_codes.empty());
  EXPECT_EQ(f.state.snapshot(), before);
  EXPECT_FALSE(f.file_written());
  EXPECT_EQ(f.pushes, 0);
  EXPECT_TRUE(logs.out().empty());
}

TEST(SettingsCommands, FailedSaveKeepsTheChangeInMemoryAndPushesNothing) {
  Fixture f;
  // A folder in the file's place: the save cannot write it.
  stdfs::create_directories(f.home.logged_out_config() / "in-the-way");
  auto ctx = f.ctx();
  LogCapture logs;
  auto r = save_settings(ctx, valid_args());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + f.home.logged_out_config().string() + ": Is a directory");
  // Memory is updated before the file is written and is not rolled back, so after this error the
  // running settings are newer than anything on disk.
  EXPECT_EQ(f.state.snapshot().input_device, "USB Mic");
  EXPECT_EQ(f.apply_calls.size(), 1u);
  // The push comes after a successful write, so a failed one must not send settings that were not
  // saved.
  EXPECT_EQ(f.pushes, 0);
  EXPECT_TRUE(logs.out().empty());
  EXPECT_TRUE(stdfs::is_directory(f.home.logged_out_config() / "in-the-way"));
}

// ---------------------------------------------------------------------------
// Modes

TEST(ModeCommands, ProfilesViewHidesTheModelFields) {
  Fixture f;
  // Sets both kinds of fields: the model values must come out blank or zero in the view, while
  // kind, catalog slug and prompt have to show as they are.
  f.state.with_config([](ZerinConfig& c) {
    c.profiles[0].stt_provider = "sarvam";
    c.profiles[0].llm_model = "gpt-5.1";
    c.profiles[0].temperature = 0.9;
    c.profiles[0].max_tokens = 77;
    c.profiles[0].kind = "system";
    c.profiles[0].catalog_slug = "email";
    c.profiles[0].prompt_template = "Be brief.";
    return 0;
  });
  auto ctx = f.ctx();
  auto view = get_profiles(ctx);
  ASSERT_TRUE(view);
  EXPECT_EQ(json::dump_compact((*view)["profiles"][0]),
            R"({"id":"p_a","name":"Mail","kind":"system","catalog_slug":"email","stt_provider":"","stt_model":"",)"
            R"("language":"auto","output_mode":"same_language","llm_provider":"","llm_model":"","temperature":0.0,)"
            R"("max_tokens":0,"prompt_template":"Be brief.","tone":"professional"})");
  EXPECT_EQ((*view)["active_profile_id"], "p_a");
  EXPECT_EQ((*view)["profiles"].size(), 2u);
  EXPECT_EQ(f.state.snapshot().profiles[0].max_tokens, 77u);  // the record itself is untouched
}

TEST(ModeCommands, SaveProfileNormalisesWhatItStores) {
  Fixture f;
  auto ctx = f.ctx();
  // 55 two-byte characters, padded: trimmed, then cut by characters, not bytes.
  Profile p = mode("p_b", "  ");
  // 110 bytes of name behind two spaces. Cut to 50 characters it keeps 100 bytes; a cut at 50
  // bytes would leave 25 characters.
  for (int i = 0; i < 55; ++i) p.name += "\xC3\xA9";
  // 10,006 characters with both spaces. The cut at 10,000 keeps the leading space and 9,999 of the
  // y characters.
  p.prompt_template = " " + std::string(10'004, 'y') + " ";
  p.kind = "system";
  p.catalog_slug = "slack";
  p.language = "de";
  p.tone = "casual";
  // This value and the four after it are not kept: the save puts its own in their place.
  p.output_mode = "translate";
  p.stt_provider = "x";
  p.llm_model = "y";
  p.temperature = 1.5;
  p.max_tokens = 5;
  auto r = save_profile(ctx, p);
  ASSERT_TRUE(r) << r.error();

  ZerinConfig c = f.state.snapshot();
  ASSERT_EQ(c.profiles.size(), 2u);
  const Profile& stored = c.profiles[1];  // replaced in place
  EXPECT_EQ(stored.id, "p_b");
  EXPECT_EQ(text::char_count(stored.name), 50u);
  EXPECT_EQ(stored.name.substr(0, 2), "\xC3\xA9");
  EXPECT_EQ(stored.prompt_template.size(), 10'000u);
  EXPECT_EQ(stored.prompt_template[0], ' ');  // not trimmed
  EXPECT_EQ(stored.output_mode, "same_language");
  EXPECT_EQ(stored.stt_provider, "elevenlabs");
  EXPECT_EQ(stored.llm_model, "gpt-4.1");
  EXPECT_EQ(stored.temperature, 0.3);
  EXPECT_EQ(stored.max_tokens, 1024u);
  EXPECT_EQ(stored.kind, "system");
  EXPECT_EQ(stored.catalog_slug, "slack");
  EXPECT_EQ(stored.language, "de");
  EXPECT_EQ(stored.tone, "casual");
  EXPECT_EQ(*r, profiles_view(c));
  EXPECT_EQ(f.pushes, 1);
  EXPECT_TRUE(f.file_written());
}

TEST(ModeCommands, SaveProfileNamesAndIds) {
  struct Case {
    const char* name;
    const char* id;
    const char* profile_name;
    std::string error;
  };
  // A name is taken when another mode has it, after trimming and with ASCII letters compared
  // without case. A mode is left out of the comparison by its own id: p_a may become MAIL, but p_b
  // may not become mail. A blank id exempts no mode, so chat collides with p_b. The last name
  // differs from p_c's in its first letter, bytes C3 89 against C3 A9, and therefore passes.
  const Case cases[] = {
      {"blank name", "", " \t", "Profile name cannot be empty."},
      {"another mode's name ignoring ASCII case", "", " mAIL ", "A profile with this name already exists."},
      {"another mode's name under another id", "p_b", "mail", "A profile with this name already exists."},
      {"a blank id counts as no id", " ", "chat", "A profile with this name already exists."},
      {"the same mode saved again under its own id", "p_a", "MAIL", ""},
      {"non-ASCII letters are not case-folded", "", "\xC3\x89t\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // push_back() returns nothing, so the comma gives the lambda 0 as its result.
    f.state.with_config([](ZerinConfig& cfg) { return cfg.profiles.push_back(mode("p_c", "\xC3\xA9t\xC3\xA9")), 0; });
    auto ctx = f.ctx();
    ZerinConfig before = f.state.snapshot();
    auto r = save_profile(ctx, mode(c.id, c.profile_name));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(f.state.snapshot(), before) << c.name;
    EXPECT_FALSE(f.file_written()) << c.name;
    EXPECT_EQ(f.pushes, 0) << c.name;
  }
}

TEST(ModeCommands, SaveProfileAppendsNewModesAndFillsAnEmptyActiveId) {
  Fixture f;
  f.state.with_config([](ZerinConfig& c) { return c.active_profile_id = " ", 0; });
  auto ctx = f.ctx();
  auto r = save_profile(ctx, mode("", "Notes"));
  ASSERT_TRUE(r) << r.error();
  ZerinConfig c = f.state.snapshot();
  ASSERT_EQ(c.profiles.size(), 3u);
  EXPECT_TRUE(c.profiles[2].id.starts_with("p_")) << c.profiles[2].id;
  // The blank active id is filled with the id that the save has just made up for the new mode.
  EXPECT_EQ(c.active_profile_id, c.profiles[2].id);

  // An id that names no mode is kept and appended; a set active id stays.
  ASSERT_TRUE(save_profile(ctx, mode("p_custom", "Other")));
  c = f.state.snapshot();
  ASSERT_EQ(c.profiles.size(), 4u);
  EXPECT_EQ(c.profiles[3].id, "p_custom");
  EXPECT_EQ(c.active_profile_id, c.profiles[2].id);
  EXPECT_EQ(f.pushes, 2);
}

TEST(ModeCommands, SaveProfileSaveFailureKeepsTheChange) {
  Fixture f;
  stdfs::create_directories(f.home.logged_out_config() / "in-the-way");
  auto ctx = f.ctx();
  auto r = save_profile(ctx, mode("", "Notes"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + f.home.logged_out_config().string() + ": Is a directory");
  // Three instead of two: the new mode stays in memory though the caller got an error. A second
  // attempt with the same name and no id would then meet the duplicate name check.
  EXPECT_EQ(f.state.snapshot().profiles.size(), 3u);
  EXPECT_EQ(f.pushes, 0);
}

TEST(ModeCommands, DeleteProfile) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string active;
    std::string remove;
    std::string error;
    std::vector<std::string> ids_after;
    std::string active_after;
  };
  // The refusal depends on what would be left, not on the number of entries: two modes with id a
  // both match, so deleting a would leave none. With a, b, a the same request leaves b and goes
  // through. When the active mode goes, the first one left takes over; an active mode that stays
  // is not changed.
  const Case cases[] = {
      {"the last mode stays", {"a"}, "a", "a", "Cannot delete the last profile.", {"a"}, "a"},
      {"an unknown id removes nothing", {"a", "b"}, "a", "zz", "", {"a", "b"}, "a"},
      {"the active mode passes to the first left", {"a", "b", "c"}, "b", "b", "", {"a", "c"}, "a"},
      {"removing the first active mode", {"a", "b"}, "a", "a", "", {"b"}, "b"},
      {"every mode with the id goes", {"a", "b", "a"}, "b", "a", "", {"b"}, "b"},
      {"duplicate ids never empty the list", {"a", "a"}, "a", "a", "Cannot delete the last profile.", {"a", "a"},
       "a"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.state.with_config([&](ZerinConfig& cfg) {
      cfg.profiles.clear();
      // The current size goes into the name, giving n-a0, n-b1, n-a2, so modes with the same id
      // still differ in name.
      for (const auto& id : c.ids) cfg.profiles.push_back(mode(id, "n-" + id + std::to_string(cfg.profiles.size())));
      cfg.active_profile_id = c.active;
      return 0;
    });
    auto ctx = f.ctx();
    auto r = delete_profile(ctx, c.remove);
    ZerinConfig after = f.state.snapshot();
    std::vector<std::string> ids;
    for (const auto& p : after.profiles) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids_after) << c.name;
    EXPECT_EQ(after.active_profile_id, c.active_after) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, profiles_view(after)) << c.name;
      EXPECT_TRUE(f.file_written()) << c.name;  // saved even when nothing matched
      EXPECT_EQ(f.pushes, 1) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_FALSE(f.file_written()) << c.name;
      EXPECT_EQ(f.pushes, 0) << c.name;
    }
  }
}

TEST(ModeCommands, SetActiveProfile) {
  Fixture f;
  auto ctx = f.ctx();
  // Ids are compared as they are: neither case nor a leading space is forgiven, unlike in mode
  // names.
  for (const char* unknown : {"zz", "P_B", " p_b"}) {
    EXPECT_EQ(set_active_profile(ctx, unknown).error(), "Unknown profile.") << unknown;
  }
  EXPECT_FALSE(f.file_written());
  EXPECT_EQ(f.pushes, 0);
  EXPECT_EQ(f.state.snapshot().active_profile_id, "p_a");

  auto r = set_active_profile(ctx, "p_b");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["active_profile_id"], "p_b");
  EXPECT_EQ(f.state.snapshot().active_profile_id, "p_b");
  EXPECT_EQ(f.pushes, 1);
  EXPECT_EQ(ZerinConfig::deserialize(read_text(f.home.logged_out_config()))->active_profile_id, "p_b");
}

TEST(ModeCommands, SaveErrorsArePassedOnByEveryModeCommand) {
  Fixture f;
  stdfs::create_directories(f.home.logged_out_config() / "in-the-way");
  const std::string error = "write " + f.home.logged_out_config().string() + ": Is a directory";
  auto ctx = f.ctx();
  auto active = set_active_profile(ctx, "p_b");
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error(), error);
  EXPECT_EQ(f.state.snapshot().active_profile_id, "p_b");
  // Runs on what the failed call before it left in memory: p_b is active by now, so deleting p_a
  // leaves it as the single mode.
  auto deleted = delete_profile(ctx, "p_a");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), error);
  EXPECT_EQ(f.state.snapshot().profiles.size(), 1u);
  EXPECT_EQ(f.pushes, 0);
}

// ---------------------------------------------------------------------------
// Microphone label

TEST(SettingsCommands, InputDeviceLabel) {
  const std::vector<InputDeviceEntry> usual = {{"Built-in", "Built-in", true}, {"USB Mic", "USB Mic", false}};
  struct Case {
    const char* configured;
    std::vector<InputDeviceEntry> devices;
    const char* label;
  };
  // A configured name is trimmed and looked up first. If it is empty or not in the list, the
  // default device is used, and with no default the text is System default. So Unplugged gives
  // Built-in (Default), while Gone, with a list that has no default, gives System default. The
  // last two cases share one device list: reached as the fallback, the device named System default
  // gets no suffix, but chosen by name it does.
  const Case cases[] = {
      {"", usual, "Built-in (Default)"},
      {"  USB Mic ", usual, "USB Mic"},
      {"Built-in", usual, "Built-in (Default)"},
      {"Unplugged", usual, "Built-in (Default)"},
      {"", {}, "System default"},
      {"USB Mic", {{"USB Mic", "USB Mic", false}}, "USB Mic"},
      {"Gone", {{"USB Mic", "USB Mic", false}}, "System default"},
      {"", {{"System default", "System default", true}}, "System default"},
      {"System default", {{"System default", "System default", true}}, "System default (Default)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.devices = c.devices;
    // Set directly in the state, so the stored text keeps its spaces and the trimming seen here is
    // done by the label lookup.
    f.state.with_config([&](ZerinConfig& cfg) { return cfg.input_device = c.configured; });
    auto ctx = f.ctx();
    auto r = get_input_device_label(ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.label) << c.configured;
  }
}
