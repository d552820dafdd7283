// The updater: the update preferences (update-prefs.json), the update dialog's
// state and window, silent checks 20 s after start and every six hours, interactive
// checks from the tray, and the download and installation of a found release.
//
// Threads: the check loop runs on "voxkite-update-check" and only starts tasks;
// checks and installations run on the updater's own task pool; all window work is
// posted to the main thread. Only one check or installation runs at a time.
#pragma once

#include "base/clock.hpp"
#include "base/json.hpp"
#include "shell/shell.hpp"
#include "src/updater/self_update.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::updater {

inline constexpr std::string_view kDialogLabel = "update-dialog";
inline constexpr std::string_view kDialogEvent = "update-dialog:state";
inline constexpr std::string_view kPrefsFile = "update-prefs.json";

inline constexpr std::string_view kServiceSentence =
    "The update service isn't responding right now. Please try again in a few minutes.";
inline constexpr std::string_view kConnectionSentence =
    "Couldn't reach the update server. Check your connection and try again.";

struct UpdatePrefs {
  bool auto_install = false;
  std::string skipped_version;
  std::int64_t remind_after = 0;  // seconds since the Unix epoch
};

// Missing keys take their defaults; an unreadable file gives all defaults.
UpdatePrefs read_update_prefs(std::string_view text);
std::string render_update_prefs(const UpdatePrefs& prefs);
UpdatePrefs load_update_prefs(const std::filesystem::path& app_data_dir);
void save_update_prefs(const std::filesystem::path& app_data_dir, const UpdatePrefs& prefs);

struct UpdateDialogState {
  std::string phase;
  std::string title;
  std::string detail;
  std::string version;
  std::string current_version;
  std::string notes;
  std::int32_t progress = -1;
  bool auto_install = false;
  bool show_ok = false;

  static UpdateDialogState make(std::string phase, std::string title, std::string detail);
  json::ordered_json to_json() const;
};

// The dialog's inner size in logical pixels for a phase.
shell::Size dialog_size(std::string_view phase);
// Top-left corner, in physical pixels, of a `logical` window centred on `monitor`.
shell::Position centred_on(const shell::Monitor& monitor, shell::Size logical);
// The download percentage after `downloaded` of `total` bytes (rounded, 0 to 100).
std::int32_t download_percent(std::uint64_t downloaded, std::uint64_t total);
std::string friendly_update_error(std::string_view text);

struct UpdaterOptions {
  std::string running_version;
  // Builds the self-update service's checker for each check.
  std::function<std::expected<std::unique_ptr<UpdateChecker>, std::string>()> make_checker;
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::function<bool()> preview_is_active = [] { return false; };
  const Clock* clock = nullptr;  // the system clock when null
  std::chrono::milliseconds first_check_delay{std::chrono::seconds(20)};
  std::chrono::milliseconds check_interval{std::chrono::hours(6)};
  std::chrono::milliseconds relaunch_delay{250};
  // Starts the installed release and ends this process; the shell's restart when none.
  std::function<void()> relaunch;
};

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  static std::shared_ptr<Updater> create(shell::App& app, UpdaterOptions options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts "voxkite-update-check": the first silent check after the first delay, then
  // one every interval (from the start of one to the start of the next).
  void spawn_update_check_thread();
  // Starts a check on the task pool; does not wait for it.
  void check_for_updates(bool silent);
  // Installs the pending release, or runs an interactive check when none is pending.
  void update_install();

  // The dialog (any thread).
  void show_update_dialog(const UpdateDialogState& state);
  void push_update_dialog_state(const UpdateDialogState& state);
  void close_update_dialog();

  // Command bodies.
  std::optional<UpdateDialogState> dialog_state() const;
  void update_remind_later();
  void update_skip_version();
  void update_set_auto_install(bool enabled);
  void update_relaunch();

  // Waits until no task is queued or running (tests and shutdown).
  void wait_idle();
  bool operation_running() const { return running_.load(); }
  // The version checks compare against: the running one, or the one this process
  // installed since it started.
  std::string installed_version() const;
  bool has_pending_update() const;
  void drop_pending_update();

 private:
  Updater(shell::App& app, UpdaterOptions options);
  void run_check(bool silent);
  void download_and_install_update(Release release);
  void report_check_failure(bool silent, const std::string& text);
  void report_install_failure(const std::string& text);
  void open_update_dialog_window(const UpdateDialogState& state);
  std::int64_t now_seconds() const;
  UpdatePrefs load_prefs() const;
  void save_prefs(const UpdatePrefs& prefs) const;
  void post_task(std::function<void()> task);

  shell::App& app_;
  UpdaterOptions options_;
  mutable std::mutex pending_mu_;
  std::optional<Release> pending_;
  mutable std::mutex dialog_mu_;
  std::optional<UpdateDialogState> dialog_;
  std::atomic<bool> running_{false};
  mutable std::mutex installed_mu_;
  std::string installed_version_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace voxkite::updater
