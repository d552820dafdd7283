// The user's modes, active mode, switches and shortcuts follow the account: pulled
// once after every sign-in or restored session and merged into the live settings
// (or the account seeded when it holds nothing), and pushed after every saved
// change. The records are in desktop_prefs_records.hpp; the HTTP calls are the API
// client's.
//
// Pushes (the seeds of a pull included) go through one background worker that always sends the settings as they
// are when its request starts, so two quick saves never leave the older state on
// the account. Pulled shortcuts pass the rules of a saved setting before they are
// kept; an invalid set is logged and the local shortcuts stay. This program syncs
// as the platform "windows" (the account's other computers rely on that name).
#pragma once

#include "base/json.hpp"
#include "src/settings/config.hpp"
#include "src/settings/desktop_prefs_records.hpp"
#include "src/settings/user_data.hpp"
#include "src/speech/zerin_api.hpp"
#include "src/sync/zerin_api_prefs.hpp"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::prefs {

inline constexpr std::string_view kSyncPlatform = "windows";

// Runs pushes one after the other on the thread "voxkite-prefs-push", started when
// work arrives and ended when none is left. Changes that arrive while a push is in
// flight are folded into one more push.
class PushWorker : public std::enable_shared_from_this<PushWorker> {
 public:
  // Asks for a push; returns at once. A thread that cannot start drops the request.
  void schedule(std::function<void()> push);
  // Waits until no push is queued or running; false at the limit (tests, shutdown).
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable idle_;
  std::function<void()> push_;
  bool pending_ = false;
  bool running_ = false;
};

// The application handle of the preference sync.
struct PrefsApp {
  api::ApiApp api;  // its config_state is the live settings
  UserDataContext user_data;
  // apply_hotkey_settings, key_code_to_vk and set_cancel_key_code of dictation
  // control; null or empty hooks: the pulled shortcuts are stored, not registered.
  const SettingsHooks* hooks = nullptr;
  std::function<void(std::string_view event, const json::ordered_json& payload)> emit;
  std::shared_ptr<PushWorker> pushes = std::make_shared<PushWorker>();

  ConfigState* config() const { return api.config_state ? api.config_state() : nullptr; }
};

// The mode as it travels, or none when its id or name is blank.
std::optional<SyncedProfile> to_synced_profile(const Profile& profile);
// None when no mode qualifies.
std::optional<DesktopPrefsPush> build_prefs_push(const ZerinConfig& settings, std::string_view platform);
// Merges a pulled payload into the settings; true when it held shortcuts for the platform.
bool apply_cloud_prefs(ZerinConfig& settings, const CloudPrefsPayload& payload, std::string_view platform);

// Builds the push from the live settings and sends it; the failure's sentence.
std::expected<void, std::string> push_desktop_prefs(const PrefsApp& app);
// Queues a push on the background worker; failures are logged there.
void schedule_prefs_push(const PrefsApp& app);
// The pull after a sign-in or restore, on the caller's thread; every failure is logged.
// The account's seed (it held nothing, or nothing for this platform) is queued on the
// push worker like every other push.
void sync_desktop_prefs(const PrefsApp& app);

// The body of the command fetch_mode_catalog: the catalog as a JSON array, or
// "Failed to fetch mode catalog: {}".
std::expected<json::ordered_json, std::string> fetch_mode_catalog(const PrefsApp& app);

}  // namespace voxkite::prefs
