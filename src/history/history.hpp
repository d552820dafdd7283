// Dictation history: history.json in the per-user directory, newest first, at most
// 200 entries after an append, and the list, delete and clear commands of the
// history page.
//
// Every read-modify-write of the file holds the one HistoryState mutex from before
// the read until after the write. The file's location is asked for once at the start
// of each operation (it follows the account bound at that moment) and used for both
// the read and the write, so a sign-in or sign-out meanwhile never writes one
// account's entries into another's file. Operations take a HistoryPath that
// resolves it. They may block on the disk (an append syncs the file): the commands
// run off the main thread.
//
// Older versions stored five pipeline fields per entry (stt_provider, stt_model,
// llm_provider, llm_model, request_ids). They are still read but never kept: every
// write empties them and empty ones are not written.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace voxkite::history {

struct HistoryEntry {
  std::string id;
  std::uint64_t timestamp_ms = 0;  // milliseconds since the Unix epoch
  std::string profile_name;
  std::string stt_provider;  // pipeline field
  std::string stt_model;     // pipeline field
  std::string llm_provider;  // pipeline field
  std::string llm_model;     // pipeline field
  std::string language;
  std::string tone;
  std::string output_mode;
  std::string prompt_template;
  std::string transcript_native;
  std::string polished_text;  // also read under the older key "polished_english"
  std::string request_ids;    // pipeline field
  std::string status = "success";  // "success" or "no_voice"
  std::string kind = "dictation";  // "dictation" or "selection"
  bool operator==(const HistoryEntry&) const = default;
};

// The lock of history.json; guards no data.
struct HistoryState {
  // The name a lookup of this state reports when it is missing.
  static constexpr std::string_view kStateName = "voxkite_lib::history::HistoryState";
  std::mutex mutex;
};

// Where history.json is: the per-user path, or the error text of looking it up.
using HistoryPath = std::function<std::expected<std::filesystem::path, std::string>()>;
// A HistoryPath that always answers `path`.
HistoryPath fixed_history_path(std::filesystem::path path);

// --- the file format ---------------------------------------------------------

// Reads the text of history.json: a JSON array of entries. Known keys given twice
// (polished_english and polished_text count as one), a missing required key or a
// value of the wrong type make the whole text unreadable.
std::expected<std::vector<HistoryEntry>, std::string> parse_history(std::string_view text);
// The entry as a JSON object in the record's key order; blank pipeline fields left out.
json::ordered_json history_entry_json(const HistoryEntry& entry);
// The file's bytes: two-space pretty layout, no newline at the end, "[]" when empty.
// Writes what it is given (write_history empties the pipeline fields first).
std::string render_history(const std::vector<HistoryEntry>& entries);
// The page's compact form of a list (history_list's result as text).
std::string serialize_history_list(const std::vector<HistoryEntry>& entries);
// True when the raw text holds a pipeline key or "polished_english" written as a JSON key.
bool has_legacy_pipeline_keys(std::string_view text);

// --- ids and time ------------------------------------------------------------

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_millis(const Clock& clock);
// "h_<millis>_<n>" with n from one process-wide counter that starts at 0; every
// history id the program generates comes from here.
std::string generate_history_id(const Clock& clock);

// --- the store (callers of load/write hold the HistoryState lock) -------------

// The resolved path after creating its parent directory ("create app data dir: {}").
std::expected<std::filesystem::path, std::string> history_file_path(const HistoryPath& path);

struct LoadedHistory {
  std::vector<HistoryEntry> entries;  // file order
  bool legacy = false;                // the text still holds a legacy key
};
// Never fails: a missing, unreadable or unparsable file gives an empty list.
LoadedHistory load_history(const HistoryPath& path);
// Replaces the whole file (atomically) with the entries, pipeline fields emptied.
std::expected<void, std::string> write_history(const HistoryPath& path, const std::vector<HistoryEntry>& entries);

// Fills a blank id, a zero time and a blank status, empties the pipeline fields,
// inserts the entry first and keeps at most 200. Failures are logged, not returned.
// A history.json that exists but cannot be read or parsed is never overwritten: it is
// renamed to "history.unreadable-<millis>.json" beside it first, and the history
// starts anew; when it cannot be moved the new entry is dropped instead.
void append_history_entry(HistoryState& state, const HistoryPath& path, HistoryEntry entry,
                          const Clock& clock = SystemClock::instance());

// Rewrites the file when it still holds legacy keys or non-empty pipeline fields.
// Does nothing when the state is not registered (null).
void scrub_history_pipeline_fields(HistoryState* state, const HistoryPath& path);

// --- records of the dictation road --------------------------------------------

// The fields of a mode (profile) that an entry records.
template <typename P>
concept ModeFields = requires(const P& p) {
  { p.name } -> std::convertible_to<std::string>;
  { p.language } -> std::convertible_to<std::string>;
  { p.tone } -> std::convertible_to<std::string>;
  { p.output_mode } -> std::convertible_to<std::string>;
  { p.prompt_template } -> std::convertible_to<std::string>;
};

// A new entry for the mode: generated id, time 0 (the append fills it), empty texts,
// the given status, kind "dictation".
template <ModeFields P>
HistoryEntry history_entry_for_profile(const P& mode, std::string status, const Clock& clock = SystemClock::instance()) {
  HistoryEntry e;
  e.id = generate_history_id(clock);
  e.timestamp_ms = 0;
  e.profile_name = mode.name;
  e.language = mode.language;
  e.tone = mode.tone;
  e.output_mode = mode.output_mode;
  e.prompt_template = mode.prompt_template;
  e.status = std::move(status);
  e.kind = "dictation";
  return e;
}

// Records a recording discarded for lack of speech, for the active mode. The caller
// copies the active mode under the settings lock and releases it before calling.
template <ModeFields P>
void record_no_voice(HistoryState& state, const HistoryPath& path, const P& active_mode,
                     const Clock& clock = SystemClock::instance()) {
  append_history_entry(state, path, history_entry_for_profile(active_mode, "no_voice", clock), clock);
}

// --- commands of the history page ----------------------------------------------

// The entries newest first (a JSON array); never an error. Rewrites a file that
// still holds legacy keys ("[voxkite] failed to normalize history.json: {}" when that fails).
std::expected<json::ordered_json, std::string> history_list(HistoryState& state, const HistoryPath& path);
// Removes every entry with the trimmed id: null, or "missing history id",
// "history entry not found" or the write error.
std::expected<json::ordered_json, std::string> history_delete(HistoryState& state, const HistoryPath& path,
                                                              std::string_view id);
// Writes "[]" without reading the file: null, or the write error.
std::expected<json::ordered_json, std::string> history_clear(HistoryState& state, const HistoryPath& path);

}  // namespace voxkite::history
