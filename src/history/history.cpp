/*
 * Reads, changes and rewrites a JSON list of dictation entries as a whole file. One table of
 * fields drives the reading, the writing and the emptying of pipeline fields, so those three
 * cannot drift apart. Each operation that reads and then writes takes the lock, resolves the path
 * once, freezes it with fixed_history_path, loads, changes the list in memory and hands it to
 * write_history. Appending looks at why a load gave nothing, because it would write in any case;
 * the other operations use the simpler load_history and write only when they found something to
 * change.
 */
#include "src/history/history.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <variant>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace voxkite::history {
namespace {

// Applied only when appending; a longer file is still read and listed in full.
constexpr std::size_t kMaxEntries = 200;

// The entry's fields, in the order history.json lists them: each is named here once
// for reading, writing and the scrub of the pipeline fields.
enum class Presence : std::uint8_t {
  Required,  // an entry without it is refused
  Optional,  // missing: the default
  Pipeline,  // read, but emptied on every write and written only when not blank
};
// One row of the table. The alternative held by the member pointer decides whether the value is
// read and written as a string or as an unsigned number.
struct EntryField {
  std::string_view key;
  std::variant<std::string HistoryEntry::*, std::uint64_t HistoryEntry::*> member;
  Presence presence = Presence::Optional;
  std::string_view older_key = {};  // the same field under the name older versions wrote
};

// The order of the rows is the key order of the written JSON. A new member of HistoryEntry is
// neither read nor saved until it has a row here. Pipeline rows must point to string members,
// since for_each_pipeline_text takes the string alternative without asking.
const EntryField kEntryFields[] = {
    {"id", &HistoryEntry::id, Presence::Required},
    {"timestamp_ms", &HistoryEntry::timestamp_ms, Presence::Required},
    {"profile_name", &HistoryEntry::profile_name, Presence::Required},
    {"stt_provider", &HistoryEntry::stt_provider, Presence::Pipeline},
    {"stt_model", &HistoryEntry::stt_model, Presence::Pipeline},
    {"llm_provider", &HistoryEntry::llm_provider, Presence::Pipeline},
    {"llm_model", &HistoryEntry::llm_model, Presence::Pipeline},
    {"language", &HistoryEntry::language, Presence::Required},
    {"tone", &HistoryEntry::tone, Presence::Required},
    {"output_mode", &HistoryEntry::output_mode},
    {"prompt_template", &HistoryEntry::prompt_template, Presence::Required},
    {"transcript_native", &HistoryEntry::transcript_native, Presence::Required},
    {"polished_text", &HistoryEntry::polished_text, Presence::Optional, "polished_english"},
    {"request_ids", &HistoryEntry::request_ids, Presence::Pipeline},
    {"status", &HistoryEntry::status},
    {"kind", &HistoryEntry::kind},
};

// Every key the reader knows, older names included.
const std::vector<std::string_view>& known_keys() {
  // Built once on first use. The views point to string literals in the table, so they stay valid.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& f : kEntryFields) {
      out.push_back(f.key);
      if (!f.older_key.empty()) out.push_back(f.older_key);
    }
    return out;
  }();
  return keys;
}

// `Entry`: HistoryEntry or const HistoryEntry.
template <typename Entry, typename Fn>
void for_each_pipeline_text(Entry& e, Fn&& fn) {
  for (const auto& f : kEntryFields)
    if (f.presence == Presence::Pipeline) fn(e.*std::get<std::string HistoryEntry::*>(f.member));
}

void empty_pipeline_fields(HistoryEntry& e) {
  for_each_pipeline_text(e, [](std::string& v) { v.clear(); });
}

// Whitespace counts as a value here, although the writer leaves blank pipeline fields out.
bool has_pipeline_values(const HistoryEntry& e) {
  bool any = false;
  for_each_pipeline_text(e, [&](const std::string& v) { any = any || !v.empty(); });
  return any;
}

// Works in two passes: the callback stores each value and notes its table row, then the rows are
// checked for required ones that never came. Members without a key in the JSON keep their defaults
// from HistoryEntry.
std::expected<HistoryEntry, json::Error> read_entry(const json::Node& node) {
  HistoryEntry e;
  std::vector<const EntryField*> present;
  auto r = json::read_object(
      node, "struct HistoryEntry", known_keys(),
      [&](std::string_view key, const json::Node& value) -> std::expected<void, json::Error> {
        // The search relies on read_object passing on only keys from known_keys(), so a row is
        // found each time. Both "polished_text" and "polished_english" lead to the same row, which
        // is how the duplicate test below catches the pair.
        const EntryField* field = nullptr;
        for (const auto& f : kEntryFields)
          if (f.key == key || (!f.older_key.empty() && f.older_key == key)) field = &f;
        // One field under two names: both in one entry is the same field twice.
        if (std::find(present.begin(), present.end(), field) != present.end())
          return std::unexpected(json::Error{json::at(fmt::format("duplicate field `{}`", field->key), value.pos)});
        present.push_back(field);
        if (auto* text = std::get_if<std::string HistoryEntry::*>(&field->member)) {
          auto s = json::read_string(value);
          if (!s) return std::unexpected(s.error());
          // The variable points to a pointer to member: the inner star fetches the member pointer,
          // the outer one applies it to the entry.
          e.**text = std::move(*s);
        } else {
          auto v = json::read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
          if (!v) return std::unexpected(v.error());
          e.*std::get<std::uint64_t HistoryEntry::*>(field->member) = *v;
        }
        return {};
      });
  if (!r) return std::unexpected(r.error());
  // Rows are compared by address. An entry without "tone" is refused, while one without "kind"
  // stays "dictation". The error carries the position of the whole object, since an absent key has
  // none.
  for (const auto& f : kEntryFields)
    if (f.presence == Presence::Required && std::find(present.begin(), present.end(), &f) == present.end())
      return std::unexpected(json::Error{json::at(json::missing_field(f.key).message, node.pos)});
  return e;
}

// Unreadable: the text does not parse. ReadFailed: the system could not give the
// text (descriptor limit, permission); the file may be perfectly good.
enum class FileState { NoPath, Missing, Read, Unreadable, ReadFailed };

// The history stays empty unless the state is Read, and read_error is filled only for ReadFailed.
struct Loaded {
  LoadedHistory history;
  FileState state = FileState::NoPath;
  std::filesystem::path path;
  std::string read_error;
};

Loaded load_file(const HistoryPath& where) {
  Loaded out;
  auto path = history_file_path(where);
  if (!path) return out;
  out.path = *path;
  std::error_code ec;
  auto status = std::filesystem::status(*path, ec);
  // Tested before the error code, because status() may set that for a missing file too. In the
  // other order a first start would look like a failed read, and append would never create the
  // file.
  if (status.type() == std::filesystem::file_type::not_found) {
    out.state = FileState::Missing;
    return out;
  }
  if (ec) {
    out.state = FileState::ReadFailed;
    out.read_error = fmt::format("read {}: {}", path->string(), ec.message());
    return out;
  }
  auto text = fs::read_file(*path);
  if (!text) {
    out.state = FileState::ReadFailed;
    out.read_error = "read " + text.error();
    return out;
  }
  // Set before parsing, so that a parse failure returns with this state already in place.
  out.state = FileState::Unreadable;
  auto entries = parse_history(*text);
  if (!entries) return out;
  out.state = FileState::Read;
  out.history.entries = std::move(*entries);
  // Has to look at the raw text: the parsed entries no longer show which key names were used or
  // whether a blank field was present.
  out.history.legacy = has_legacy_pipeline_keys(*text);
  return out;
}

// Renames an unreadable history file to "<stem>.unreadable-<millis><ext>" beside it,
// never over an existing file. Returns the new path.
std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& path, const Clock& clock) {
  auto stem = path.stem().string();
  auto ext = path.extension().string();
  // Taken once, so all tries share the same time and differ only in the number.
  auto ms = unix_millis(clock);
  for (int n = 0; n < 1000; ++n) {
    // For history.json at 1700 ms the first name is "history.unreadable-1700.json", then
    // "history.unreadable-1700-1.json", and so on up to 999.
    auto name = n == 0 ? fmt::format("{}.unreadable-{}{}", stem, ms, ext)
                       : fmt::format("{}.unreadable-{}-{}{}", stem, ms, n, ext);
    auto target = path.parent_path() / name;
    std::error_code ec;
    // symlink_status does not follow links, so a link that leads nowhere also counts as taken. The
    // check is needed because rename can replace an existing file. Any answer other than
    // not_found, a failed query included, moves on to the next number.
    if (std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found) continue;
    std::filesystem::rename(path, target, ec);
    if (ec) return std::unexpected(fmt::format("move {} aside: {}", path.string(), ec.message()));
    return target;
  }
  return std::unexpected(fmt::format("move {} aside: no free name", path.string()));
}

}  // namespace

HistoryPath fixed_history_path(std::filesystem::path path) {
  return [path = std::move(path)]() -> std::expected<std::filesystem::path, std::string> { return path; };
}

std::expected<std::vector<HistoryEntry>, std::string> parse_history(std::string_view text) {
  auto root = json::parse(text);
  // One bad entry fails the whole text; a partial list is never returned, because writing it back
  // would lose the rest.
  if (!root) return std::unexpected(root.error().message);
  if (!root->is_array()) return std::unexpected(json::at(json::invalid_type(*root, "a sequence"), root->pos));
  std::vector<HistoryEntry> entries;
  entries.reserve(root->items.size());
  for (const auto& item : root->items) {
    auto e = read_entry(item);
    if (!e) return std::unexpected(e.error().message);
    entries.push_back(std::move(*e));
  }
  return entries;
}

json::ordered_json history_entry_json(const HistoryEntry& e) {
  json::ordered_json o = json::ordered_json::object();
  for (const auto& f : kEntryFields) {
    if (auto* text = std::get_if<std::string HistoryEntry::*>(&f.member)) {
      const std::string& value = e.**text;
      // Only pipeline fields may be left out. An empty "tone" is still written as "", because
      // read_entry refuses an entry that lacks the key.
      if (f.presence != Presence::Pipeline || !text::is_blank(value)) o[std::string(f.key)] = value;
    } else {
      o[std::string(f.key)] = e.*std::get<std::uint64_t HistoryEntry::*>(f.member);
    }
  }
  return o;
}

namespace {
json::ordered_json list_json(const std::vector<HistoryEntry>& entries) {
  json::ordered_json a = json::ordered_json::array();
  for (const auto& e : entries) a.push_back(history_entry_json(e));
  return a;
}
}  // namespace

std::string render_history(const std::vector<HistoryEntry>& entries) { return json::dump_pretty(list_json(entries)); }

std::string serialize_history_list(const std::vector<HistoryEntry>& entries) {
  return json::dump_compact(list_json(entries));
}

bool has_legacy_pipeline_keys(std::string_view text) {
  // Searches the plain text with the quotes included. A quoted name inside a dictated sentence
  // does not match, because JSON puts a backslash before its closing quote.
  auto quoted_in_text = [&](std::string_view key) { return text.find(fmt::format("\"{}\"", key)) != std::string_view::npos; };
  for (const auto& f : kEntryFields)
    if ((f.presence == Presence::Pipeline && quoted_in_text(f.key)) || (!f.older_key.empty() && quoted_in_text(f.older_key)))
      return true;
  return false;
}

std::uint64_t unix_millis(const Clock& clock) {
  auto since = clock.now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string generate_history_id(const Clock& clock) {
  static std::atomic<std::uint64_t> counter{0};
  auto ms = unix_millis(clock);
  // Two ids made in the same millisecond differ in the counter, such as h_1700_0 and h_1700_1. The
  // counter restarts with the program, so the time part tells separate runs apart.
  return fmt::format("h_{}_{}", ms, counter.fetch_add(1));
}

std::expected<std::filesystem::path, std::string> history_file_path(const HistoryPath& where) {
  auto path = where();
  if (!path) return path;
  auto parent = path->parent_path();
  // A bare file name has no parent, so there is no folder to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_folders(parent, ec);
    if (ec) return std::unexpected(fmt::format("create app data dir: {}", ec.message()));
  }
  return path;
}

// Drops the reason for an empty result. Callers must therefore not write just because the list is
// empty: those in this file write only after finding a legacy key, a pipeline value or a matching
// id, which leaves a file that failed to load as it is.
LoadedHistory load_history(const HistoryPath& path) { return load_file(path).history; }

std::expected<void, std::string> write_history(const HistoryPath& where, const std::vector<HistoryEntry>& entries) {
  auto path = history_file_path(where);
  if (!path) return std::unexpected(path.error());
  // Works on copies, so the caller's entries keep their pipeline fields.
  std::vector<HistoryEntry> copies = entries;
  for (auto& e : copies) empty_pipeline_fields(e);
  return fs::write_file_atomic(*path, render_history(copies));
}

void append_history_entry(HistoryState& state, const HistoryPath& path, HistoryEntry entry, const Clock& clock) {
  // These defaults touch only the entry passed by value, so they are filled in before the lock is
  // taken.
  if (text::is_blank(entry.id)) entry.id = generate_history_id(clock);
  if (entry.timestamp_ms == 0) entry.timestamp_ms = unix_millis(clock);
  if (text::is_blank(entry.status)) entry.status = "success";
  empty_pipeline_fields(entry);

  std::lock_guard lock(state.mutex);
  // One location for the read and the write: the bound account may change meanwhile.
  auto where = history_file_path(path);
  if (!where) {
    log::err("[zerin] failed to write history: {}", where.error());
    return;
  }
  const HistoryPath file = fixed_history_path(*where);
  auto loaded = load_file(file);
  if (loaded.state == FileState::ReadFailed) {
    // The entries are still there, only out of reach now: this append fails, the
    // file stays as it is.
    log::err("[zerin] failed to write history: {}", loaded.read_error);
    return;
  }
  if (loaded.state == FileState::Unreadable) {
    // Writing now would replace whatever the user had stored with one entry.
    auto moved = move_aside(loaded.path, clock);
    if (!moved) {
      log::err("[zerin] failed to write history: {}", moved.error());
      return;
    }
    log::err("[voxkite] history.json could not be read; moved it to {} and started a new history", moved->string());
  }
  // Reached with an empty list when the file is missing or was just moved aside; the write below
  // then creates it.
  auto& entries = loaded.history.entries;
  entries.insert(entries.begin(), std::move(entry));
  // With 200 entries stored, the insertion makes 201 and this drops the last one, which is the
  // oldest as new entries go in front.
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
  if (auto r = write_history(file, entries); !r) log::err("[zerin] failed to write history: {}", r.error());
}

void scrub_history_pipeline_fields(HistoryState* state, const HistoryPath& path) {
  if (state == nullptr) return;
  std::lock_guard lock(state->mutex);
  auto where = history_file_path(path);
  if (!where) return;
  const HistoryPath file = fixed_history_path(*where);
  auto loaded = load_history(file);
  // The first test also catches a key whose value is empty, such as "stt_model": "", which the
  // second cannot see. A file with neither is not rewritten.
  bool dirty = loaded.legacy || std::any_of(loaded.entries.begin(), loaded.entries.end(), has_pipeline_values);
  if (!dirty) return;
  if (auto r = write_history(file, loaded.entries); !r)
    log::err("[voxkite] failed to scrub pipeline fields from history.json: {}", r.error());
}

std::expected<json::ordered_json, std::string> history_list(HistoryState& state, const HistoryPath& path) {
  std::lock_guard lock(state.mutex);
  auto where = history_file_path(path);
  // Without a location the page gets an empty list rather than an error.
  if (!where) return json::ordered_json::array();
  const HistoryPath file = fixed_history_path(*where);
  auto loaded = load_history(file);
  // Done for every listing, so the page never receives pipeline values, even if the rewrite below
  // fails; that failure is only logged.
  for (auto& e : loaded.entries) empty_pipeline_fields(e);
  if (loaded.legacy) {
    if (auto r = write_history(file, loaded.entries); !r)
      log::err("[voxkite] failed to normalize history.json: {}", r.error());
  }
  return list_json(loaded.entries);
}

std::expected<json::ordered_json, std::string> history_delete(HistoryState& state, const HistoryPath& path,
                                                              std::string_view id) {
  std::string_view wanted = text::trim(id);
  // Refused before the lock is taken. An empty id would otherwise remove stored entries whose id
  // is empty, which the reader accepts.
  if (wanted.empty()) return std::unexpected(std::string("missing history id"));
  std::lock_guard lock(state.mutex);
  auto where = history_file_path(path);
  if (!where) return std::unexpected(std::string("history entry not found"));
  const HistoryPath file = fixed_history_path(*where);
  auto loaded = load_history(file);
  auto& entries = loaded.entries;
  auto before = entries.size();
  std::erase_if(entries, [&](const HistoryEntry& e) { return e.id == wanted; });
  // An unchanged size means no entry had this id, and the file is left unwritten. If two of three
  // entries share the id, both go and one remains.
  if (entries.size() == before) return std::unexpected(std::string("history entry not found"));
  if (auto r = write_history(file, entries); !r) return std::unexpected(r.error());
  return json::ordered_json(nullptr);
}

std::expected<json::ordered_json, std::string> history_clear(HistoryState& state, const HistoryPath& path) {
  std::lock_guard lock(state.mutex);
  // The path needs no freezing because it is resolved only once, inside write_history. As nothing
  // is read first, a file that does not parse is cleared as well.
  if (auto r = write_history(path, {}); !r) return std::unexpected(r.error());
  return json::ordered_json(nullptr);
}

}  // namespace voxkite::history
