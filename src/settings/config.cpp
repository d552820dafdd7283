/*
 * Loads, migrates and saves the user's settings and modes in config.json, and carries out the
 * commands that view or change them. Parsed JSON becomes Node trees, which one pair of field
 * tables turns into records; the same tables drive writing, scrubbing and the views. Loading tries
 * candidate files in order, repairs and migrates the first that parses, and writes it back if
 * needed. A command changes the shared ConfigState inside with_config, then save_config merges a
 * snapshot into the file on disk, and only after that is a push scheduled and a view built.
 * Profiles must be ensured before they are migrated, and scrubbing must follow the merge.
 */
#include "src/settings/config.hpp"

#include "build_config.hpp"
#include "base/clock.hpp"
#include "base/fs.hpp"
#include "src/settings/hotkeys.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <array>
#include <chrono>
#include <fmt/format.h>
#include <variant>
#include <map>
#include <unistd.h>

namespace voxkite {
namespace stdfs = std::filesystem;
using json::Kind;
using json::Node;
using json::ordered_json;

// Fixed at compile time: any non-zero build value turns it on.
const bool ConfigSources::kDevConfigCandidatesDefault = VOXKITE_DEV_CONFIG != 0;

namespace {

// ---------------------------------------------------------------------------
// Record reading. Files are read from the parsed text (errors name line and
// column); command arguments arrive as values without positions.

struct ReadMode {
  // True for nodes that came from parsed text. Nodes built by to_node never have `pos` set, so a
  // position in their messages would be meaningless.
  bool positions;
};

// Every reader reports through here, so one flag decides whether a message carries a position.
std::string fail_at(ReadMode mode, std::string message, const Node& node) {
  return mode.positions ? json::at(std::move(message), node.pos) : message;
}

// There is no coercion: a number or null where text is expected is an error, and it fails the
// whole record rather than just the field.
std::expected<std::string, std::string> read_text(ReadMode mode, const Node& n) {
  if (!n.is_string()) return std::unexpected(fail_at(mode, json::invalid_type(n, "a string"), n));
  return n.text;
}

// Only a real JSON boolean passes; 0, 1 and the string "true" are type errors.
std::expected<bool, std::string> read_boolean(ReadMode mode, const Node& n) {
  if (n.kind != Kind::Bool) return std::unexpected(fail_at(mode, json::invalid_type(n, "a boolean"), n));
  return n.boolean;
}

// Tells two failures apart: an integer outside the range is an invalid value, while anything that
// is not an integer node, such as 3.5 or "3", is an invalid type.
std::expected<std::uint32_t, std::string> read_u32(ReadMode mode, const Node& n) {
  if (n.kind == Kind::Integer) {
    auto v = n.as_uint64();
    // 4294967295 is the largest value accepted. The sign is checked on the text too, so `-0` is
    // refused even if it converts to zero.
    if (v && *v <= 0xFFFFFFFFull && n.text[0] != '-') return static_cast<std::uint32_t>(*v);
    return std::unexpected(fail_at(mode, fmt::format("invalid value: integer `{}`, expected u32", n.text), n));
  }
  return std::unexpected(fail_at(mode, json::invalid_type(n, "u32"), n));
}

// The dereference at the end relies on the is_number() test before it: a node that passes must
// yield a value from as_double().
std::expected<double, std::string> read_f64(ReadMode mode, const Node& n) {
  if (!n.is_number()) return std::unexpected(fail_at(mode, json::invalid_type(n, "f64"), n));
  return *n.as_double();
}

// The records' fields: each named once, for reading, writing and the views.
// `role` marks what the page never sees: the provider keys of the settings (kept
// elsewhere) and the provider and model fields of a mode (not user settings).
enum class Role : std::uint8_t { Plain, ProviderKey, Model };

// The field types a record may use. A new type also needs its own branch in read_field, because
// the last branch there takes everything left over as a profile list.
template <typename R>
using Member = std::variant<std::string R::*, bool R::*, double R::*, std::uint32_t R::*, std::vector<Profile> R::*>;

// One table row, tying a JSON key to the member that holds it. Changing a row affects reading,
// writing, scrubbing and the views together.
template <typename R>
struct Field {
  // Matched byte for byte, so renaming a key makes the value in existing files an unknown key,
  // which reading drops.
  std::string_view key;
  Member<R> member;
  Role role = Role::Plain;
  int settings_view = 0;  // position in the settings window's view; 0: not shown there
};

// In the order of the file and of the array form.
const Field<Profile> kProfileFields[] = {
    {"id", &Profile::id},
    {"name", &Profile::name},
    {"kind", &Profile::kind},
    {"catalog_slug", &Profile::catalog_slug},
    {"stt_provider", &Profile::stt_provider, Role::Model},
    {"stt_model", &Profile::stt_model, Role::Model},
    {"language", &Profile::language},
    {"output_mode", &Profile::output_mode},
    {"llm_provider", &Profile::llm_provider, Role::Model},
    {"llm_model", &Profile::llm_model, Role::Model},
    {"temperature", &Profile::temperature, Role::Model},
    {"max_tokens", &Profile::max_tokens, Role::Model},
    {"prompt_template", &Profile::prompt_template},
    {"tone", &Profile::tone},
};

// Row order is the order serialize() writes, while the last number orders the settings window
// separately: language is 1 and tone 2 although hotkey comes first here. Rows marked ProviderKey
// must be std::string members, because clear_api_keys_if_set fetches them as such.
const Field<ZerinConfig> kConfigFields[] = {
    {"hotkey", &ZerinConfig::hotkey, Role::Plain, 3},
    {"recording_mode", &ZerinConfig::recording_mode, Role::Plain, 4},
    {"push_to_talk_hotkey", &ZerinConfig::push_to_talk_hotkey, Role::Plain, 5},
    {"cancel_hotkey", &ZerinConfig::cancel_hotkey, Role::Plain, 6},
    {"polish_hotkey", &ZerinConfig::polish_hotkey, Role::Plain, 7},
    {"anthropic_api_key", &ZerinConfig::anthropic_api_key, Role::ProviderKey},
    {"openai_api_key", &ZerinConfig::openai_api_key, Role::ProviderKey},
    {"elevenlabs_api_key", &ZerinConfig::elevenlabs_api_key, Role::ProviderKey},
    {"groq_api_key", &ZerinConfig::groq_api_key, Role::ProviderKey},
    {"soniox_api_key", &ZerinConfig::soniox_api_key, Role::ProviderKey},
    {"language", &ZerinConfig::language, Role::Plain, 1},
    {"tone", &ZerinConfig::tone, Role::Plain, 2},
    {"copy_instead_of_paste", &ZerinConfig::copy_instead_of_paste, Role::Plain, 8},
    {"noise_removal", &ZerinConfig::noise_removal, Role::Plain, 9},
    {"dictation_sounds", &ZerinConfig::dictation_sounds, Role::Plain, 10},
    {"input_device", &ZerinConfig::input_device, Role::Plain, 11},
    {"profiles", &ZerinConfig::profiles},
    {"active_profile_id", &ZerinConfig::active_profile_id},
    {"provider_defaults_version", &ZerinConfig::provider_defaults_version},
};

// Declared early because reading is recursive: read_field reads a profile list, which reads
// profiles, whose members go through read_field again.
std::expected<std::vector<Profile>, std::string> read_profile_list(ReadMode mode, const Node& node);

// Reads one value into the member the row points at. The variant's active alternative gives the
// member's type at compile time, and that type picks the reader.
template <typename R>
std::expected<void, std::string> read_field(ReadMode mode, R& record, const Field<R>& field, const Node& v) {
  return std::visit(
      [&](auto member) -> std::expected<void, std::string> {
        auto& out = record.*member;
        using T = std::remove_reference_t<decltype(out)>;
        // Assigns only on success, so a value that fails to read leaves the member as it was.
        auto store = [&](auto r) -> std::expected<void, std::string> {
          if (!r) return std::unexpected(r.error());
          out = std::move(*r);
          return {};
        };
        // The branches must be `if constexpr`: all of them would otherwise be compiled for each
        // type, and storing text into a bool does not compile.
        if constexpr (std::is_same_v<T, std::string>) return store(read_text(mode, v));
        else if constexpr (std::is_same_v<T, bool>) return store(read_boolean(mode, v));
        else if constexpr (std::is_same_v<T, double>) return store(read_f64(mode, v));
        else if constexpr (std::is_same_v<T, std::uint32_t>) return store(read_u32(mode, v));
        else return store(read_profile_list(mode, v));
      },
      field.member);
}

// Writes every row, including empty and default values, in table order, since ordered_json keeps
// insertion order. Nothing is held back here; provider keys and model fields are removed later by
// scrub_config_value.
template <typename R, std::size_t N>
ordered_json write_fields(const R& record, const Field<R> (&fields)[N]) {
  ordered_json o = ordered_json::object();
  for (const auto& f : fields)
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          // Each profile goes through its own serialize(), so kProfileFields decides which keys it
          // gets.
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::vector<Profile>>) {
            ordered_json list = ordered_json::array();
            for (const auto& p : value) list.push_back(p.serialize());
            o[std::string(f.key)] = std::move(list);
          } else {
            o[std::string(f.key)] = value;
          }
        },
        f.member);
  return o;
}

// Walks an object's members: unknown keys are dropped, a known key twice fails.
template <typename R, std::size_t N>
std::expected<void, std::string> read_members(ReadMode mode, const Node& object, R& record,
                                              const Field<R> (&fields)[N]) {
  // One flag per table row. A row never seen is not an error: its member keeps the value the
  // record came in with, which is how defaults survive a file that lacks the key.
  std::array<bool, N> seen{};
  for (const auto& [key, value] : object.members) {
    auto it = std::find_if(std::begin(fields), std::end(fields), [&](const Field<R>& f) { return f.key == key; });
    // Skipped before the duplicate check, so an unknown key may appear twice without failing.
    if (it == std::end(fields)) continue;
    std::size_t index = static_cast<std::size_t>(it - std::begin(fields));
    if (seen[index]) return std::unexpected(fail_at(mode, fmt::format("duplicate field `{}`", key), value));
    seen[index] = true;
    // Stops at the first bad value. Members read before it stay changed in `record`, so a caller
    // must discard the record on failure, as both callers here do.
    if (auto r = read_field(mode, record, *it, value); !r) return r;
  }
  return {};
}

// Accepts a profile as an object or as a plain array of values. The array `["p_1", "Mail"]` sets
// id and name and leaves the other twelve fields at their defaults.
std::expected<Profile, std::string> read_profile(ReadMode mode, const Node& node) {
  Profile p;
  if (node.is_object()) {
    auto r = read_members(mode, node, p, kProfileFields);
    if (!r) return std::unexpected(r.error());
    return p;
  }
  if (node.is_array()) {
    // The fields in declared order; trailing ones may be left out.
    if (node.items.size() > std::size(kProfileFields))
      return std::unexpected(fail_at(
          mode, fmt::format("invalid length {}, expected fewer elements in array", node.items.size()), node));
    // The length check above keeps `i` inside the table. Position alone picks the field, so
    // reordering kProfileFields would change the meaning of stored arrays.
    for (std::size_t i = 0; i < node.items.size(); ++i)
      if (auto r = read_field(mode, p, kProfileFields[i], node.items[i]); !r) return std::unexpected(r.error());
    return p;
  }
  return std::unexpected(fail_at(mode, json::invalid_type(node, "struct Profile"), node));
}

// Rebuilds a JSON value as a Node tree so that command arguments pass through the same readers,
// checks and messages as file contents. Positions stay at their default, which is why callers pair
// it with ReadMode{false}.
Node to_node(const ordered_json& v) {
  Node n;
  switch (v.type()) {
    case ordered_json::value_t::null:
      n.kind = Kind::Null;
      break;
    case ordered_json::value_t::boolean:
      n.kind = Kind::Bool;
      n.boolean = v.get<bool>();
      break;
    case ordered_json::value_t::number_integer:
      n.kind = Kind::Integer;
      // Numbers are carried as text because the readers work from the text: -5 becomes "-5", and
      // read_u32 then rejects it by its sign and can quote it in the message.
      n.text = std::to_string(v.get<std::int64_t>());
      break;
    case ordered_json::value_t::number_unsigned:
      n.kind = Kind::Integer;
      n.text = std::to_string(v.get<std::uint64_t>());
      break;
    case ordered_json::value_t::number_float:
      n.kind = Kind::Float;
      n.text = v.dump();
      break;
    case ordered_json::value_t::string:
      n.kind = Kind::String;
      n.text = v.get<std::string>();
      break;
    case ordered_json::value_t::array:
      n.kind = Kind::Array;
      for (const auto& item : v) n.items.push_back(to_node(item));
      break;
    case ordered_json::value_t::object:
      n.kind = Kind::Object;
      // Members are copied in their existing order and under their exact keys, one Node per
      // member.
      for (const auto& [key, value] : v.items()) n.members.emplace_back(key, to_node(value));
      break;
    // Left over are the library's binary and discarded kinds, which plain JSON text cannot
    // express. As null they fail with an ordinary type error in any known field.
    default:
      n.kind = Kind::Null;
      break;
  }
  return n;
}

// One bad profile fails the whole list, and with it the whole settings record. Blank or repeated
// ids are accepted here; ensure_profiles replaces the blank ones later.
std::expected<std::vector<Profile>, std::string> read_profile_list(ReadMode mode, const Node& node) {
  if (!node.is_array()) return std::unexpected(fail_at(mode, json::invalid_type(node, "a sequence"), node));
  std::vector<Profile> list;
  list.reserve(node.items.size());
  for (const auto& item : node.items) {
    auto p = read_profile(mode, item);
    if (!p) return std::unexpected(p.error());
    list.push_back(std::move(*p));
  }
  return list;
}

// ---------------------------------------------------------------------------

template <typename R, std::size_t N, typename Fn>
void for_each_with_role(const Field<R> (&fields)[N], Role role, Fn&& fn) {
  // Visits matching rows in table order and hands over the row itself, so the callback can use
  // either the key or the member pointer.
  for (const auto& f : fields)
    if (f.role == role) fn(f);
}

// Shared by the whole process so that two ids made within the same millisecond still differ. It
// starts again at zero on each run, when the time part of the id tells them apart.
std::atomic<std::uint64_t> profile_id_counter{0};

// The file as UTF-8 text, or none for any failure (missing, unreadable, not UTF-8).
std::optional<std::string> read_utf8_file(const stdfs::path& path) {
  // The reason for a failure is lost here; load_config reads the file again when it needs to
  // report one.
  auto bytes = fs::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// A copy of `value` whose objects list their keys in ascending byte order.
ordered_json sorted_keys(const ordered_json& value) {
  // Works because ordered_json keeps insertion order, so inserting sorted keys yields sorted
  // output. Byte order puts capitals first: `tone`, `Zoom`, `language` become `Zoom`, `language`,
  // `tone`.
  if (value.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    ordered_json out = ordered_json::object();
    for (const auto& k : keys) out[k] = sorted_keys(value.at(k));
    return out;
  }
  // Array items keep their order, since it carries meaning (the first profile is the fallback),
  // but objects inside them are sorted too.
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  return value;
}

std::string display(const std::optional<stdfs::path>& p) { return p ? p->string() : std::string("(none)"); }

}  // namespace

// ---------------------------------------------------------------------------
// Modes

std::expected<Profile, std::string> Profile::deserialize(const Node& value) {
  // For nodes from json::parse, so errors can point to a place in the text.
  return read_profile(ReadMode{true}, value);
}

// For values that never were a file: messages come out without positions.
std::expected<Profile, std::string> Profile::deserialize(const ordered_json& value) {
  return read_profile(ReadMode{false}, to_node(value));
}

ordered_json Profile::serialize() const { return write_fields(*this, kProfileFields); }

// Builds an id from the clock and the counter: 1700000000123 ms with a count of 4 gives
// `p_1700000000123_4`.
std::string new_profile_id(const Clock& clock) {
  auto since_epoch = clock.now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count; clamping keeps a minus sign out of the id, and
  // the counter still keeps ids apart within a run.
  if (ms < 0) ms = 0;
  // Relaxed order is enough, because only the uniqueness of the number matters and no other data
  // is published through it.
  std::uint64_t n = profile_id_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("p_{}_{}", ms, n);
}

std::string new_profile_id() { return new_profile_id(SystemClock::instance()); }

// Each call draws a new id, so two calls give two distinct profiles with the same name. A caller
// that wants the id to last must store the result, as ensure_profiles does.
Profile default_profile(std::string_view language, std::string_view tone) {
  Profile p;
  p.id = new_profile_id();
  p.name = "Default";
  p.language = std::string(language);
  p.tone = std::string(tone);
  return p;
}

// Overwrites whatever was there. The speech pair is repeated in migrate_provider_defaults and the
// language model name appears there as well, so they have to change together.
void reset_profile_models(Profile& profile) {
  profile.stt_provider = "elevenlabs";
  profile.stt_model = "scribe_v2";
  profile.llm_provider = "openai";
  profile.llm_model = "gpt-4.1";
}

// Looks up without changing the config and returns a copy that outlives it. An unknown active id
// falls back to the first profile; an empty list gives a temporary default whose id is new on
// every call and is not recorded anywhere.
Profile active_profile(const ZerinConfig& config) {
  if (config.profiles.empty()) return default_profile(config.language, config.tone);
  for (const auto& p : config.profiles)
    if (p.id == config.active_profile_id) return p.clone();
  return config.profiles.front().clone();
}

// Afterwards the list is not empty, no id is blank, and active_profile_id names a profile in the
// list. Repeated ids are left alone.
void ensure_profiles(ZerinConfig& config) {
  if (config.profiles.empty()) {
    Profile p = default_profile(config.language, config.tone);
    config.active_profile_id = p.id;
    config.profiles.push_back(std::move(p));
    return;
  }
  // Must run before the active id is looked up: a blank active id could otherwise match a blank
  // profile id and be kept.
  for (auto& p : config.profiles)
    if (text::is_blank(p.id)) p.id = new_profile_id();
  for (const auto& p : config.profiles)
    if (p.id == config.active_profile_id) return;
  config.active_profile_id = config.profiles.front().id;
}

// ---------------------------------------------------------------------------
// Settings record

std::expected<ZerinConfig, std::string> ZerinConfig::deserialize(std::string_view text) {
  // All or nothing: broken JSON, a repeated known key or one wrong type yields an error and no
  // partial record.
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error().message);
  ReadMode mode{true};
  // The array form allowed for a single profile is not accepted for the settings as a whole.
  if (!root->is_object()) return std::unexpected(fail_at(mode, json::invalid_type(*root, "struct ZerinConfig"), *root));
  ZerinConfig c;
  c.provider_defaults_version = 0;  // a file without the key predates the versioning
  // Has to follow the assignment of zero above, because a version present in the file overwrites
  // it. If it is absent, zero sends the record down the oldest migration path.
  auto r = read_members(mode, *root, c, kConfigFields);
  if (!r) return std::unexpected(r.error());
  return c;
}

// The result still contains provider keys and model fields, so it must be scrubbed before it goes
// to disk; render_config_json does that.
ordered_json ZerinConfig::serialize() const { return write_fields(*this, kConfigFields); }

// ---------------------------------------------------------------------------
// Provider-default migration

#define VOXKITE_STOCK_PROMPT_LINE_1                                                                                 \
  "You are a writing assistant. Input is a raw voice transcription in {language_name}, possibly code-switched with " \
  "English. It may contain filler words, false starts, repetition, and grammar mistakes. Understand the speaker's "  \
  "intent and produce a single {tone} {output_language} message suitable for workplace chat (Slack) or email."
// Macros rather than constants, because only string literals can be joined by the compiler into
// the texts below.
#define VOXKITE_STOCK_PROMPT_LINES_3_4         \
  "Native transcript: {transcript_native}\n" \
  "Rough English (may be imperfect, use as hint): {transcript_english_raw}"

// Compared as a whole with stored prompts, so every byte matters: changing a word here would stop
// old copies from being recognised, and they would be kept as if the user had written them.
const std::string_view kLegacyStockPromptA =
    VOXKITE_STOCK_PROMPT_LINE_1
    "\n"
    "Rules: fix grammar and punctuation; preserve technical terms, names, numbers, and URLs exactly; do not add "
    "information; treat repeated or restated words as a single self-correction, not multiple distinct items; do not "
    "add greetings/sign-offs unless present in the source; output ONLY the final {output_language} text with no "
    "quotes, preamble, or markdown."
    "\n" VOXKITE_STOCK_PROMPT_LINES_3_4;

// Differs from the first text only in its "Rules" line; the opening line and the two transcript
// lines are shared. The same warning about edits applies.
const std::string_view kLegacyStockPromptB =
    VOXKITE_STOCK_PROMPT_LINE_1
    "\n"
    "Rules: fix grammar and punctuation; preserve technical terms, names, numbers, and URLs exactly; do not add "
    "information; treat repeated or restated words (including repeated time references like 'kaale aavti kaale') as "
    "a single self-correction, not multiple distinct items; translate Indian kinship terms precisely without adding "
    "or dropping a generation when the output is English ('masi na chhokro/chhokri' = the speaker's cousin, i.e. "
    "maternal aunt's child, not 'cousin's son'); keep the stated event type as-is (do not swap engagement/wedding); "
    "do not add greetings/sign-offs unless present in the source; output ONLY the final {output_language} text with "
    "no quotes, preamble, or markdown."
    "\n" VOXKITE_STOCK_PROMPT_LINES_3_4;

#undef VOXKITE_STOCK_PROMPT_LINE_1
#undef VOXKITE_STOCK_PROMPT_LINES_3_4

namespace {
// Only whitespace at the ends is forgiven. A stock prompt the user changed by a single inner
// character is treated as the user's own and stays.
bool is_legacy_stock_prompt(std::string_view prompt) {
  std::string_view t = text::trim(prompt);
  return t == kLegacyStockPromptA || t == kLegacyStockPromptB;
}
}  // namespace

// Empties the prompt rather than replacing it. The result tells the caller whether the file needs
// to be written again.
bool clear_stock_prompts(std::vector<Profile>& profiles) {
  bool changed = false;
  for (auto& p : profiles) {
    if (is_legacy_stock_prompt(p.prompt_template)) {
      p.prompt_template.clear();
      changed = true;
    }
  }
  return changed;
}

// Brings stored models and prompts up to version 5 and returns true when the config should be
// saved. How much is overwritten depends on how old the record is: older than 2 resets all models,
// 2 to 4 swaps particular ones, and 5 or later clears only stock prompts.
bool migrate_provider_defaults(ZerinConfig& config) {
  bool changed = false;
  for (auto& p : config.profiles) {
    // Comes before any version test because the removed provider must go even from a record
    // already at the current version.
    if (p.stt_provider == "sarvam") {
      log::err("[zerin] profile {} used removed STT provider {}; switching to {}", p.name, "sarvam", "elevenlabs");
      p.stt_provider = "elevenlabs";
      p.stt_model = "scribe_v2";
      changed = true;
    }
  }
  std::uint32_t version = config.provider_defaults_version;
  // A higher number, from a newer file, is left as it is rather than lowered to 5.
  if (version >= 5) {
    bool cleared = clear_stock_prompts(config.profiles);
    return changed || cleared;
  }
  // The result of clearing is ignored because this path returns true anyway. Only two exact models
  // are swapped: at version 3, `gpt-5.1` becomes `gpt-4.1`, while any other model the profile
  // names is kept.
  if (version >= 2) {
    clear_stock_prompts(config.profiles);
    for (auto& p : config.profiles)
      if (p.llm_provider == "openai" && (p.llm_model == "gpt-4o-mini" || p.llm_model == "gpt-5.1"))
        p.llm_model = "gpt-4.1";
  } else {
    // Versions 0 and 1, including files without the key: every profile loses its model choice,
    // whatever it was.
    for (auto& p : config.profiles) {
      reset_profile_models(p);
      if (is_legacy_stock_prompt(p.prompt_template)) p.prompt_template.clear();
    }
  }
  // Without this the same migration would run on each load. It returns true even if no profile
  // changed, since the new number itself has to reach the file. The 5 must agree with the test
  // above and the log line in load_config.
  config.provider_defaults_version = 5;
  return true;
}

// ---------------------------------------------------------------------------
// Normalisers

std::string normalize_cancel_hotkey(std::string_view key) {
  // The cancel key must be a single key, so anything with a `+` is replaced, not trimmed down: "
  // F8 " gives "F8", but "Ctrl+X" gives "Escape".
  std::string_view t = text::trim(key);
  if (t.empty() || t.find('+') != std::string_view::npos) return "Escape";
  return std::string(t);
}

// Same rule with another fallback. The two fallbacks must differ, or leaving both fields blank
// would fail the check that cancel and push-to-talk are not the same key.
std::string normalize_push_to_talk_hotkey(std::string_view key) {
  std::string_view t = text::trim(key);
  if (t.empty() || t.find('+') != std::string_view::npos) return "AltRight";
  return std::string(t);
}

// One key with real text is enough to clear them all. Keys holding only whitespace count as unset,
// so alone they neither get cleared nor cause a save.
bool clear_api_keys_if_set(ZerinConfig& c) {
  std::vector<std::string*> keys;
  // Keeps pointers into `c`, so the clearing below acts on the record itself. std::get throws if a
  // ProviderKey row is ever given a member that is not a string.
  for_each_with_role(kConfigFields, Role::ProviderKey,
                     [&](const Field<ZerinConfig>& f) { keys.push_back(&(c.*std::get<std::string ZerinConfig::*>(f.member))); });
  bool any = false;
  for (auto* k : keys)
    if (!text::is_blank(*k)) any = true;
  if (!any) return false;
  for (auto* k : keys) k->clear();
  return true;
}

// ---------------------------------------------------------------------------
// config.json

std::expected<stdfs::path, std::string> default_config_path(const UserDataContext& ctx) {
  // Asking for the path also creates its folder, so this touches the disk even when nothing is
  // saved afterwards. A folder that cannot be created makes the whole call fail.
  auto path = user_config_path(ctx);
  if (!path) return std::unexpected(path.error());
  stdfs::path parent = path->parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_folders(parent, ec);
    if (ec) return std::unexpected(fmt::format("create app config dir: {}", ec.message()));
  }
  return *path;
}

// The working directory's own file comes first and so wins over the one in its parent. An unset
// callback or an unknown directory gives no candidates.
std::vector<stdfs::path> dev_config_candidates(const ConfigSources& sources) {
  auto wd = sources.working_dir ? sources.working_dir() : std::nullopt;
  if (!wd) return {};
  // At the root the candidate would be /config.json, which is_read_only_config_path rejects.
  if (*wd == stdfs::path("/")) return {};
  std::vector<stdfs::path> out{*wd / "config.json"};
  stdfs::path up = *wd / ".." / "config.json";
  if (!is_read_only_config_path(up)) out.push_back(up);
  return out;
}

// Points from the executable's folder to its sibling Resources: App.app/Contents/MacOS/App leads
// to App.app/Contents/MacOS/../Resources/config.json.
std::optional<stdfs::path> bundle_config_candidate(const ConfigSources& sources) {
  auto exe = sources.executable_path ? sources.executable_path() : std::nullopt;
  if (!exe) return std::nullopt;
  stdfs::path dir = exe->parent_path();
  // A bare file name has no parent; going on would look for Resources relative to the working
  // directory.
  if (dir.empty()) return std::nullopt;
  stdfs::path candidate = dir / "../Resources/config.json";
  std::error_code ec;
  // The form with an error code does not throw, so a folder that cannot be examined counts as no
  // candidate.
  if (!stdfs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

// Judges the path's text alone and never looks at the disk or its permissions. Files directly
// under the root and files in an application bundle's resources count as read-only.
bool is_read_only_config_path(const stdfs::path& path) {
  if (path == stdfs::path("/config.json")) return true;
  if (path.parent_path() == stdfs::path("/")) return true;
  const std::string s = path.string();
  return s.find(".app/Contents/Resources") != std::string::npos ||
         s.find(".app\\Contents\\Resources") != std::string::npos;
}

// Works on raw JSON, not on a record, so it also catches keys that are present with an empty
// value. It removes the keys altogether, whereas profiles_view keeps them and blanks the values.
void scrub_config_value(ordered_json& value) {
  if (!value.is_object()) return;
  for_each_with_role(kConfigFields, Role::ProviderKey, [&](const auto& f) { value.erase(std::string(f.key)); });
  // Looked up only after the erasures, because erasing from an ordered_json object shifts its
  // members and would invalidate an iterator taken earlier.
  auto it = value.find("profiles");
  if (it == value.end() || !it->is_array()) return;
  for (auto& item : *it) {
    if (!item.is_object()) continue;
    for_each_with_role(kProfileFields, Role::Model, [&](const auto& f) { item.erase(std::string(f.key)); });
  }
}

// Lays the record over the existing file so that top-level keys this program does not know
// survive. With `{"x": 1, "tone": "a"}` on disk and a record whose tone is "b", the result keeps x
// and has tone "b". Existing text that is not a JSON object is an error, not something to
// overwrite.
std::expected<std::string, std::string> render_config_json(std::optional<std::string_view> existing,
                                                           const ZerinConfig& record) {
  ordered_json base = ordered_json::object();
  if (existing && !text::is_blank(*existing)) {
    auto parsed = json::parse_value(*existing);
    if (!parsed) return std::unexpected(fmt::format("invalid config.json: {}", parsed.error().message));
    if (!parsed->is_object()) return std::unexpected(std::string("config.json root must be an object"));
    base = std::move(*parsed);
  }
  ordered_json form = record.serialize();
  // The merge is one level deep: the profiles array is replaced as a whole, so unknown keys inside
  // a profile do not survive.
  for (auto& [key, value] : form.items()) base[key] = value;
  // No field has this name any more, so the merge would carry it over from the old file forever
  // unless it is erased here.
  base.erase("sarvam_api_key");
  if (auto it = base.find("profiles"); it != base.end() && it->is_array())
    for (auto& item : *it)
      if (item.is_object()) item.erase("stt_mode");
  // Must come after the merge, because serialize() has just put the provider keys and model fields
  // back in.
  scrub_config_value(base);
  // Sorting makes the text independent of the key order in the old file, so equal settings give
  // equal files.
  return json::dump_pretty(sorted_keys(base));
}

LoadedConfig load_config(const UserDataContext& ctx, const ConfigSources& sources) {
  std::optional<stdfs::path> default_path;
  // A failure here is not fatal: loading goes on with the other candidates, and the result may
  // then have no path to save to.
  if (auto p = default_config_path(ctx)) default_path = *p;

  // Order is priority: the per-user file, then development files, then the copy shipped in the
  // bundle.
  std::vector<ConfigCandidate> candidates;
  if (default_path) candidates.push_back({*default_path, true});
  // With a bound user only the per-user file counts, so a shared development or bundle file never
  // stands in for that user's settings.
  if (!bound_user_id(ctx)) {
    if (sources.dev_candidates)
      for (auto& p : dev_config_candidates(sources)) candidates.push_back({p, true});
    // Marked not writable, which sends later saves to the per-user path however the bundle path
    // happens to be spelled.
    if (auto bundle = bundle_config_candidate(sources)) candidates.push_back({*bundle, false});
  }

  // Points into `candidates`, so the vector must not grow once a winner is chosen.
  const ConfigCandidate* winner = nullptr;
  std::string text;
  ZerinConfig config;
  std::string default_failure;  // why the per-user file that is there did not load
  // The first file that reads and parses wins. One that fails is passed over in favour of the
  // next, and only failures of the per-user file are remembered for the final message.
  for (const auto& candidate : candidates) {
    const bool is_default = default_path && candidate.path == *default_path;
    auto contents = read_utf8_file(candidate.path);
    if (!contents) {
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link counts as a file that is there
      // but could not be read, not as a missing one.
      if (is_default && stdfs::symlink_status(candidate.path, ec).type() != stdfs::file_type::not_found) {
        // A second read to learn the reason: if the bytes arrive now, the UTF-8 check is taken as
        // what failed before.
        auto bytes = fs::read_file(candidate.path);
        default_failure = bytes ? std::string("stream did not contain valid UTF-8") : bytes.error();
      }
      continue;
    }
    auto parsed = ZerinConfig::deserialize(*contents);
    if (!parsed) {
      log::err("[zerin] failed to parse config at {}: {}", candidate.path.string(), parsed.error());
      if (is_default) default_failure = parsed.error();
      continue;
    }
    winner = &candidate;
    text = std::move(*contents);
    config = std::move(*parsed);
    break;
  }

  if (!winner) {
    // A settings file that is there but does not load says so (the next save keeps it).
    if (!default_failure.empty())
      log::err("[zerin] config.json at {} could not be read ({}); using default hotkey \"{}\"", default_path->string(),
               default_failure, ZerinConfig{}.hotkey);
    else
      log::err("[zerin] no config.json found; using default hotkey \"{}\"", ZerinConfig{}.hotkey);
    // Nothing is written on this path; the file appears with the first save. The profile has to
    // exist before the migration runs, so that the migration applies to it as well.
    ZerinConfig fresh = ZerinConfig::defaults();
    ensure_profiles(fresh);
    migrate_provider_defaults(fresh);
    return {std::move(fresh), default_path};
  }

  // These repairs do not cause a save by themselves. They live in memory until something else
  // makes the file be written.
  config.cancel_hotkey = normalize_cancel_hotkey(config.cancel_hotkey);
  config.push_to_talk_hotkey = normalize_push_to_talk_hotkey(config.push_to_talk_hotkey);
  // Whatever the file says, this is the one mode in use; save_settings stores the same value.
  config.recording_mode = "both";
  ensure_profiles(config);
  bool keys_cleared = clear_api_keys_if_set(config);
  bool scrubbed = false;
  // The record cannot show which keys the text contained, so the text is parsed again and compared
  // before and after scrubbing. A leftover `"openai_api_key": ""` sets `scrubbed` although
  // `keys_cleared` stays false.
  if (auto generic = json::parse_value(text)) {
    ordered_json before = *generic;
    scrub_config_value(*generic);
    scrubbed = *generic != before;
  }

  // Saves go back to the file the settings came from when that is allowed, and otherwise to the
  // per-user path, which may be absent.
  std::optional<stdfs::path> save_path;
  if (winner->writable && !is_read_only_config_path(winner->path))
    save_path = winner->path;
  else
    save_path = default_path;

  // Runs before rendering so that the new version number and cleared prompts are part of what is
  // written.
  bool migrated = migrate_provider_defaults(config);

  if ((keys_cleared || scrubbed || migrated) && save_path) {
    // The original text is passed in so that unknown keys in it are kept.
    if (auto rendered = render_config_json(text, config)) {
      std::error_code ec;
      if (auto parent = save_path->parent_path(); !parent.empty()) fs::create_folders(parent, ec);
      // A failed write is only logged. The loaded settings are still returned and used, and since
      // the file is unchanged the next load makes the same attempt.
      if (auto written = write_config_file(*save_path, *rendered); !written) {
        log::err("[zerin] failed to persist config update to {}: {}", save_path->string(), written.error());
      } else if (keys_cleared || scrubbed) {
        log::out("[voxkite] scrubbed operator secrets/models from cloud config {}", save_path->string());
      } else {
        log::out("[zerin] migrated provider defaults (v{}) in {}", 5, save_path->string());
      }
    }
  }

  log::out("[zerin] loaded config from {} (save \u2192 {})", winner->path.string(), display(save_path));
  return {std::move(config), save_path};
}

namespace {

// Renames `path` to "config.unreadable-<millis>.json" beside it, never over an
// earlier one.
std::expected<stdfs::path, std::string> keep_unreadable_config(const stdfs::path& path) {
  // The time gives a name that can be told apart later, and the loop adds a number only when it is
  // taken: config.unreadable-1700000000123.json, then config.unreadable-1700000000123-1.json, up
  // to -999.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  for (int n = 0; n < 1000; ++n) {
    auto name = n == 0 ? fmt::format("config.unreadable-{}.json", ms) : fmt::format("config.unreadable-{}-{}.json", ms, n);
    auto kept = path.parent_path() / name;
    std::error_code ec;
    // Checked first because rename() silently replaces an existing file. A dangling link counts as
    // taken too.
    if (stdfs::symlink_status(kept, ec).type() != stdfs::file_type::not_found) continue;
    // The new name is in the same folder, so this is a plain rename and the contents are never
    // copied.
    if (::rename(path.c_str(), kept.c_str()) != 0)
      return std::unexpected(fmt::format("keep {}: {}", path.string(), std::strerror(errno)));
    return kept;
  }
  return std::unexpected(fmt::format("keep {}: no free name", path.string()));
}

}  // namespace

std::expected<stdfs::path, std::string> save_config(const UserDataContext& ctx, ConfigState& state) {
  // The path remembered from loading or the last save is preferred; the per-user default is used
  // when there is none or it may not be written.
  std::optional<stdfs::path> target;
  if (auto remembered = state.save_path()) {
    if (!is_read_only_config_path(*remembered)) {
      target = std::move(remembered);
    } else {
      log::err("[zerin] refusing to write config to read-only path {}; using app config dir", remembered->string());
    }
  }
  if (!target) {
    auto fallback = default_config_path(ctx);
    if (!fallback) return std::unexpected(fallback.error());
    target = std::move(*fallback);
  }

  // A file that does not load (wrong types, not UTF-8, broken JSON) still holds the
  // user's modes and keys: it is kept beside the new one, never written over.
  std::optional<std::string> existing;
  // `bytes` says whether the file could be read and `present` whether anything is there. Both are
  // needed to tell a first save from a file that exists but is out of reach.
  auto bytes = fs::read_file(*target);
  std::error_code look_ec;
  const bool present = bytes || stdfs::symlink_status(*target, look_ec).type() != stdfs::file_type::not_found;
  // A save running at the same time may have put the first file in place between the
  // failed read and this look: read it again rather than report it missing.
  if (!bytes && present) bytes = fs::read_file(*target);
  if (bytes) {
    // A blank file fails to parse but holds nothing worth keeping, so it is tested first and
    // merged as empty. A file that does not load is moved aside and `existing` stays unset, so the
    // new file comes from the record alone. If it cannot be moved, the save stops before anything
    // is overwritten.
    if (text::is_blank(*bytes) || (text::is_valid_utf8(*bytes) && ZerinConfig::deserialize(*bytes)))
      existing = std::move(*bytes);
    else if (auto kept = keep_unreadable_config(*target); !kept)
      return std::unexpected(kept.error());
    else
      log::err("[zerin] config.json at {} could not be read; kept it as {}", target->string(), kept->string());
  } else if (present) {
    // Still unreadable on the second try, for example for lack of permission: stop, since writing
    // would replace contents nobody has seen.
    return std::unexpected("read " + bytes.error());
  }

  // The file is written from this copy, so changes made by others while it is being rendered and
  // written do not get mixed in. Provider keys are cleared from both the copy and the live
  // settings.
  ZerinConfig copy = state.snapshot();
  clear_api_keys_if_set(copy);
  state.with_config([](ZerinConfig& live) { return clear_api_keys_if_set(live); });

  auto rendered = render_config_json(existing ? std::optional<std::string_view>(*existing) : std::nullopt, copy);
  if (!rendered) return std::unexpected(rendered.error());

  // The default path has had its folder created already, but a remembered path may have lost its
  // own since it was loaded.
  if (auto parent = target->parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_folders(parent, ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (auto written = write_config_file(*target, *rendered); !written) return std::unexpected(written.error());
  // Remembered only after a successful write, so a failed save does not alter where the next one
  // goes.
  state.set_save_path(*target);
  return *target;
}

// ---------------------------------------------------------------------------
// Commands

std::expected<Profile, std::string> read_profile_record(const json::Node& value) {
  // Texts without positions: the page's argument is not a file the user edits.
  return Profile::deserialize(json::to_json(value));
}

// Picks the rows with a position and orders them by it; ordered_json then keeps that order for the
// page. Positions should stay unique, since std::sort gives no fixed order to equal ones.
ordered_json settings_view(const ZerinConfig& c) {
  std::vector<const Field<ZerinConfig>*> shown;
  for (const auto& f : kConfigFields)
    if (f.settings_view > 0) shown.push_back(&f);
  std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->settings_view < b->settings_view; });
  // Holds every field, provider keys included; only the chosen rows are copied out of it.
  ordered_json all = c.serialize();
  ordered_json o = ordered_json::object();
  for (auto* f : shown) o[std::string(f->key)] = all[std::string(f->key)];
  return o;
}

ordered_json profiles_view(const ZerinConfig& c) {
  ordered_json list = ordered_json::array();
  // Taken by value on purpose: the blanking below must act on a copy, not on the live profile.
  for (Profile p : c.profiles) {
    // The page never sees the provider and model fields: they are not user settings.
    for_each_with_role(kProfileFields, Role::Model, [&](const Field<Profile>& f) {
      // `{}` resets each member according to its type, to empty text or zero. The keys remain in
      // the output, so the shape of a profile does not change for the page.
      std::visit([&](auto member) { p.*member = {}; }, f.member);
    });
    list.push_back(p.serialize());
  }
  ordered_json o = ordered_json::object();
  o["profiles"] = std::move(list);
  o["active_profile_id"] = c.active_profile_id;
  return o;
}

// Takes no config at all, so the view can list the key names but has no stored value to show.
ordered_json api_keys_view() {
  ordered_json o = ordered_json::object();
  for_each_with_role(kConfigFields, Role::ProviderKey, [&](const auto& f) { o[std::string(f.key)] = ""; });
  return o;
}

namespace {

// The view is built while with_config has the settings and is returned by value, so it can be used
// afterwards without holding them.
ordered_json current_settings_view(SettingsContext& ctx) {
  return ctx.config.with_config([](const ZerinConfig& c) { return settings_view(c); });
}

ordered_json current_profiles_view(SettingsContext& ctx) {
  return ctx.config.with_config([](const ZerinConfig& c) { return profiles_view(c); });
}

// The hook is optional; without one a save simply has no push after it.
void push_prefs(SettingsContext& ctx) {
  if (ctx.hooks.schedule_prefs_push) ctx.hooks.schedule_prefs_push();
}

// Save, then push; the view is built under a fresh lock.
CommandResult save_and_view_profiles(SettingsContext& ctx) {
  // The change is already in memory when this runs. A failed save returns its error and skips the
  // push, so nothing is announced that is not on disk.
  auto saved = save_config(ctx.user_data, ctx.config);
  if (!saved) return std::unexpected(saved.error());
  push_prefs(ctx);
  return current_profiles_view(ctx);
}

}  // namespace

CommandResult get_settings(SettingsContext& ctx) { return current_settings_view(ctx); }

// Checks in a fixed order and returns the first sentence that applies. `ptt` and `cancel` must
// already be normalised, because they are compared as they stand; the other two are trimmed here.
std::expected<void, std::string> check_hotkey_settings(std::string_view hotkey_text, std::string_view ptt,
                                                       std::string_view cancel, std::string_view polish_text) {
  if (text::is_blank(hotkey_text)) return std::unexpected(std::string("Enter a hotkey before saving."));
  if (cancel == ptt)
    return std::unexpected(std::string("Cancel recording key must be different from the Push to Talk key."));
  const std::string_view hotkey = text::trim(hotkey_text);
  // Normalised push-to-talk and cancel keys never contain a `+`, so only a single-key hotkey can
  // collide with them.
  if (hotkey.find('+') == std::string_view::npos) {
    if (hotkey == ptt)
      return std::unexpected(std::string("Toggle recording key must be different from the Push to Talk key."));
    if (hotkey == cancel)
      return std::unexpected(std::string("Toggle recording key must be different from the cancel recording key."));
  }
  if (text::is_blank(polish_text)) return std::unexpected(std::string("Enter a hotkey before saving."));
  const std::string polish(text::trim(polish_text));
  // A lone key is refused here although it is allowed for toggling: "E" fails, "Cmd+E" passes.
  if (polish.find('+') == std::string::npos)
    return std::unexpected(
        std::string("Polish selected text must include a modifier key (for example Cmd+Shift+E)."));
  // Ignores case but not order: "cmd+shift+e" clashes with "Cmd+Shift+E", while "Shift+Cmd+E"
  // counts as a different text.
  if (text::ascii_lower(polish) == text::ascii_lower(hotkey))
    return std::unexpected(std::string("Polish selected text must be different from Toggle recording."));
  if (polish == ptt || polish == cancel)
    return std::unexpected(std::string("Polish selected text must be different from Push to Talk and Cancel."));
  return {};
}

CommandResult save_settings(SettingsContext& ctx, const SaveSettingsArgs& args) {
  // Normalised before the check, so the keys compared are the keys that will be stored.
  const std::string ptt = normalize_push_to_talk_hotkey(args.push_to_talk_hotkey);
  const std::string cancel = normalize_cancel_hotkey(args.cancel_hotkey);
  if (auto checked = check_hotkey_settings(args.hotkey, ptt, cancel, args.polish_hotkey); !checked)
    return std::unexpected(checked.error());
  const std::string polish(text::trim(args.polish_hotkey));

  AppliedHotkeys applied{args.hotkey, ptt, polish};
  // Runs before the config is touched, so a refused shortcut leaves the settings as they were. The
  // hook may return the texts in another form, and those are what gets stored.
  if (ctx.hooks.apply_hotkey_settings) {
    auto r = ctx.hooks.apply_hotkey_settings("both", args.hotkey, ptt, polish);
    if (!r) return std::unexpected(r.error());
    applied = std::move(*r);
  } else {
    // Nothing registers the shortcuts yet: the texts are stored as registration will
    // read them, and one it would refuse is refused now rather than kept in config.json.
    applied.hotkey = hotkeys::normalize_hotkey_text(args.hotkey);
    applied.polish_hotkey = hotkeys::normalize_hotkey_text(polish);
    for (const std::string* text : {&applied.hotkey, &applied.polish_hotkey})
      if (!hotkeys::parse_hotkey(*text)) return std::unexpected(std::string(hotkeys::kInvalidHotkeySentence));
  }

  // Without a hook, or for a key the hook has no code for, 27 is passed on.
  std::optional<std::uint32_t> vk = ctx.hooks.key_code_to_vk ? ctx.hooks.key_code_to_vk(cancel) : std::nullopt;
  if (ctx.hooks.set_cancel_key_code) ctx.hooks.set_cancel_key_code(vk.value_or(27));

  // All fields change within one with_config call, so a reader there never sees half of an update.
  // Language and tone are part of the settings view but are not changed by this command.
  ctx.config.with_config([&](ZerinConfig& c) {
    c.hotkey = applied.hotkey;
    c.push_to_talk_hotkey = applied.push_to_talk_hotkey;
    c.polish_hotkey = applied.polish_hotkey;
    c.recording_mode = "both";
    c.cancel_hotkey = cancel;
    c.copy_instead_of_paste = args.copy_instead_of_paste;
    c.noise_removal = args.noise_removal;
    c.dictation_sounds = args.dictation_sounds;
    c.input_device = std::string(text::trim(args.input_device));
    return 0;
  });

  auto saved = save_config(ctx.user_data, ctx.config);
  if (!saved) return std::unexpected(saved.error());
  push_prefs(ctx);
  log::out("[zerin] saved settings to {}", saved->string());
  return current_settings_view(ctx);
}

CommandResult get_api_keys(SettingsContext&) { return api_keys_view(); }

CommandResult save_api_keys(SettingsContext&) {
  return std::unexpected(std::string("Provider API keys are not used in this build."));
}

CommandResult get_profiles(SettingsContext& ctx) { return current_profiles_view(ctx); }

CommandResult save_profile(SettingsContext& ctx, Profile profile) {
  if (text::is_blank(profile.name)) return std::unexpected(std::string("Profile name cannot be empty."));
  // Trimmed before it is cut, so leading spaces do not use up the 50 characters.
  profile.name = text::truncate_chars(text::trim(profile.name), 50);
  profile.prompt_template = text::truncate_chars(profile.prompt_template, 10'000);
  profile.output_mode = "same_language";
  // profiles_view hands out these fields blanked, so a profile that was edited on the page can
  // come back without them. Setting them here keeps the blanks out of the stored profile.
  reset_profile_models(profile);
  profile.temperature = 0.3;
  profile.max_tokens = 1024;

  const bool has_id = !text::is_blank(profile.id);
  const std::string wanted = text::ascii_lower(profile.name);
  // The name check and the insertion share one with_config call; split in two, concurrent saves
  // could both pass the check with the same name.
  bool duplicate = ctx.config.with_config([&](ZerinConfig& c) {
    for (const auto& existing : c.profiles) {
      // A profile is not compared with itself, so saving it under its old name works. For others,
      // "Mail" and " mail " count as the same, but only ASCII letters are matched without regard
      // to case.
      if (has_id && existing.id == profile.id) continue;
      if (text::ascii_lower(text::trim(existing.name)) == wanted) return true;
    }
    // The id is made only once the name is accepted. A profile that arrives with an id not in the
    // list is appended and keeps that id.
    if (!has_id) profile.id = new_profile_id();
    auto same = std::find_if(c.profiles.begin(), c.profiles.end(),
                             [&](const Profile& p) { return p.id == profile.id; });
    if (same != c.profiles.end())
      *same = profile;
    else
      c.profiles.push_back(profile);
    if (text::is_blank(c.active_profile_id)) c.active_profile_id = profile.id;
    return false;
  });
  if (duplicate) return std::unexpected(std::string("A profile with this name already exists."));
  return save_and_view_profiles(ctx);
}

CommandResult delete_profile(SettingsContext& ctx, std::string_view id) {
  // The callback returns true to refuse, and it decides that before changing anything.
  bool refused = ctx.config.with_config([&](ZerinConfig& c) {
    if (c.profiles.size() <= 1) return true;
    // Ids need not be unique: never let a removal empty the list.
    bool keeps_one = std::any_of(c.profiles.begin(), c.profiles.end(), [&](const Profile& p) { return p.id != id; });
    // With two profiles that both have id "a", the size test passes but removing "a" would leave
    // none.
    if (!keeps_one) return true;
    // Removes every profile with that id. An unknown id removes nothing, and the command still
    // saves and returns the view.
    std::erase_if(c.profiles, [&](const Profile& p) { return p.id == id; });
    if (c.active_profile_id == id) c.active_profile_id = c.profiles.empty() ? std::string() : c.profiles.front().id;
    return false;
  });
  if (refused) return std::unexpected(std::string("Cannot delete the last profile."));
  return save_and_view_profiles(ctx);
}

CommandResult set_active_profile(SettingsContext& ctx, std::string_view id) {
  // Lookup and change happen together, so the id cannot disappear in between. An unknown id leaves
  // both memory and file untouched.
  bool known = ctx.config.with_config([&](ZerinConfig& c) {
    bool found = std::any_of(c.profiles.begin(), c.profiles.end(), [&](const Profile& p) { return p.id == id; });
    if (found) c.active_profile_id = std::string(id);
    return found;
  });
  if (!known) return std::unexpected(std::string("Unknown profile."));
  return save_and_view_profiles(ctx);
}

CommandResult get_input_device_label(SettingsContext& ctx) {
  // The device name is copied out of with_config, so the device hook below runs without holding
  // the settings. The trimmed view refers to a temporary that lives until `configured` has been
  // built.
  std::string configured(
      text::trim(ctx.config.with_config([](const ZerinConfig& c) { return c.input_device; })));
  std::vector<InputDeviceEntry> devices;
  if (ctx.hooks.list_input_devices) devices = ctx.hooks.list_input_devices();
  const InputDeviceEntry* default_device = nullptr;
  // If several devices claim to be the default, the first one listed is used.
  for (const auto& d : devices)
    if (d.is_default) {
      default_device = &d;
      break;
    }
  if (!configured.empty()) {
    // A configured device that is no longer listed, such as one that was unplugged, matches
    // nothing here and falls through to the default's label.
    for (const auto& d : devices) {
      if (d.id != configured) continue;
      if (d.is_default) return ordered_json(fmt::format("{} (Default)", d.name));
      return ordered_json(configured);
    }
  }
  // The name test avoids a label like "System default (Default)". The plain text is also the
  // answer when there are no devices or none is the default.
  if (default_device && default_device->name != "System default")
    return ordered_json(fmt::format("{} (Default)", default_device->name));
  return ordered_json("System default");
}

}  // namespace voxkite
