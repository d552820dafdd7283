// The settings record, the mode record, their readers and writers, the mode-list
// repairs and the provider-default migration.
#include "base/clock.hpp"
#include "src/settings/config.hpp"
#include "base/threads.hpp"
#include "tests/unit/config_test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace voxkite;
using voxkite::json::ordered_json;
using voxkite::test::LogCapture;

namespace {

// The counter part of "p_<ms>_<n>".
std::uint64_t counter_of(const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); }

// Only the id and the name are set, so other fields keep what a new Profile starts with. Tests
// that compare whole records, or expect a mode to be left alone, rely on that.
Profile mode(std::string id, std::string name = "m") {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// ZerinConfig reader

TEST(ConfigRecord, MissingKeysTakeTheirDefaults) {
  // A text with no keys is a valid record. It equals defaults() except for
  // provider_defaults_version: an absent version reads as 0 while defaults() carries 5, so a
  // settings text without that key goes through the full migration instead of passing as current.
  auto empty = ZerinConfig::deserialize("{}");
  ASSERT_TRUE(empty) << empty.error();
  ZerinConfig expected = ZerinConfig::defaults();
  expected.provider_defaults_version = 0;
  EXPECT_EQ(*empty, expected);
  // Reading alone adds no stock mode. An empty list stays empty until ensure_profiles fills it.
  EXPECT_TRUE(empty->profiles.empty());

  auto only_hotkey = ZerinConfig::deserialize(R"({"hotkey": "F8"})");
  ASSERT_TRUE(only_hotkey);
  EXPECT_EQ(only_hotkey->hotkey, "F8");
  EXPECT_TRUE(only_hotkey->dictation_sounds);
  EXPECT_FALSE(only_hotkey->copy_instead_of_paste);
  EXPECT_FALSE(only_hotkey->noise_removal);
  EXPECT_EQ(only_hotkey->provider_defaults_version, 0u);
  EXPECT_EQ(only_hotkey->polish_hotkey, "CmdOrCtrl+Shift+E");

  // Keys are matched byte for byte: "Hotkey" is just an unknown key.
  auto cased = ZerinConfig::deserialize(R"({"Hotkey": "F8"})");
  ASSERT_TRUE(cased);
  EXPECT_EQ(cased->hotkey, "CmdOrCtrl+Shift+Space");
}

TEST(ConfigRecord, DefaultRecordValues) {
  ZerinConfig d = ZerinConfig::defaults();
  EXPECT_EQ(d.hotkey, "CmdOrCtrl+Shift+Space");
  EXPECT_EQ(d.recording_mode, "both");
  EXPECT_EQ(d.push_to_talk_hotkey, "AltRight");
  EXPECT_EQ(d.cancel_hotkey, "Escape");
  EXPECT_EQ(d.polish_hotkey, "CmdOrCtrl+Shift+E");
  EXPECT_EQ(d.language, "auto");
  EXPECT_EQ(d.tone, "professional");
  EXPECT_TRUE(d.dictation_sounds);
  EXPECT_TRUE(d.profiles.empty());
  EXPECT_EQ(d.active_profile_id, "");
  // 5 is also the version that migrate_provider_defaults moves older records to, so a record made
  // from the defaults starts out already migrated.
  EXPECT_EQ(d.provider_defaults_version, 5u);
}

// Each text is either read whole or refused whole. Unknown keys are skipped whatever they hold and
// may repeat, but a known key may appear once, and null does not stand for a missing value.
// Numbers for the version must be written as plain non-negative integers up to 4294967295: one
// more is refused, and so are -0, 5.0 and 5e0.
TEST(ConfigRecord, ReadsOrRefusesWholeTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;  // what the error must contain, when it fails
  };
  const Case cases[] = {
      {R"({"foo": {"a": [1, {"b": null}], "c": "d"}, "bar": [[]]})", true, ""},
      {R"({"foo": 1, "foo": 2})", true, ""},
      {"{\"hotkey\": \"F8\"}\n  \r\n\t", true, ""},
      {R"({"provider_defaults_version": 4294967295})", true, ""},
      {R"({"profiles": []})", true, ""},
      {R"({"hotkey": "a", "hotkey": "b"})", false, "duplicate field `hotkey`"},
      {R"({"profiles": [{"name": "a", "name": "b"}]})", false, "duplicate field `name`"},
      {R"({"hotkey": null})", false, "invalid type: unit value, expected a string"},
      {R"({"openai_api_key": null})", false, "invalid type: unit value"},
      {R"({"groq_api_key": 5})", false, "invalid type: integer `5`, expected a string"},
      {R"({"dictation_sounds": "true"})", false, "expected a boolean"},
      {R"({"dictation_sounds": 1})", false, "expected a boolean"},
      {R"({"provider_defaults_version": 4294967296})", false, "u32"},
      {R"({"provider_defaults_version": -1})", false, "u32"},
      {R"({"provider_defaults_version": -0})", false, "u32"},
      {R"({"provider_defaults_version": 5.0})", false, "u32"},
      {R"({"provider_defaults_version": 5e0})", false, "u32"},
      {R"({"provider_defaults_version": "5"})", false, "u32"},
      {R"({"provider_defaults_version": null})", false, "u32"},
      {R"({"profiles": null})", false, "invalid type: unit value, expected a sequence"},
      {R"({"profiles": {}})", false, "expected a sequence"},
      {R"({"profiles": [null]})", false, "expected struct Profile"},
      {R"({"profiles": [{"language": null}]})", false, "invalid type: unit value"},
      {R"({"foo": [1,,2]})", false, ""},
      {"null", false, "invalid type: unit value, expected struct ZerinConfig"},
      {"\"x\"", false, "expected struct ZerinConfig"},
      {"12", false, "expected struct ZerinConfig"},
      {"true", false, "expected struct ZerinConfig"},
      {"[]", false, "invalid type: sequence, expected struct ZerinConfig"},
      {"", false, "EOF"},
      {" \n\t", false, "EOF"},
      {R"({"hotkey": "F8")", false, "EOF"},
      {"{} x", false, "trailing characters"},
      {"{}\xC2\xA0", false, ""},  // only the four JSON white-space characters may follow
      {"\xEF\xBB\xBF{}", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ZerinConfig::deserialize(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // A wrong outcome has already been reported by the check above. This guard makes sure error()
    // is read only on a result that holds an error.
    if (!c.ok && !r) {
      // Searching for an empty string finds it at position 0, so rows with an empty error_part
      // accept whatever wording the error has and check only that there is a position.
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

TEST(ConfigRecord, DuplicateFieldNamesTheFieldAndWhere) {
  auto r = ZerinConfig::deserialize("{\n  \"tone\": \"casual\",\n  \"tone\": \"concise\"\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `tone` at line 3 column 11");
}

TEST(ConfigRecord, SerializeWritesAllKeysInDeclaredOrderAndRoundTrips) {
  // Many fields get values unlike their defaults on purpose. The reader fills a missing key with
  // its default, so a key the writer dropped would come back changed and break the comparison at
  // the end.
  ZerinConfig c;
  c.hotkey = "Ctrl+F9";
  c.cancel_hotkey = "F2";
  c.openai_api_key = "sk-x";
  c.language = "de";
  c.copy_instead_of_paste = true;
  c.noise_removal = true;
  c.dictation_sounds = false;
  c.input_device = "USB Mic \xC3\xA9";
  Profile p = mode("p_1_0", "Mail");
  p.temperature = -2.5;
  // The largest value the field can hold. It must be written in full and as an unsigned integer,
  // or the reader would refuse it on the way back.
  p.max_tokens = 4294967295u;
  p.prompt_template = "line1\n\"quoted\"";
  c.profiles = {p, mode("p_1_1", "Chat")};
  c.active_profile_id = "p_1_1";
  // 7 differs both from the default 5 and from the 0 that a missing key gives, so neither can pass
  // for the stored value.
  c.provider_defaults_version = 7;

  // ordered_json keeps keys in the order they were inserted, while the library's plain json type
  // sorts them by name. The key list below depends on that, so a new field must be added to it at
  // its declared place.
  ordered_json form = c.serialize();
  std::vector<std::string> keys;
  for (auto& [k, v] : form.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hotkey", "recording_mode", "push_to_talk_hotkey", "cancel_hotkey",
                                            "polish_hotkey", "anthropic_api_key", "openai_api_key",
                                            "elevenlabs_api_key", "groq_api_key", "soniox_api_key", "language",
                                            "tone", "copy_instead_of_paste", "noise_removal", "dictation_sounds",
                                            "input_device", "profiles", "active_profile_id",
                                            "provider_defaults_version"}));
  // The reader takes only plain non-negative integers here, so a number stored as floating point
  // could be written as 7.0 and then fail to load.
  EXPECT_TRUE(form["provider_defaults_version"].is_number_unsigned());
  auto back = ZerinConfig::deserialize(json::dump_pretty(form));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

// ---------------------------------------------------------------------------
// Profile reader and writer

TEST(ConfigProfile, EmptyObjectGivesTheDefaults) {
  // This overload takes a value that is already parsed, unlike ZerinConfig::deserialize, which
  // takes the text itself.
  auto p = Profile::deserialize(ordered_json::object());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "");
  EXPECT_EQ(p->name, "");
  EXPECT_EQ(p->kind, "custom");
  EXPECT_EQ(p->catalog_slug, "");
  EXPECT_EQ(p->stt_provider, "elevenlabs");
  EXPECT_EQ(p->stt_model, "scribe_v2");
  EXPECT_EQ(p->language, "auto");
  EXPECT_EQ(p->output_mode, "same_language");
  EXPECT_EQ(p->llm_provider, "openai");
  EXPECT_EQ(p->llm_model, "gpt-4.1");
  // An exact comparison of doubles is fine here, because no arithmetic is done on the value.
  EXPECT_EQ(p->temperature, 0.3);
  EXPECT_EQ(p->max_tokens, 1024u);
  EXPECT_EQ(p->prompt_template, "");
  EXPECT_EQ(p->tone, "professional");
}

// A mode reaches the program by two routes, inside a settings text and as a parsed command
// argument, and both must accept and refuse the same members. Temperature takes integers as well
// as fractions. The token limit takes unsigned 32-bit integers only, so 1024.0 and 1e3 are refused
// although both are whole numbers.
TEST(ConfigProfile, FieldTypesInFilesAndArguments) {
  struct Case {
    const char* member;  // one member of a mode object
    bool ok;
    // The expected numbers are compared only in rows that succeed; the zeros in failing rows are
    // fillers.
    double temperature;
    std::uint32_t max_tokens;
  };
  const Case cases[] = {
      {R"("temperature": 1)", true, 1.0, 1024},
      {R"("temperature": -2.5)", true, -2.5, 1024},
      {R"("temperature": 2e-1)", true, 0.2, 1024},
      {R"("temperature": "0.5")", false, 0, 0},
      {R"("temperature": null)", false, 0, 0},
      {R"("max_tokens": 0)", true, 0.3, 0},
      {R"("max_tokens": 4294967295)", true, 0.3, 4294967295u},
      {R"("max_tokens": 1024.0)", false, 0, 0},
      {R"("max_tokens": 1e3)", false, 0, 0},
      {R"("max_tokens": -1)", false, 0, 0},
      {R"("max_tokens": -0)", false, 0, 0},
      {R"("max_tokens": 4294967296)", false, 0, 0},
      {R"("max_tokens": "1024")", false, 0, 0},
      {R"("name": null)", false, 0, 0},
      {R"("language": null)", false, 0, 0},
      {R"("tone": 3)", false, 0, 0},
      {R"("NAME": "x")", true, 0.3, 1024},
      {R"("extra": {"deep": [1, {"x": null}]})", true, 0.3, 1024},
  };
  for (const auto& c : cases) {
    std::string text = std::string("{") + c.member + "}";
    // As an element of a settings file...
    auto in_file = ZerinConfig::deserialize(std::string(R"({"profiles": [)") + text + "]}");
    EXPECT_EQ(in_file.has_value(), c.ok) << text;
    // ...and as a command argument that the command layer already parsed.
    auto value = json::parse_value(text);
    // Every row is valid JSON, also those a mode must refuse. A failure here would mean the row
    // itself is malformed, not that a field has the wrong type.
    ASSERT_TRUE(value) << text;
    auto as_arg = Profile::deserialize(*value);
    EXPECT_EQ(as_arg.has_value(), c.ok) << text;
    if (c.ok && in_file && as_arg) {
      const Profile& p = in_file->profiles.at(0);
      // 2e-1 and 0.2 are two spellings of the same number and must give the same double, so no
      // tolerance is needed.
      EXPECT_EQ(p.temperature, c.temperature) << text;
      EXPECT_EQ(p.max_tokens, c.max_tokens) << text;
      // Holds for the "NAME" row too: keys are case-sensitive, so that member is skipped as
      // unknown and the name stays empty.
      EXPECT_EQ(p.name, "") << text;
      EXPECT_EQ(p, *as_arg) << text;
    }
  }
}

TEST(ConfigProfile, ArgumentErrorsCarryNoPosition) {
  // The nested braces make an object with one member, name set to null, not an array. A parsed
  // value has no line or column to report, so the message ends without the " at line " part that
  // errors from a text carry.
  auto r = Profile::deserialize(ordered_json{{"name", nullptr}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: unit value, expected a string");
}

TEST(ConfigProfile, ArrayFormReadsFieldsInOrder) {
  // An array fills the fields by position, in the order serialize writes its keys. Four elements
  // set id, name, kind and catalog_slug, and the remaining fields keep their defaults. Reordering
  // the fields would change what such an array means.
  auto p = Profile::deserialize(ordered_json::array({"p_9", "Notes", "system", "notes-slug"}));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->id, "p_9");
  EXPECT_EQ(p->name, "Notes");
  EXPECT_EQ(p->kind, "system");
  EXPECT_EQ(p->catalog_slug, "notes-slug");
  EXPECT_EQ(p->tone, "professional");
  ordered_json too_long = ordered_json::array();
  // A mode has 14 fields, so a fifteenth element has no place and the whole array is refused.
  for (int i = 0; i < 15; ++i) too_long.push_back("x");
  EXPECT_FALSE(Profile::deserialize(too_long));
  // The first position is the id, which must be a string, so a number is refused here as it would
  // be in an object.
  EXPECT_FALSE(Profile::deserialize(ordered_json::array({1})));
}

TEST(ConfigProfile, SerializeWritesAllFourteenKeysInOrder) {
  // Fields set to empty text are written as empty text. The writer neither leaves the key out nor
  // puts the default back, so an empty provider stays distinct from a missing one.
  Profile p;
  p.kind = "";
  p.stt_provider = "";
  p.tone = "";
  ordered_json o = p.serialize();
  EXPECT_EQ(json::dump_compact(o),
            R"({"id":"","name":"","kind":"","catalog_slug":"","stt_provider":"","stt_model":"scribe_v2",)"
            R"("language":"auto","output_mode":"same_language","llm_provider":"openai","llm_model":"gpt-4.1",)"
            R"("temperature":0.3,"max_tokens":1024,"prompt_template":"","tone":""})");
}

// ---------------------------------------------------------------------------
// Ids, the stock mode and the list repairs

TEST(ConfigModes, NewIdsUseWallMillisecondsAndOneCounter) {
  // The time is 1700000000123.999 in milliseconds, so rounding would end in 124 where truncation
  // ends in 123.
  ManualClock clock{std::chrono::system_clock::time_point{std::chrono::microseconds(1'700'000'000'123'999)}};
  std::string a = new_profile_id(clock);
  std::string b = new_profile_id(clock);
  EXPECT_TRUE(a.starts_with("p_1700000000123_")) << a;  // truncated, not rounded
  EXPECT_TRUE(b.starts_with("p_1700000000123_")) << b;
  // Both ids fall in the same millisecond, so the counter alone tells them apart. The exact step
  // of 1 holds because nothing else draws an id between the calls.
  EXPECT_EQ(counter_of(b), counter_of(a) + 1);
  // The stock mode takes its id from the same counter.
  Profile d = default_profile("de", "casual");
  EXPECT_EQ(counter_of(d.id), counter_of(b) + 1);

  ManualClock before_1970{std::chrono::system_clock::time_point{std::chrono::milliseconds(-5000)}};
  // A time before 1970 would give a negative number of milliseconds. It is held at 0, which keeps
  // a minus sign out of the id.
  EXPECT_TRUE(new_profile_id(before_1970).starts_with("p_0_"));
}

TEST(ConfigModes, IdsMadeAtOnceOnManyThreadsDiffer) {
  std::mutex m;
  std::set<std::string> ids;
  std::vector<threads::Thread> workers;
  for (int t = 0; t < 4; ++t) {
    auto th = threads::spawn("zerin-test-ids", [&] {
      // Each thread gathers its ids in a vector of its own and takes the lock only to merge them.
      // Locking around new_profile_id would make the threads take turns and hide a race in the
      // counter.
      std::vector<std::string> mine;
      for (int i = 0; i < 500; ++i) mine.push_back(new_profile_id());
      std::lock_guard lock(m);
      ids.insert(mine.begin(), mine.end());
    });
    ASSERT_TRUE(th);
    workers.push_back(std::move(*th));
  }
  // The joins must come before the size is read, since that read takes no lock.
  for (auto& w : workers) w.join();
  // 4 threads with 500 ids each make 2000. A set keeps one copy of equal strings, so a single
  // repeated id would lower the count.
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(ConfigModes, DefaultProfileIsTheStockMode) {
  Profile p = default_profile(" fr ", "Casual");
  EXPECT_TRUE(p.id.starts_with("p_"));
  EXPECT_EQ(p.name, "Default");
  EXPECT_EQ(p.kind, "custom");
  EXPECT_EQ(p.language, " fr ");  // passed through unchanged
  EXPECT_EQ(p.tone, "Casual");
  EXPECT_EQ(p.output_mode, "same_language");
  EXPECT_EQ(p.stt_provider, "elevenlabs");
  EXPECT_EQ(p.llm_model, "gpt-4.1");
  EXPECT_EQ(p.temperature, 0.3);
  EXPECT_EQ(p.max_tokens, 1024u);
  EXPECT_EQ(p.prompt_template, "");
}

TEST(ConfigModes, ResetProfileModelsTouchesOnlyTheFourTexts) {
  Profile p = mode("x");
  p.stt_provider = "sarvam";
  p.stt_model = "m";
  p.llm_provider = "anthropic";
  p.llm_model = "claude";
  p.temperature = 0.9;
  p.max_tokens = 5;
  // The provider and model of speech and of text are reset together, as a model name means little
  // under another provider. The user's own tuning, 0.9 and 5 here, must survive.
  reset_profile_models(p);
  EXPECT_EQ(p.stt_provider, "elevenlabs");
  EXPECT_EQ(p.stt_model, "scribe_v2");
  EXPECT_EQ(p.llm_provider, "openai");
  EXPECT_EQ(p.llm_model, "gpt-4.1");
  EXPECT_EQ(p.temperature, 0.9);
  EXPECT_EQ(p.max_tokens, 5u);
}

TEST(ConfigModes, EnsureProfilesOnAnEmptyListAddsTheStockMode) {
  ZerinConfig c;
  c.language = "nl";
  c.tone = "concise";
  // The stock mode takes its language and tone from the record, not from the Profile defaults, and
  // its new id becomes the active one.
  ensure_profiles(c);
  ASSERT_EQ(c.profiles.size(), 1u);
  EXPECT_EQ(c.profiles[0].name, "Default");
  EXPECT_EQ(c.profiles[0].language, "nl");
  EXPECT_EQ(c.profiles[0].tone, "concise");
  EXPECT_EQ(c.active_profile_id, c.profiles[0].id);
  EXPECT_TRUE(c.profiles[0].id.starts_with("p_"));
}

TEST(ConfigModes, EnsureProfilesRepairsBlankIdsAndTheActiveId) {
  ZerinConfig c;
  // An id of spaces alone counts as blank, just like an empty one. Repairs run in list order, so
  // the second new id has the next counter value.
  c.profiles = {mode(""), mode(" "), mode("keep")};
  c.active_profile_id = "KEEP";  // case differs: no match
  ensure_profiles(c);
  EXPECT_TRUE(c.profiles[0].id.starts_with("p_"));
  EXPECT_TRUE(c.profiles[1].id.starts_with("p_"));
  EXPECT_EQ(counter_of(c.profiles[1].id), counter_of(c.profiles[0].id) + 1);
  EXPECT_EQ(c.profiles[2].id, "keep");
  // The active id matches no mode, so it falls back to the first one, whose id was itself just
  // made. Blank ids therefore have to be repaired before the active id is chosen.
  EXPECT_EQ(c.active_profile_id, c.profiles[0].id);

  // Duplicate ids stay; an active id that names one of them changes nothing.
  ZerinConfig dup;
  dup.profiles = {mode("a", "first"), mode("a", "second")};
  dup.active_profile_id = "a";
  ZerinConfig before = dup;
  ensure_profiles(dup);
  EXPECT_EQ(dup, before);

  // The active id is compared untrimmed.
  ZerinConfig spaced;
  spaced.profiles = {mode("x"), mode("y")};
  // With the space trimmed this would name the second mode. Compared as it stands it matches
  // neither, so the first mode becomes active.
  spaced.active_profile_id = " y";
  ensure_profiles(spaced);
  EXPECT_EQ(spaced.active_profile_id, "x");
}

TEST(ConfigModes, ActiveProfileLookup) {
  ZerinConfig c;
  c.profiles = {mode("a", "A"), mode("b", "B1"), mode("b", "B2")};
  c.active_profile_id = "b";
  // When two modes share an id, the one earlier in the list wins.
  EXPECT_EQ(active_profile(c).name, "B1");
  c.active_profile_id = "B";
  // Ids are compared with case, so "B" matches nothing and the lookup gives the first mode instead
  // of failing.
  EXPECT_EQ(active_profile(c).name, "A");
  c.active_profile_id = "gone";
  EXPECT_EQ(active_profile(c).name, "A");

  ZerinConfig none;
  none.language = "es";
  none.tone = "casual";
  // With no modes stored, each call builds a new stock mode and leaves the record as it was. Its
  // id therefore names nothing in the list and differs from call to call; ensure_profiles is what
  // makes a stock mode that stays.
  Profile first = active_profile(none);
  Profile second = active_profile(none);
  EXPECT_EQ(first.name, "Default");
  EXPECT_EQ(first.language, "es");
  EXPECT_EQ(first.tone, "casual");
  EXPECT_NE(first.id, second.id);
  EXPECT_TRUE(none.profiles.empty());
}

// ---------------------------------------------------------------------------
// Normalisers

TEST(ConfigNormalise, CancelAndPushToTalkKeys) {
  struct Case {
    const char* in;
    const char* cancel;
    const char* ptt;
  };
  // Both normalisers follow the same rules and differ only in the fallback key. Surrounding white
  // space is trimmed, including the no-break space (C2 A0). Blank text and the rows holding a plus
  // sign fall back, since these settings take a single key. Letter case is kept as typed.
  const Case cases[] = {
      {"F9", "F9", "F9"},
      {"  Tab\t", "Tab", "Tab"},
      {"", "Escape", "AltRight"},
      {" \xC2\xA0 ", "Escape", "AltRight"},
      {"Ctrl+Escape", "Escape", "AltRight"},
      {"+", "Escape", "AltRight"},
      {"escape", "escape", "escape"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_cancel_hotkey(c.in), c.cancel) << c.in;
    EXPECT_EQ(normalize_push_to_talk_hotkey(c.in), c.ptt) << c.in;
  }
}

TEST(ConfigNormalise, ClearApiKeysOnlyWhenOneHoldsText) {
  ZerinConfig blank;
  blank.groq_api_key = "  ";
  // Spaces alone do not count as a key, so the result is false and the record stays exactly as it
  // was.
  EXPECT_FALSE(clear_api_keys_if_set(blank));
  EXPECT_EQ(blank.groq_api_key, "  ");

  ZerinConfig set;
  set.groq_api_key = "  ";
  set.soniox_api_key = "key";
  // One key with text is enough to empty the others too, including the one that held only spaces.
  EXPECT_TRUE(clear_api_keys_if_set(set));
  EXPECT_EQ(set.groq_api_key, "");
  EXPECT_EQ(set.soniox_api_key, "");
}

// ---------------------------------------------------------------------------
// Provider-default migration

TEST(ConfigMigration, LegacyStockPromptsAreTheFourLineTexts) {
  // The migration recognises an untouched stock prompt by comparing its text, so these constants
  // must keep their exact characters. An edit to one of them would leave old stock prompts in
  // users' modes, taken for their own writing.
  EXPECT_EQ(kLegacyStockPromptA.size(), 796u);
  EXPECT_EQ(kLegacyStockPromptB.size(), 1133u);
  for (auto prompt : {kLegacyStockPromptA, kLegacyStockPromptB}) {
    // Three line feeds separate four lines, and neither text ends with one.
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 3);
    EXPECT_TRUE(prompt.starts_with("You are a writing assistant. Input is a raw voice transcription in "
                                   "{language_name}, possibly code-switched with English."));
    EXPECT_TRUE(prompt.ends_with("\nNative transcript: {transcript_native}\nRough English (may be imperfect, use "
                                 "as hint): {transcript_english_raw}"));
  }
  EXPECT_NE(kLegacyStockPromptB.find("('masi na chhokro/chhokri' = the speaker's cousin"), std::string_view::npos);
}

TEST(ConfigMigration, ByProviderDefaultsVersion) {
  const std::string prompt_a(kLegacyStockPromptA);
  const std::string prompt_b_newline = std::string(kLegacyStockPromptB) + "\n";
  std::string prompt_a_changed = prompt_a;
  // Replaces the closing brace of the last placeholder. The length stays the same, so only a
  // comparison of the characters can tell this prompt from the stock one.
  prompt_a_changed.back() = '!';

  auto with = [](std::string stt, std::string llm_provider, std::string llm_model, std::string prompt) {
    // The name reappears in the log line expected for the removed provider.
    Profile p = mode("id", "Mode");
    p.stt_provider = std::move(stt);
    p.stt_model = stt == "elevenlabs" ? "scribe_v2" : "old-stt-model";
    p.llm_provider = std::move(llm_provider);
    p.llm_model = std::move(llm_model);
    p.prompt_template = std::move(prompt);
    return p;
  };
  struct Case {
    const char* name;
    std::uint32_t version;
    std::vector<Profile> before;
    // True also when no mode changes and only the version moves, as in the rows with no modes or
    // nothing to map.
    bool changed;
    std::uint32_t version_after;
    // Expected (stt_provider, llm_provider, llm_model, prompt) of each mode after.
    std::vector<std::array<std::string, 4>> after;
    std::vector<std::string> err_lines;
  };
  const std::string stock_stt = "elevenlabs";
  // The steps depend on the stored version. Versions 0 and 1 reset the providers and models of
  // every mode; 2 and 3 only replace two retired models, and only under the openai provider. Stock
  // prompts are emptied and the removed provider is switched even at version 5. A version above 5
  // is never lowered.
  std::vector<Case> cases = {
      {"v0 resets every mode and empties stock prompts", 0,
       {with("deepgram", "anthropic", "claude-3", prompt_a), with("whisper", "openai", "gpt-4o", "my own"),
        with("x", "y", "z", prompt_b_newline)},
       true, 5,
       {{stock_stt, "openai", "gpt-4.1", ""}, {stock_stt, "openai", "gpt-4.1", "my own"},
        {stock_stt, "openai", "gpt-4.1", ""}},
       {}},
      {"v0 with no modes still moves to 5", 0, {}, true, 5, {}, {}},
      {"v1 keeps a prompt that differs by one character", 1,
       {with("x", "openai", "gpt-3.5", prompt_a_changed)}, true, 5,
       {{stock_stt, "openai", "gpt-4.1", prompt_a_changed}}, {}},
      {"v3 maps the two retired OpenAI models only", 3,
       {with("deepgram", "openai", "gpt-5.1", ""), with("x", "openai", "gpt-4o-mini", ""),
        with("x", "anthropic", "gpt-5.1", ""), with("x", "openai", "gpt-4o", prompt_b_newline)},
       true, 5,
       {{"deepgram", "openai", "gpt-4.1", ""}, {"x", "openai", "gpt-4.1", ""}, {"x", "anthropic", "gpt-5.1", ""},
        {"x", "openai", "gpt-4o", ""}},
       {}},
      {"v2 with nothing to map still moves to 5", 2, {with("x", "openai", "gpt-4o", "mine")}, true, 5,
       {{"x", "openai", "gpt-4o", "mine"}}, {}},
      {"v4 clears stock prompts", 4, {with("x", "openai", "gpt-4.1", prompt_a)}, true, 5,
       {{"x", "openai", "gpt-4.1", ""}}, {}},
      {"v5 with nothing to change", 5, {with("x", "anthropic", "claude", "mine")}, false, 5,
       {{"x", "anthropic", "claude", "mine"}}, {}},
      {"v5 clears a stock prompt with a trailing line feed", 5, {with("x", "openai", "m", prompt_b_newline)}, true,
       5, {{"x", "openai", "m", ""}}, {}},
      {"a later version is kept", 9, {with("x", "openai", "gpt-5.1", "")}, false, 9,
       {{"x", "openai", "gpt-5.1", ""}}, {}},
      {"the removed provider is switched at any version", 5,
       {with("sarvam", "openai", "gpt-4.1", ""), with("Sarvam", "openai", "gpt-4.1", "")}, true, 5,
       {{stock_stt, "openai", "gpt-4.1", ""}, {"Sarvam", "openai", "gpt-4.1", ""}},
       {"[zerin] profile Mode used removed STT provider sarvam; switching to elevenlabs"}},
  };
  for (auto& c : cases) {
    ZerinConfig config;
    config.provider_defaults_version = c.version;
    config.profiles = c.before;
    // Made anew for each row and before the call, so that the lines compared below belong to this
    // row alone.
    LogCapture logs;
    EXPECT_EQ(migrate_provider_defaults(config), c.changed) << c.name;
    EXPECT_EQ(config.provider_defaults_version, c.version_after) << c.name;
    // This has to stop the test on a mismatch, because the loop below indexes the modes by the
    // length of the expected list.
    ASSERT_EQ(config.profiles.size(), c.after.size()) << c.name;
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      const Profile& p = config.profiles[i];
      EXPECT_EQ(p.stt_provider, c.after[i][0]) << c.name << " #" << i;
      EXPECT_EQ(p.llm_provider, c.after[i][1]) << c.name << " #" << i;
      EXPECT_EQ(p.llm_model, c.after[i][2]) << c.name << " #" << i;
      EXPECT_EQ(p.prompt_template, c.after[i][3]) << c.name << " #" << i;
      // The speech provider and its model must change together; a switched provider with its old
      // model left behind fails here.
      if (p.stt_provider == "elevenlabs") {
        EXPECT_EQ(p.stt_model, "scribe_v2") << c.name << " #" << i;
      }
    }
    EXPECT_EQ(logs.err(), c.err_lines) << c.name;
    EXPECT_TRUE(logs.out().empty()) << c.name;
  }
}

TEST(ConfigMigration, ClearStockPromptsReportsWhetherItEmptiedOne) {
  std::vector<Profile> list = {mode("a"), mode("b")};
  // White space around the text is ignored in the comparison, so a prompt that gained blank lines
  // when it was saved still counts as stock.
  list[1].prompt_template = "  \n" + std::string(kLegacyStockPromptA) + "\n\n";
  EXPECT_TRUE(clear_stock_prompts(list));
  EXPECT_EQ(list[1].prompt_template, "");
  // An empty prompt is not a stock prompt, so a second pass finds nothing and reports no change.
  EXPECT_FALSE(clear_stock_prompts(list));
}
