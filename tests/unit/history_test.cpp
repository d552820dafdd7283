/*
 * Checks the dictation history store, first as JSON text and then as a real file in a temporary
 * directory. The format tests call the parser and the renderers directly on literals and fixture
 * texts. The store tests share one fixture with a path, a state and a manual clock: they lay down
 * starting bytes, run an operation and read the result back from disk. Times and id prefixes can
 * be compared exactly because the clock moves only when a test advances it. Comparing inodes tells
 * a rewritten file from an untouched one, and VOXKITE_TEST_DATA must name the folder above
 * "history" with the fixture texts.
 */
#include "base/clock.hpp"
#include "base/fs.hpp"
#include "src/history/history.hpp"
#include "base/log.hpp"
#include "tests/support/temp_dir.hpp"

#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace voxkite;
using namespace voxkite::history;
namespace stdfs = std::filesystem;

namespace {

// Failures are recorded with EXPECT because ASSERT needs a function that returns void. After one,
// the caller goes on with an empty string, so later mismatches in the same test may only be a
// consequence.
std::string fixture(const std::string& name) {
  const char* dir = std::getenv("VOXKITE_TEST_DATA");
  EXPECT_NE(dir, nullptr);
  // Building a path from a null pointer is undefined, so an unset variable falls back to the
  // working directory.
  auto text = fs::read_file(stdfs::path(dir ? dir : ".") / "history" / name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// The marker keeps a missing file apart from an empty one and shows up plainly in the message of a
// failed comparison.
std::string read(const stdfs::path& p) {
  auto t = fs::read_file(p);
  return t ? *t : std::string("<unreadable>");
}

// A successful atomic write puts a new inode in place; an untouched file keeps its own.
ino_t inode(const stdfs::path& p) {
  struct stat st{};
  // A path that cannot be examined gives 0, so callers take the inode while the file exists.
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The default time is the manual clock's start in milliseconds. Passing 0 instead leaves the time
// for the append to fill in. Status, kind, output_mode and the pipeline fields keep the defaults
// of HistoryEntry.
HistoryEntry entry(std::string id, std::uint64_t ts = 1'700'000'000'000) {
  HistoryEntry e;
  e.id = std::move(id);
  e.timestamp_ms = ts;
  e.profile_name = "Default";
  e.language = "auto";
  e.tone = "professional";
  e.prompt_template = "";
  e.transcript_native = "t";
  e.polished_text = "T";
  return e;
}

// The range is half open: (0, 3) gives e0, e1, e2. Histories are stored newest first, so the
// lowest number stands for the newest entry.
std::vector<HistoryEntry> entries_with_ids(int from, int to) {
  std::vector<HistoryEntry> out;
  for (int i = from; i < to; ++i) out.push_back(entry("e" + std::to_string(i)));
  return out;
}

// Ids come back in file order, newest first. Text that does not parse fails the test and gives an
// empty list.
std::vector<std::string> ids_in(const stdfs::path& p) {
  auto parsed = parse_history(read(p));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  std::vector<std::string> ids;
  if (parsed)
    for (auto& e : *parsed) ids.push_back(e.id);
  return ids;
}

// Holds the profile strings that the no-voice tests pass in. The history functions accept this
// type although it is declared only here, so they depend on the member names and not on one
// settings type.
struct Mode {
  std::string name, language, tone, output_mode, prompt_template;
};

// GoogleTest builds a new object for each test, so no file, state or clock reading carries over
// from one test to the next.
class HistoryStore : public ::testing::Test {
 protected:
  // Must stay the first member: file is built from it and where from file, in declaration order,
  // and the directory is destroyed after both.
  test::TempDir dir;
  // Neither the file nor its two parent folders are created here, so a test starts with no history
  // at all until it writes one.
  stdfs::path file = dir / "users" / "_logged_out" / "history.json";
  HistoryPath where = fixed_history_path(file);
  HistoryState state;
  ManualClock clock;  // 1,700,000,000 s after the epoch
  // Writes raw bytes, which lets a test store damaged or old text. Each call installs a new inode,
  // so a test that compares inodes must take the first one after put. A failed ASSERT leaves only
  // this helper; the test goes on but counts as failed.
  void put(const std::string& bytes) { ASSERT_TRUE(fs::write_file_atomic(file, bytes)); }
};

}  // namespace

// --- the file format ---------------------------------------------------------

TEST(HistoryFormat, RoundTripsTheExactPrettyLayoutWithoutTrailingNewline) {
  // The fixture serves as both input and expected output, so key order, indentation and the absent
  // final newline are all checked by one comparison of bytes.
  std::string golden = fixture("current.json");
  auto parsed = parse_history(golden);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].transcript_native, "caf\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve \xF0\x9F\x98\x80");
  // A control character has to be escaped in JSON; it must decode to the single byte 0x01 and be
  // escaped again on output.
  EXPECT_EQ((*parsed)[0].polished_text.back(), '\x01');
  // The parser keeps the spaces around an id; trimming is not its job.
  EXPECT_EQ((*parsed)[1].id, " spaced id ");
  EXPECT_EQ(render_history(*parsed), golden);
  EXPECT_EQ(render_history({}), "[]");
}

TEST(HistoryFormat, EscapedInputIsWrittenAsUtf8) {
  auto parsed = parse_history(
      R"([{"id":"a","timestamp_ms":1,"profile_name":"p","language":"en","tone":"t","prompt_template":"",)"
      R"("transcript_native":"caf\u00e9 \ud83d\ude00","polished_text":"a\/b"}])");
  ASSERT_TRUE(parsed) << parsed.error();
  std::string out = render_history(*parsed);
  EXPECT_NE(out.find("\"transcript_native\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"polished_text\": \"a/b\""), std::string::npos) << out;
}

TEST(HistoryFormat, ReaderDefaultsAliasAndUnknownKeys) {
  auto parsed = parse_history(fixture("legacy.json"));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  // The first entry uses the older key names and the second leaves out the optional keys, so
  // together they cover the alias and the defaults.
  const auto& a = (*parsed)[0];
  EXPECT_EQ(a.polished_text, "Hello there.");  // read from "polished_english"
  EXPECT_EQ(a.stt_provider, "elevenlabs");      // pipeline fields are read...
  EXPECT_EQ(a.request_ids, "req_a,req_b");
  const auto& b = (*parsed)[1];  // no output_mode, polished text, status or kind
  EXPECT_EQ(b.output_mode, "");
  EXPECT_EQ(b.polished_text, "");
  EXPECT_EQ(b.status, "success");
  EXPECT_EQ(b.kind, "dictation");
  // Unknown keys are not kept.
  EXPECT_EQ(render_history(*parsed).find("app_version"), std::string::npos);
}

// The base object has just the seven required keys. Most cases change one thing about it, and the
// asserts before the table prove that the unchanged base parses, so a rejection comes from that
// change.
TEST(HistoryFormat, UnreadableTexts) {
  const std::string base =
      R"("id":"a","timestamp_ms":1,"profile_name":"p","language":"en","tone":"t","prompt_template":"","transcript_native":"x")";
  auto with = [&](const std::string& more) { return "[{" + base + more + "}]"; };
  // Cuts one key and its value out of the base, up to and including the comma before the next key.
  // For "id" the match starts at 0 and the comma is at 8, so 9 characters go and the text then
  // starts with "timestamp_ms". This relies on no value in the base containing a comma followed by
  // a quote.
  auto without = [&](const std::string& key) {
    std::string b = base;
    auto at = b.find("\"" + key + "\"");
    auto end = b.find(",\"", at + 1);
    b.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    // Only removing the last key, transcript_native, leaves a comma at the end; it would make the
    // text invalid for the wrong reason.
    if (!b.empty() && b.back() == ',') b.pop_back();
    return "[{" + b + "}]";
  };
  ASSERT_TRUE(parse_history(with("")));
  ASSERT_TRUE(parse_history(" \n" + with("") + "\r\n\t"));  // white space around the array
  ASSERT_TRUE(parse_history("[]"));
  struct Case {
    const char* what;
    std::string text;
  };
  // In the timestamp rows substr(2) drops the leading "[{" so that the new value can be put in
  // front while the key still occurs once; otherwise the row would test a duplicate.
  // 18446744073709551616 is 2^64, one more than fits. The invalid byte sits in an unknown key, so
  // neither a missing nor a repeated field explains that failure. The truncated row ends inside
  // the name "profile_name".
  const Case cases[] = {
      {"not an array", "{" + base + "}"},
      {"array of non-objects", "[1]"},
      {"missing id", without("id")},
      {"missing timestamp_ms", without("timestamp_ms")},
      {"missing profile_name", without("profile_name")},
      {"missing language", without("language")},
      {"missing tone", without("tone")},
      {"missing prompt_template", without("prompt_template")},
      {"missing transcript_native", without("transcript_native")},
      {"negative timestamp", "[{" + std::string(R"("timestamp_ms":-1,)") + without("timestamp_ms").substr(2)},
      {"fractional timestamp", "[{" + std::string(R"("timestamp_ms":1.5,)") + without("timestamp_ms").substr(2)},
      {"timestamp as text", "[{" + std::string(R"("timestamp_ms":"1",)") + without("timestamp_ms").substr(2)},
      {"timestamp beyond 64 bits",
       "[{" + std::string(R"("timestamp_ms":18446744073709551616,)") + without("timestamp_ms").substr(2)},
      {"null output_mode", with(R"(,"output_mode":null)")},
      {"number status", with(R"(,"status":1)")},
      {"duplicate id", with(R"(,"id":"b")")},
      {"duplicate kind", with(R"(,"kind":"dictation","kind":"selection")")},
      {"alias and key together", fixture("alias_twice.json")},
      {"alias twice", with(R"(,"polished_english":"a","polished_english":"b")")},
      {"text after the array", with("") + " []"},
      {"byte-order mark", "\xEF\xBB\xBF" + with("")},
      {"invalid UTF-8", with(",\"tone\xFF\":\"x\"")},
      {"truncated", with("").substr(0, 40)},
      {"empty text", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_history(c.text)) << c.what << ": " << c.text;
  // Unknown keys may repeat; they are not fields of the record.
  EXPECT_TRUE(parse_history(with(R"(,"extra":1,"extra":2)")));
  // The largest timestamp reads.
  auto max = parse_history("[{" + std::string(R"("timestamp_ms":18446744073709551615,)") +
                           without("timestamp_ms").substr(2));
  ASSERT_TRUE(max);
  // The value is 2^64 - 1 and must come back exactly. A detour through double, with its 53
  // significant bits, would round it up to 2^64.
  EXPECT_EQ((*max)[0].timestamp_ms, 18446744073709551615ull);
}

// The search is for the name together with both of its quotes, in exact case. That is why
// stt_models and "stt_model is" do not match, and why the escaped quotation does not either: there
// a backslash, not a quote, follows the name.
TEST(HistoryFormat, LegacyKeysAreFoundInTheRawText) {
  struct Case {
    const char* text;
    bool legacy;
  };
  const Case cases[] = {
      {R"([{"polished_english":"x"}])", true},
      {R"([{"stt_provider":""}])", true},
      {R"([{"stt_model":""}])", true},
      {R"([{"llm_provider":""}])", true},
      {R"([{"llm_model":""}])", true},
      {R"([{"request_ids":""}])", true},
      {R"([{"polished_text":"stt_model"}])", true},  // a plain text search: a value counts too
      {R"([{"polished_text":"say \"stt_model\" here"}])", false},  // a backslash before the closing quote
      {R"([{"polished_text":"stt_model is"}])", false},
      {R"([{"Stt_model":""}])", false},
      {R"([{"stt_models":""}])", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_legacy_pipeline_keys(c.text), c.legacy) << c.text;
}

// Leaving out applies to the pipeline fields alone. An empty transcript, polished text or
// output_mode is still written, so a reader of the list can count on those keys.
TEST(HistoryFormat, CompactListOmitsOnlyBlankPipelineFields) {
  HistoryEntry e = entry("a", 0);
  e.stt_model = " \t\xE3\x80\x80";  // spaces, a tab and an ideographic space: blank
  e.llm_model = " gpt ";            // kept with its spaces
  e.transcript_native = "";
  e.polished_text = "";
  e.status = "no_voice";
  // The largest time must be printed with all its digits, not in exponent form.
  HistoryEntry big = entry("b", 18446744073709551615ull);
  EXPECT_EQ(serialize_history_list({e, big}),
            R"([{"id":"a","timestamp_ms":0,"profile_name":"Default","llm_model":" gpt ","language":"auto",)"
            R"("tone":"professional","output_mode":"","prompt_template":"","transcript_native":"","polished_text":"",)"
            R"("status":"no_voice","kind":"dictation"},)"
            R"({"id":"b","timestamp_ms":18446744073709551615,"profile_name":"Default","language":"auto",)"
            R"("tone":"professional","output_mode":"","prompt_template":"","transcript_native":"t","polished_text":"T",)"
            R"("status":"success","kind":"dictation"}])");
  EXPECT_EQ(serialize_history_list({}), "[]");
}

// The counter is shared by the ids of the whole process, and other tests may have used it already,
// so the numbers are compared with each other and not with fixed values.
TEST(HistoryIds, MillisecondsAndOneCounterForEveryId) {
  // The time is 123.999999 ms past the second; it is cut down to 123, not rounded to 124.
  ManualClock clock(std::chrono::system_clock::time_point{std::chrono::nanoseconds(1'700'000'000'123'999'999)});
  EXPECT_EQ(unix_millis(clock), 1'700'000'000'123u);
  std::string a = generate_history_id(clock);
  std::string b = generate_history_id(clock);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  ASSERT_EQ(a.rfind("h_1700000000123_", 0), 0u) << a;
  ASSERT_EQ(b.rfind("h_1700000000123_", 0), 0u) << b;
  auto n = [](const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); };
  EXPECT_EQ(n(b), n(a) + 1);
  // A clock set before 1970 gives 0; a plain conversion of the negative count to unsigned would
  // give a huge time.
  ManualClock before(std::chrono::system_clock::time_point{std::chrono::seconds(-5)});
  EXPECT_EQ(unix_millis(before), 0u);
}

// --- append --------------------------------------------------------------------

TEST_F(HistoryStore, AppendToAMissingFileWritesAOneElementPrettyArray) {
  // An id that is not blank and a time other than 0 are stored as given, which makes the whole
  // text predictable.
  HistoryEntry e = entry("h_x", 42);
  append_history_entry(state, where, e, clock);
  EXPECT_EQ(read(file),
            "[\n"
            "  {\n"
            "    \"id\": \"h_x\",\n"
            "    \"timestamp_ms\": 42,\n"
            "    \"profile_name\": \"Default\",\n"
            "    \"language\": \"auto\",\n"
            "    \"tone\": \"professional\",\n"
            "    \"output_mode\": \"\",\n"
            "    \"prompt_template\": \"\",\n"
            "    \"transcript_native\": \"t\",\n"
            "    \"polished_text\": \"T\",\n"
            "    \"status\": \"success\",\n"
            "    \"kind\": \"dictation\"\n"
            "  }\n"
            "]");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(file.parent_path()), stdfs::directory_iterator()), 1);
}

// Each gap is filled on its own: a blank id gets a generated one, time 0 gets the clock's time and
// an empty status becomes "success". Values that are present stay, even beside a field that was
// filled.
TEST_F(HistoryStore, AppendFillsIdTimeAndStatusAndDropsPipelineFields) {
  HistoryEntry blank = entry("", 0);
  blank.status = "";
  blank.kind = "selection";
  blank.stt_provider = "elevenlabs";
  blank.request_ids = "r1";
  // White space alone counts as no id, but the time 7 is kept. The generated id still carries the
  // clock's time, not the 7.
  HistoryEntry spaces = entry(" \t ", 7);
  spaces.status = "no_voice";
  HistoryEntry kept = entry("  keep me  ", 9);
  append_history_entry(state, where, blank, clock);
  append_history_entry(state, where, spaces, clock);
  append_history_entry(state, where, kept, clock);

  std::string text = read(file);
  EXPECT_FALSE(has_legacy_pipeline_keys(text)) << text;
  auto stored = parse_history(text);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  // An append puts its entry in front, so the three come back in the reverse of the order in which
  // they were added.
  const auto& k = (*stored)[0];
  const auto& s = (*stored)[1];
  const auto& b = (*stored)[2];
  EXPECT_EQ(k.id, "  keep me  ");
  EXPECT_EQ(k.timestamp_ms, 9u);
  EXPECT_EQ(s.timestamp_ms, 7u);
  EXPECT_EQ(s.status, "no_voice");
  EXPECT_EQ(b.timestamp_ms, 1'700'000'000'000u);
  EXPECT_EQ(b.status, "success");
  EXPECT_EQ(b.kind, "selection");
  EXPECT_EQ(b.stt_provider, "");
  for (const auto* e : {&s, &b}) EXPECT_EQ(e->id.rfind("h_1700000000000_", 0), 0u) << e->id;
  EXPECT_NE(s.id, b.id);  // same millisecond, different counter
}

// The limit applies after the new entry is put in front: 1 + 200 makes 201, and one entry falls
// off the end.
TEST_F(HistoryStore, AppendKeepsTheNewest200) {
  ASSERT_TRUE(write_history(where, entries_with_ids(0, 200)));
  append_history_entry(state, where, entry("new"), clock);
  auto ids = ids_in(file);
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "new");
  EXPECT_EQ(ids[1], "e0");
  EXPECT_EQ(ids.back(), "e198");  // e199, the oldest, is gone

  // A hand-written file of 250 holds 200 after the next append.
  ASSERT_TRUE(write_history(where, entries_with_ids(0, 250)));
  // The cut goes down to the limit however long the file was: 251 entries lose the last 51, e199
  // to e249.
  append_history_entry(state, where, entry("new"), clock);
  ids = ids_in(file);
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "new");
  EXPECT_EQ(ids.back(), "e198");
}

// Text that was read but does not parse must not cost the user the old bytes or the new entry, so
// the file is renamed and the entry starts a fresh one.
TEST_F(HistoryStore, AppendMovesAnUnreadableFileAsideInsteadOfReplacingIt) {
  const std::string cases[] = {
      fixture("missing_language.json"),   // a required key missing
      "[{\"id\": \"half written",          // truncated
      "\xEF\xBB\xBF[]",                    // byte-order mark
      "[{\"id\":\"a\xFF\"}]",              // not UTF-8
  };
  for (const auto& bad : cases) {
    // The clock stands still, so each case expects the same aside name. A file left from the
    // previous case would push this one to a numbered name.
    stdfs::remove_all(file.parent_path());
    put(bad);
    // A new capture per case keeps the count of one line free of messages from earlier cases.
    test::LogCapture log;
    append_history_entry(state, where, entry("fresh"), clock);
    // The old bytes are kept whole under a clear name beside history.json.
    auto aside = file.parent_path() / "history.unreadable-1700000000000.json";
    EXPECT_EQ(read(aside), bad);
    EXPECT_EQ(ids_in(file), std::vector<std::string>{"fresh"});
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].first);
    EXPECT_EQ(log.lines()[0].second, "[voxkite] history.json could not be read; moved it to " + aside.string() +
                                       " and started a new history");
  }
}

TEST_F(HistoryStore, AMovedAsideFileIsNeverOverwritten) {
  put("not json");
  append_history_entry(state, where, entry("one"), clock);
  // Overwrites the history that the first append started, which is why "one" is not in the final
  // list.
  put("still not json");
  // The aside name for this millisecond is taken, so "-1" is added before the extension.
  append_history_entry(state, where, entry("two"), clock);  // same millisecond
  auto dir = file.parent_path();
  EXPECT_EQ(read(dir / "history.unreadable-1700000000000.json"), "not json");
  EXPECT_EQ(read(dir / "history.unreadable-1700000000000-1.json"), "still not json");
  EXPECT_EQ(ids_in(file), std::vector<std::string>{"two"});
}

// An append reads the file, adds an entry and writes it back. If two threads overlapped in that
// sequence, the later write would drop the other's entry and the count would fall short.
TEST_F(HistoryStore, ConcurrentAppendsLoseNothing) {
  // 8 x 20 makes 160 entries, below the limit of 200. Larger numbers would lose entries to the
  // limit and fail the test without any race.
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) append_history_entry(state, where, entry(fmt::format("t{}_{}", t, i)), clock);
    });
  for (auto& th : threads) th.join();
  auto ids = ids_in(file);
  EXPECT_EQ(ids.size(), std::size_t(kThreads * kEach));
  // The ids differ by thread and round, so a set of equal size shows that none was stored twice.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_F(HistoryStore, PathErrorsAreReportedAsTheirText) {
  // The location comes from a call that can fail. Append returns nothing and logs the reason, list
  // answers with an empty array, clear returns the reason, and delete treats it as a history
  // without the entry.
  HistoryPath broken = [] { return std::expected<stdfs::path, std::string>(std::unexpected("app data dir: gone")); };
  test::LogCapture log;
  append_history_entry(state, broken, entry("x"), clock);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].second, "[zerin] failed to write history: app data dir: gone");
  EXPECT_EQ(*history_list(state, broken), json::ordered_json::array());
  EXPECT_EQ(history_clear(state, broken).error(), "app data dir: gone");
  EXPECT_EQ(history_delete(state, broken, "x").error(), "history entry not found");

  // A parent that cannot be created: a regular file stands where a folder should be.
  put("[]");
  // A folder cannot be made below a regular file, whatever the rights of the user running the
  // tests, so the failure is dependable.
  HistoryPath under_file = fixed_history_path(file / "sub" / "history.json");
  auto r = history_clear(state, under_file);
  ASSERT_FALSE(r);
  // Only the prefix is compared, which leaves the wording of the reason open.
  EXPECT_EQ(r.error().rfind("create app data dir: ", 0), 0u) << r.error();
}

// --- scrub -------------------------------------------------------------------------

TEST_F(HistoryStore, ScrubRewritesLegacyFilesAndLeavesOthersUntouched) {
  // The expected text is the whole normalised file, so a lost entry would show as well as a
  // leftover key.
  put(fixture("legacy.json"));
  scrub_history_pipeline_fields(&state, where);
  EXPECT_EQ(read(file), fixture("legacy_normalized.json"));

  // Current form, however it is laid out: not written.
  const std::string compact =
      R"([{"id":"a","timestamp_ms":1,"profile_name":"p","language":"en","tone":"t","prompt_template":"","transcript_native":"x"}])";
  put(compact);
  // Taken after put, which itself installs a new inode. A rewrite with the same entries would
  // change the inode and also turn the compact text into the indented layout.
  auto before = inode(file);
  scrub_history_pipeline_fields(&state, where);
  EXPECT_EQ(inode(file), before);
  EXPECT_EQ(read(file), compact);

  // Unreadable: never normalised.
  put(fixture("missing_language.json"));
  scrub_history_pipeline_fields(&state, where);
  EXPECT_EQ(read(file), fixture("missing_language.json"));

  // No registered state: nothing happens.
  put(fixture("legacy.json"));
  // The state is passed by pointer here, and null means that no history state exists yet; even a
  // file with old keys then stays as it is.
  scrub_history_pipeline_fields(nullptr, where);
  EXPECT_EQ(read(file), fixture("legacy.json"));

  // Missing file: nothing is created.
  stdfs::remove(file);
  scrub_history_pipeline_fields(&state, where);
  EXPECT_FALSE(stdfs::exists(file));
}

// --- commands ------------------------------------------------------------------------

TEST_F(HistoryStore, ListOfAMissingFileIsEmptyAndWritesNothing) {
  auto r = history_list(state, where);
  ASSERT_TRUE(r);
  // No file is a normal starting point, so the answer is an empty list and not an error.
  EXPECT_EQ(json::dump_compact(*r), "[]");
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_TRUE(stdfs::is_directory(file.parent_path()));  // the per-user directory is created
}

TEST_F(HistoryStore, ListNormalisesALegacyFileOnceAndReturnsTheEntries) {
  put(fixture("legacy.json"));
  auto r = history_list(state, where);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["polished_text"], "Hello there.");
  EXPECT_FALSE((*r)[0].contains("stt_provider"));
  EXPECT_FALSE((*r)[0].contains("request_ids"));
  EXPECT_FALSE((*r)[0].contains("polished_english"));
  // Both sides are dumped compactly, which takes white space out of the comparison but leaves the
  // order of the keys in it.
  EXPECT_EQ(json::dump_compact(*r), json::dump_compact(json::parse_value(fixture("legacy_normalized.json")).value()));
  EXPECT_EQ(read(file), fixture("legacy_normalized.json"));

  // Read after the first list has rewritten the file, so the comparison covers the second list
  // alone.
  auto before = inode(file);
  ASSERT_TRUE(history_list(state, where));
  EXPECT_EQ(inode(file), before);  // nothing legacy left: no second write
}

TEST_F(HistoryStore, ListRewritesAFileWhoseEntriesCarryPipelineValues) {
  HistoryEntry e = entry("a");
  e.stt_model = "scribe_v1";
  // Builds the text entry by entry instead of calling write_history, so that the pipeline value is
  // in the file before the list runs.
  put(json::dump_pretty(json::ordered_json::array({history_entry_json(e)})));
  auto r = history_list(state, where);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[0].contains("stt_model"));
  EXPECT_EQ(read(file).find("stt_model"), std::string::npos);
}

// Listing never moves a damaged file aside, unlike an append, which needs the name free for a new
// history. Looking at the history therefore changes nothing on disk.
TEST_F(HistoryStore, ListOfAnUnreadableFileIsEmptyAndLeavesItAlone) {
  put(fixture("alias_twice.json"));
  auto before = inode(file);
  auto r = history_list(state, where);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::dump_compact(*r), "[]");
  EXPECT_EQ(inode(file), before);
  EXPECT_EQ(read(file), fixture("alias_twice.json"));
}

TEST_F(HistoryStore, ListLogsAFailedNormalisationAndStillAnswers) {
  put(fixture("legacy.json"));
  const auto legacy = read(file);
  // Reading is allowed, writing the normalised file is not (files may not grow past a
  // few bytes; the signal this raises is ignored so the write fails with EFBIG).
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tight = old;
  // Only the soft limit is lowered. The hard limit stays, so an ordinary process may raise the
  // soft one again afterwards.
  tight.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  test::LogCapture log;
  auto r = history_list(state, where);
  // The limit covers the whole process. It is lifted before the result is checked, because an
  // ASSERT that returned earlier would leave later tests unable to write.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].second, "[voxkite] failed to normalize history.json: write " + file.string() + ": File too large");
  // The write failed before the new text could take the file's place, so the old bytes are
  // complete and a later list can try again.
  EXPECT_EQ(read(file), legacy);
}

// The location follows the bound account; an operation looks it up once, so a sign-in
// or sign-out while it runs never writes one account's entries into another's file.
TEST_F(HistoryStore, EachOperationReadsAndWritesOneFile) {
  const stdfs::path other = dir / "users" / "someone" / "history.json";
  struct Case {
    std::string name;
    std::function<void(HistoryState&, const HistoryPath&)> run;
  };
  const std::vector<Case> cases = {
      {"append", [&](HistoryState& st, const HistoryPath& p) { append_history_entry(st, p, entry("new"), clock); }},
      {"list (normalises a legacy file)", [](HistoryState& st, const HistoryPath& p) { (void)history_list(st, p); }},
      {"delete", [](HistoryState& st, const HistoryPath& p) { (void)history_delete(st, p, "h_1_0"); }},
      {"scrub", [](HistoryState& st, const HistoryPath& p) { scrub_history_pipeline_fields(&st, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes both accounts' folders, so a file written by one case cannot be blamed on the next.
    stdfs::remove_all(dir / "users");
    // The old format gives list and scrub a reason to write; with a current file they would leave
    // it alone and the check for a rewrite would fail.
    put(fixture("legacy.json"));
    const auto before = read(file);
    // The account changes after the first lookup.
    int calls = 0;
    // The first call answers with the original account and later ones with the other. An operation
    // that looked the path up again before writing would create the other file.
    HistoryPath switching = [&]() -> std::expected<stdfs::path, std::string> { return calls++ == 0 ? file : other; };
    c.run(state, switching);
    EXPECT_FALSE(stdfs::exists(other)) << "written into the other account's file";
    EXPECT_NE(read(file), before) << "the file that was read was not rewritten";
    // Catches a second lookup even when its result is not used for a write.
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(HistoryStore, DeleteCases) {
  // The third entry repeats the id of the first, so the delete below has two matches with "b"
  // between them.
  auto a = entry("a"), b = entry("b"), c = entry("a");
  ASSERT_TRUE(write_history(where, {a, b, c}));
  auto before = inode(file);

  EXPECT_EQ(history_delete(state, where, " \t\xE3\x80\x80").error(), "missing history id");
  EXPECT_EQ(history_delete(state, where, "").error(), "missing history id");
  EXPECT_EQ(history_delete(state, where, "zz").error(), "history entry not found");
  EXPECT_EQ(history_delete(state, where, "A").error(), "history entry not found");  // exact comparison
  // None of the four refused deletes wrote the file, not even with identical content.
  EXPECT_EQ(inode(file), before);

  // Both entries with the id go; the argument is trimmed first.
  auto r = history_delete(state, where, "  a ");
  ASSERT_TRUE(r);
  // Success carries a JSON null, since there is nothing to report back.
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(ids_in(file), std::vector<std::string>{"b"});

  // The only entry: "[]" is left.
  ASSERT_TRUE(history_delete(state, where, "b"));
  EXPECT_EQ(read(file), "[]");

  // Missing file: not found, nothing created.
  stdfs::remove(file);
  EXPECT_EQ(history_delete(state, where, "b").error(), "history entry not found");
  EXPECT_FALSE(stdfs::exists(file));
}

// A file that does not parse counts as having no entries, so the delete ends as not found before
// anything is written.
TEST_F(HistoryStore, DeleteLeavesAnUnreadableFileAlone) {
  put(fixture("missing_language.json"));
  EXPECT_EQ(history_delete(state, where, "a").error(), "history entry not found");
  EXPECT_EQ(read(file), fixture("missing_language.json"));
}

TEST_F(HistoryStore, ClearWritesAnEmptyArray) {
  // Clear does not need an earlier history: it creates the folders and the file, so the result on
  // disk is the same as for a full one.
  auto r = history_clear(state, where);  // missing file and directory
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(read(file), "[]");
  ASSERT_TRUE(write_history(where, entries_with_ids(0, 3)));
  ASSERT_TRUE(history_clear(state, where));
  EXPECT_EQ(read(file), "[]");
}

TEST_F(HistoryStore, RecordNoVoiceForTheActiveMode) {
  ASSERT_TRUE(write_history(where, entries_with_ids(0, 2)));
  // Moves the clock away from the default time of the stored entries, so 1700000000005 can only
  // come from the new record.
  clock.advance(std::chrono::milliseconds(5));
  // The strings follow the member order: name, language, tone, output_mode, prompt_template.
  Mode email{"Email", "en", "Professional", "email", "Write an email."};
  record_no_voice(state, where, email, clock);
  auto stored = parse_history(read(file));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  const auto& e = (*stored)[0];
  EXPECT_EQ(e.id.rfind("h_1700000000005_", 0), 0u) << e.id;
  EXPECT_EQ(e.timestamp_ms, 1'700'000'000'005u);
  EXPECT_EQ(e.profile_name, "Email");
  EXPECT_EQ(e.language, "en");
  EXPECT_EQ(e.tone, "Professional");
  EXPECT_EQ(e.output_mode, "email");
  EXPECT_EQ(e.prompt_template, "Write an email.");
  EXPECT_EQ(e.transcript_native, "");
  EXPECT_EQ(e.polished_text, "");
  EXPECT_EQ(e.status, "no_voice");
  EXPECT_EQ(e.kind, "dictation");

  // Gets neither a path nor a state, so it only builds the record; storing it is a separate
  // append.
  HistoryEntry fresh = history_entry_for_profile(email, "success", clock);
  EXPECT_EQ(fresh.timestamp_ms, 0u);  // the append fills the time
  EXPECT_EQ(fresh.status, "success");
}
