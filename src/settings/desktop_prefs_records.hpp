// The records of the desktop-preference sync with the account: the pushed record
// (this computer's modes, switches and one platform's shortcuts) and the pulled
// reply (the stored modes and switches with the shortcuts of every platform).
//
// Readers are strict on values (exact types, no null where none is allowed, a known
// key twice refused, nothing but white space after the body) and lenient on keys
// (unknown ones skipped, absent ones defaulted). The push is written compactly with
// keys in ascending order at every level. Nothing here trims or validates a text.
#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::prefs {

// One mode as synced.
struct SyncedProfile {
  std::string id;
  std::string name;
  std::string kind = "custom";
  std::string catalog_slug;
  std::string language = "auto";
  std::string tone = "professional";
  std::string prompt_template;

  nlohmann::json serialize() const;
  static std::expected<SyncedProfile, std::string> deserialize(const json::Node& node);
  bool operator==(const SyncedProfile&) const = default;
};

// One platform's four shortcuts.
struct CloudHotkeys {
  std::string hotkey;
  std::string push_to_talk_hotkey;
  std::string cancel_hotkey;
  std::string polish_hotkey;

  nlohmann::json serialize() const;
  static std::expected<CloudHotkeys, std::string> deserialize(const json::Node& node);
  bool operator==(const CloudHotkeys&) const = default;
};

// The stored shortcuts of each platform (pulled only).
struct CloudHotkeysMap {
  std::optional<CloudHotkeys> windows;
  std::optional<CloudHotkeys> macos;
  std::optional<CloudHotkeys> linux;

  static std::expected<CloudHotkeysMap, std::string> deserialize(const json::Node& node);
  bool operator==(const CloudHotkeysMap&) const = default;
};

// What the account holds (pulled only).
struct CloudPrefsPayload {
  std::uint32_t v = 0;
  std::vector<SyncedProfile> profiles;
  std::string active_profile_id;
  bool copy_instead_of_paste = false;
  bool noise_removal = false;
  bool dictation_sounds = true;
  CloudHotkeysMap hotkeys;

  static std::expected<CloudPrefsPayload, std::string> deserialize(const json::Node& node);
  bool operator==(const CloudPrefsPayload&) const = default;
};

// The body of the PUT (written only).
struct DesktopPrefsPush {
  std::string platform;
  std::vector<SyncedProfile> profiles;
  std::string active_profile_id;
  bool copy_instead_of_paste = false;
  bool noise_removal = false;
  bool dictation_sounds = true;
  CloudHotkeys hotkeys;

  // A generic value: its objects keep their keys in ascending order.
  nlohmann::json serialize() const;
  bool operator==(const DesktopPrefsPush&) const = default;
};

// The reply to the GET and the PUT (read only). No payload: nothing stored yet.
struct DesktopPrefsResponse {
  std::optional<CloudPrefsPayload> payload;
  std::optional<std::string> updated_at;

  // Reads a whole reply body; the error names the problem and its place.
  static std::expected<DesktopPrefsResponse, std::string> deserialize(std::string_view body);
  bool operator==(const DesktopPrefsResponse&) const = default;
};

// The body as sent: compact, one line, sorted keys, UTF-8 as is.
std::string write_push_body(const DesktopPrefsPush& push);

}  // namespace voxkite::prefs
