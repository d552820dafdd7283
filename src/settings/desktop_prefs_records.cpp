/*
 * Translates the synced preferences between JSON text or parsed nodes and their records. Reading
 * descends from the response to its payload, then to the modes and the per-platform shortcut sets;
 * each reader fills a local record and returns it only when everything below it was read, so the
 * first error discards the whole result. The inner readers pass on json::Error, and the public
 * deserialize methods reduce it to its message. Writing runs the other way: write_push_body
 * serializes the push record, which in turn serializes its modes and shortcuts, and dumps the tree
 * as text. No state is shared between calls.
 */
#include "src/settings/desktop_prefs_records.hpp"

namespace voxkite::prefs {

using json::Node;

namespace {

using FieldResult = std::expected<void, json::Error>;

// Inner readers keep the reader's error record, so positions survive nesting.
template <typename T>
using Read = std::expected<T, json::Error>;

// Only "id" and "name" are required. The flags record that a key was present, not that it had
// content, so an empty string passes while an absent key is refused. The other five keep the
// record's own defaults when absent.
Read<SyncedProfile> read_profile(const Node& node) {
  SyncedProfile p;
  bool has_id = false, has_name = false;
  auto r = json::read_object(node, "struct SyncedProfile",
                             {"id", "name", "kind", "catalog_slug", "language", "tone", "prompt_template"},
                             [&](std::string_view key, const Node& v) -> FieldResult {
                               if (key == "id") {
                                 has_id = true;
                                 return json::read_string_into(v, p.id);
                               }
                               if (key == "name") {
                                 has_name = true;
                                 return json::read_string_into(v, p.name);
                               }
                               // The chain ends without a test for "prompt_template", so a name
                               // added to the key list above needs its own branch here, or its
                               // value would land in the template.
                               std::string* target = key == "kind"           ? &p.kind
                                                     : key == "catalog_slug" ? &p.catalog_slug
                                                     : key == "language"     ? &p.language
                                                     : key == "tone"         ? &p.tone
                                                                             : &p.prompt_template;
                               return json::read_string_into(v, *target);
                             });
  if (!r) return std::unexpected(r.error());
  // An absent key has no position of its own, so the error carries that of the enclosing object.
  // When both are missing, "id" is the one reported.
  if (!has_id) return std::unexpected(json::Error{json::at(json::missing_field("id").message, node.pos)});
  if (!has_name) return std::unexpected(json::Error{json::at(json::missing_field("name").message, node.pos)});
  return p;
}

// All four keys are required, unlike the optional fields of a mode. kKeys, fields and seen are
// parallel arrays: index 2, for instance, is "cancel_hotkey", h.cancel_hotkey and its presence
// flag. A reordering must touch kKeys and fields together.
Read<CloudHotkeys> read_hotkeys(const Node& node) {
  CloudHotkeys h;
  bool seen[4] = {false, false, false, false};
  static constexpr std::string_view kKeys[4] = {"hotkey", "push_to_talk_hotkey", "cancel_hotkey", "polish_hotkey"};
  std::string* fields[4] = {&h.hotkey, &h.push_to_talk_hotkey, &h.cancel_hotkey, &h.polish_hotkey};
  auto r = json::read_object(node, "struct CloudHotkeys", {kKeys[0], kKeys[1], kKeys[2], kKeys[3]},
                             [&](std::string_view key, const Node& v) -> FieldResult {
                               for (int i = 0; i < 4; ++i)
                                 if (key == kKeys[i]) {
                                   seen[i] = true;
                                   return json::read_string_into(v, *fields[i]);
                                 }
                               return {};
                             });
  if (!r) return std::unexpected(r.error());
  for (int i = 0; i < 4; ++i)
    if (!seen[i]) return std::unexpected(json::Error{json::at(json::missing_field(kKeys[i]).message, node.pos)});
  return h;
}

// A platform that is absent or null stays unset, but one that is present must be a full set:
// {"windows": null} is accepted, while a "macos" object with three of its four keys fails the
// whole map.
Read<CloudHotkeysMap> read_hotkeys_map(const Node& node) {
  CloudHotkeysMap m;
  auto r = json::read_object(node, "struct CloudHotkeysMap", {"windows", "macos", "linux"},
                             [&](std::string_view key, const Node& v) -> FieldResult {
                               if (v.is_null()) return {};
                               auto h = read_hotkeys(v);
                               if (!h) return std::unexpected(h.error());
                               (key == "windows" ? m.windows : key == "macos" ? m.macos : m.linux) = std::move(*h);
                               return {};
                             });
  if (!r) return std::unexpected(r.error());
  return m;
}

// There is no presence check here, so an absent key leaves the record's default and the caller
// cannot tell it from the same value sent explicitly.
Read<CloudPrefsPayload> read_payload(const Node& node) {
  CloudPrefsPayload p;
  auto r = json::read_object(
      node, "struct CloudPrefsPayload",
      {"v", "profiles", "active_profile_id", "copy_instead_of_paste", "noise_removal", "dictation_sounds", "hotkeys"},
      [&](std::string_view key, const Node& v) -> FieldResult {
        if (key == "v") {
          // The upper bound given to the reader matches the target type, so the cast below loses
          // nothing.
          auto n = json::read_unsigned(v, UINT32_MAX, "u32");
          if (!n) return std::unexpected(n.error());
          p.v = static_cast<std::uint32_t>(*n);
          return {};
        }
        if (key == "profiles") {
          if (!v.is_array()) return std::unexpected(json::Error{json::at(json::invalid_type(v, "a sequence"), v.pos)});
          // Modes keep their order in the array, and duplicate ids are not looked for. One
          // unreadable mode refuses the whole payload instead of being skipped.
          for (const auto& item : v.items) {
            auto m = read_profile(item);
            if (!m) return std::unexpected(m.error());
            p.profiles.push_back(std::move(*m));
          }
          return {};
        }
        if (key == "active_profile_id") return json::read_string_into(v, p.active_profile_id);
        if (key == "copy_instead_of_paste") return json::read_bool_into(v, p.copy_instead_of_paste);
        if (key == "noise_removal") return json::read_bool_into(v, p.noise_removal);
        if (key == "dictation_sounds") return json::read_bool_into(v, p.dictation_sounds);
        // "hotkeys" is the one key left at this point; a new key must be tested above this line.
        auto m = read_hotkeys_map(v);
        if (!m) return std::unexpected(m.error());
        p.hotkeys = std::move(*m);
        return {};
      });
  if (!r) return std::unexpected(r.error());
  return p;
}

// Takes the result by value so that the record can be moved out of it.
template <typename T>
std::expected<T, std::string> message_of(Read<T> r) {
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

}  // namespace

std::expected<SyncedProfile, std::string> SyncedProfile::deserialize(const Node& node) {
  return message_of(read_profile(node));
}
std::expected<CloudHotkeys, std::string> CloudHotkeys::deserialize(const Node& node) {
  return message_of(read_hotkeys(node));
}
std::expected<CloudHotkeysMap, std::string> CloudHotkeysMap::deserialize(const Node& node) {
  return message_of(read_hotkeys_map(node));
}
std::expected<CloudPrefsPayload, std::string> CloudPrefsPayload::deserialize(const Node& node) {
  return message_of(read_payload(node));
}

// Both keys are optional, and null counts as absent, so a body of {"payload": null} succeeds with
// neither member set. A payload that is present but malformed fails the whole response.
std::expected<DesktopPrefsResponse, std::string> DesktopPrefsResponse::deserialize(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return std::unexpected(root.error().message);
  DesktopPrefsResponse out;
  auto r = json::read_object(*root, "struct DesktopPrefsResponse", {"payload", "updated_at"},
                             [&](std::string_view key, const Node& v) -> FieldResult {
                               if (v.is_null()) return {};
                               if (key == "updated_at") {
                                 std::string s;
                                 if (auto t = json::read_string_into(v, s); !t) return t;
                                 out.updated_at = std::move(s);
                                 return {};
                               }
                               auto p = read_payload(v);
                               if (!p) return std::unexpected(p.error());
                               out.payload = std::move(*p);
                               return {};
                             });
  if (!r) return std::unexpected(r.error().message);
  return out;
}

// nlohmann reads a braced list as an object only while every entry is a pair starting with a
// string; one entry of another shape would turn the whole value into an array.
nlohmann::json SyncedProfile::serialize() const {
  return {{"id", id},     {"name", name}, {"kind", kind},
          {"catalog_slug", catalog_slug}, {"language", language},
          {"tone", tone}, {"prompt_template", prompt_template}};
}

nlohmann::json CloudHotkeys::serialize() const {
  return {{"hotkey", hotkey},
          {"push_to_talk_hotkey", push_to_talk_hotkey},
          {"cancel_hotkey", cancel_hotkey},
          {"polish_hotkey", polish_hotkey}};
}

nlohmann::json DesktopPrefsPush::serialize() const {
  nlohmann::json out = nlohmann::json::object();
  out["platform"] = platform;
  // Started as an explicit array so that an empty mode list is written as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : profiles) list.push_back(p.serialize());
  out["profiles"] = std::move(list);
  out["active_profile_id"] = active_profile_id;
  out["copy_instead_of_paste"] = copy_instead_of_paste;
  out["noise_removal"] = noise_removal;
  out["dictation_sounds"] = dictation_sounds;
  out["hotkeys"] = hotkeys.serialize();
  return out;
}

std::string write_push_body(const DesktopPrefsPush& push) {
  // Compact output with non-ASCII characters written as they are. The replace handler turns
  // invalid UTF-8, say in a mode name, into U+FFFD; the default handler would throw.
  return push.serialize().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace voxkite::prefs
