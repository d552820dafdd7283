// The settings record and its dictation modes, config.json (load, repair, migration,
// merge and save) and the bodies of the settings and mode commands.
//
// The live record is held by `ConfigState`; every other module reads it, or a copy,
// under that state's lock. config.json is written with sorted keys at every depth,
// two-space indent and no final line feed; root keys the record does not know
// survive a write, provider keys and the stock model fields never reach the file.
#pragma once

#include "base/json.hpp"
#include "src/settings/user_data.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite {

class Clock;

// ---------------------------------------------------------------------------
// Dictation modes

struct Profile {
  std::string id;
  std::string name;
  std::string kind = "custom";
  std::string catalog_slug;
  std::string stt_provider = "elevenlabs";
  std::string stt_model = "scribe_v2";
  std::string language = "auto";
  std::string output_mode = "same_language";
  std::string llm_provider = "openai";
  std::string llm_model = "gpt-4.1";
  double temperature = 0.3;
  std::uint32_t max_tokens = 1024;
  std::string prompt_template;
  std::string tone = "professional";

  // Reads a mode from a parsed JSON value: an object by field name (unknown keys
  // dropped, a known key twice refused), or an array in field order; missing fields
  // take their defaults. Errors are the reader's message.
  static std::expected<Profile, std::string> deserialize(const json::Node& value);
  static std::expected<Profile, std::string> deserialize(const json::ordered_json& value);
  // The 14 keys in declared order.
  json::ordered_json serialize() const;
  Profile clone() const { return *this; }
  bool operator==(const Profile&) const = default;
};

// "p_<ms since 1970>_<process-wide counter>"; the counter starts at 0 and every id
// made anywhere in the process takes the next value.
std::string new_profile_id();
std::string new_profile_id(const Clock& clock);

// The stock mode "Default" with a fresh id, the given language and tone.
Profile default_profile(std::string_view language, std::string_view tone);
// Stock speech and language providers and models (temperature, max_tokens untouched).
void reset_profile_models(Profile& profile);

// ---------------------------------------------------------------------------
// Settings record

struct ZerinConfig {
  std::string hotkey = "CmdOrCtrl+Shift+Space";
  std::string recording_mode = "both";
  std::string push_to_talk_hotkey = "AltRight";
  std::string cancel_hotkey = "Escape";
  std::string polish_hotkey = "CmdOrCtrl+Shift+E";
  std::string anthropic_api_key;
  std::string openai_api_key;
  std::string elevenlabs_api_key;
  std::string groq_api_key;
  std::string soniox_api_key;
  std::string language = "auto";
  std::string tone = "professional";
  bool copy_instead_of_paste = false;
  bool noise_removal = false;
  bool dictation_sounds = true;
  std::string input_device;
  std::vector<Profile> profiles;
  std::string active_profile_id;
  // A default-constructed record is the default record (version 5); a file without
  // the key reads as 0 and is migrated by the loader.
  std::uint32_t provider_defaults_version = 5;

  static ZerinConfig defaults() { return ZerinConfig{}; }
  // Reads a whole config file. Never returns a partly read record.
  static std::expected<ZerinConfig, std::string> deserialize(std::string_view text);
  // All 19 keys in declared order.
  json::ordered_json serialize() const;
  bool operator==(const ZerinConfig&) const = default;
};

// The active mode (by active_profile_id, else the first, else a fresh stock mode
// that is not stored). Never changes the record.
Profile active_profile(const ZerinConfig& config);
// At least one mode, no blank id, active_profile_id naming a mode.
void ensure_profiles(ZerinConfig& config);

// The two stock templates older versions stored in every mode.
extern const std::string_view kLegacyStockPromptA;
extern const std::string_view kLegacyStockPromptB;
// Empties every template that, trimmed, equals a legacy stock template.
bool clear_stock_prompts(std::vector<Profile>& profiles);
// Brings the modes up to provider-defaults version 5; true when it changed anything.
bool migrate_provider_defaults(ZerinConfig& config);

// The trimmed key, or "Escape" when it is blank or holds "+".
std::string normalize_cancel_hotkey(std::string_view key);
// The trimmed key, or "AltRight" when it is blank or holds "+".
std::string normalize_push_to_talk_hotkey(std::string_view key);
// Empties the five provider keys when any is not blank; true when it did.
bool clear_api_keys_if_set(ZerinConfig& config);

// ---------------------------------------------------------------------------
// The live settings

// The registered settings state: the live record and the path of the next write,
// each behind its own mutex. No operation holds both; release the record's lock
// before calling `save_config`.
class ConfigState {
 public:
  // The name a lookup of this state reports when it is missing.
  static constexpr std::string_view kStateName = "voxkite_lib::config::ConfigState";
  ConfigState() = default;
  ConfigState(ZerinConfig config, std::optional<std::filesystem::path> save_path)
      : config_(std::move(config)), save_path_(std::move(save_path)) {}

  ZerinConfig snapshot() const {
    std::lock_guard lock(config_mutex_);
    return config_;
  }
  void replace(ZerinConfig config) {
    std::lock_guard lock(config_mutex_);
    config_ = std::move(config);
  }
  // Runs `fn(ZerinConfig&)` under the record's lock and returns its result.
  template <typename Fn>
  auto with_config(Fn&& fn) {
    std::lock_guard lock(config_mutex_);
    return fn(config_);
  }
  template <typename Fn>
  auto with_config(Fn&& fn) const {
    std::lock_guard lock(config_mutex_);
    return fn(static_cast<const ZerinConfig&>(config_));
  }

  std::optional<std::filesystem::path> save_path() const {
    std::lock_guard lock(path_mutex_);
    return save_path_;
  }
  void set_save_path(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(path_mutex_);
    save_path_ = std::move(path);
  }

 private:
  mutable std::mutex config_mutex_;
  ZerinConfig config_;
  mutable std::mutex path_mutex_;
  std::optional<std::filesystem::path> save_path_;
};

// ---------------------------------------------------------------------------
// config.json

struct LoadedConfig {
  ZerinConfig config;
  std::optional<std::filesystem::path> save_path;
};

// Where config.json may be found besides the per-user file.
struct ConfigSources {
  // A config.json in the working folder or its parent is used only by development
  // builds: otherwise the folder the program is started from would decide which
  // file it rewrites.
  bool dev_candidates = kDevConfigCandidatesDefault;
  // The process's working folder (none when it cannot be read; empty: none).
  std::function<std::optional<std::filesystem::path>()> working_dir;
  // The running executable's path (none when unknown; empty: none).
  std::function<std::optional<std::filesystem::path>()> executable_path;

  static const bool kDevConfigCandidatesDefault;
};

struct ConfigCandidate {
  std::filesystem::path path;
  bool writable = true;
};

// The settings of the bound account (or of "_logged_out"), repaired and migrated;
// rewrites the file once when a repair must reach the disk. Never fails.
LoadedConfig load_config(const UserDataContext& ctx, const ConfigSources& sources = {});
// Writes the live record; returns the path written.
std::expected<std::filesystem::path, std::string> save_config(const UserDataContext& ctx, ConfigState& state);

// `user_config_path` with its parent created ("create app config dir: {}").
std::expected<std::filesystem::path, std::string> default_config_path(const UserDataContext& ctx);
// <cwd>/config.json and <cwd>/../config.json (none when cwd is "/" or unknown).
std::vector<std::filesystem::path> dev_config_candidates(const ConfigSources& sources = {});
// <executable dir>/../Resources/config.json when something exists there.
std::optional<std::filesystem::path> bundle_config_candidate(const ConfigSources& sources = {});
bool is_read_only_config_path(const std::filesystem::path& path);

// The complete new file text: `record` merged into the existing file's object.
// Errors: "invalid config.json: {}", "config.json root must be an object".
std::expected<std::string, std::string> render_config_json(std::optional<std::string_view> existing,
                                                           const ZerinConfig& record);
// Removes provider keys at the root and the stock model keys of every mode object.
void scrub_config_value(json::ordered_json& value);

// ---------------------------------------------------------------------------
// Settings and mode commands

// The three texts `apply_hotkey_settings` hands back to be stored.
struct AppliedHotkeys {
  std::string hotkey;
  std::string push_to_talk_hotkey;
  std::string polish_hotkey;
};

// One entry of the audio input device list (id is the device name).
struct InputDeviceEntry {
  std::string id;
  std::string name;
  bool is_default = false;
};

// What the command bodies use of their neighbours.
struct SettingsHooks {
  // Dictation control: registers the shortcuts anew (recording mode, toggle shortcut
  // as received, push-to-talk key, polish shortcut) or gives the user's sentence.
  std::function<std::expected<AppliedHotkeys, std::string>(std::string_view recording_mode, std::string_view hotkey,
                                                           std::string_view push_to_talk_hotkey,
                                                           std::string_view polish_hotkey)>
      apply_hotkey_settings;
  // Dictation control: virtual-key code of a key name, none when unknown.
  std::function<std::optional<std::uint32_t>(std::string_view key)> key_code_to_vk;
  // Dictation control: stores the cancel key's code for the keyboard hook.
  std::function<void(std::uint32_t vk)> set_cancel_key_code;
  // Preference sync: pushes the settings to the account in the background.
  std::function<void()> schedule_prefs_push;
  // Audio: the input devices now present.
  std::function<std::vector<InputDeviceEntry>()> list_input_devices;
};

struct SettingsContext {
  ConfigState& config;
  const UserDataContext& user_data;
  const SettingsHooks& hooks;
};

// The arguments of save_settings, decoded by the command layer.
struct SaveSettingsArgs {
  std::string hotkey;
  std::string recording_mode;
  std::string push_to_talk_hotkey;
  std::string cancel_hotkey;
  std::string polish_hotkey;
  bool copy_instead_of_paste = false;
  bool noise_removal = false;
  bool dictation_sounds = true;
  std::string input_device;
};

using CommandResult = std::expected<json::ordered_json, std::string>;

// Reads the "profile" argument of save_profile (an object or an array); the command
// layer wraps the error in "invalid args `profile` for command `save_profile`: {}".
std::expected<Profile, std::string> read_profile_record(const json::Node& value);

json::ordered_json settings_view(const ZerinConfig& config);
json::ordered_json profiles_view(const ZerinConfig& config);
json::ordered_json api_keys_view();

// The rules a set of shortcuts must pass before it is stored (push-to-talk and cancel
// keys already normalised); the page's sentence when one fails.
std::expected<void, std::string> check_hotkey_settings(std::string_view hotkey, std::string_view push_to_talk_hotkey,
                                                       std::string_view cancel_hotkey, std::string_view polish_hotkey);

CommandResult get_settings(SettingsContext& ctx);
CommandResult save_settings(SettingsContext& ctx, const SaveSettingsArgs& args);
CommandResult get_api_keys(SettingsContext& ctx);
CommandResult save_api_keys(SettingsContext& ctx);
CommandResult get_profiles(SettingsContext& ctx);
CommandResult save_profile(SettingsContext& ctx, Profile profile);
CommandResult delete_profile(SettingsContext& ctx, std::string_view id);
CommandResult set_active_profile(SettingsContext& ctx, std::string_view id);
// A JSON string: the microphone label of the window header.
CommandResult get_input_device_label(SettingsContext& ctx);

}  // namespace voxkite
