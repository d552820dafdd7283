// Start-up and stop of the program, the setup sequence, the settings window with
// its notices, and the tray with its menu and About box.
//
// Later subsystems plug in through `Subsystems`: a set of setup steps and actions
// (each empty one is skipped) and their page commands. src/subsystems.cpp fills it
// with what this build has.
#pragma once

#include "shell/shell.hpp"
#include "src/commands.hpp"

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite {

struct Subsystems {
  // --- start-up, before the shell is built
  std::function<void()> init_crash_reporting;

  // --- setup steps, called by `setup_app` in this order
  std::function<void(shell::App&)> register_user_data_state;  // no account bound
  std::function<void(shell::App&)> register_auth_state;       // no token, empty URL and key
  std::function<void(shell::App&)> register_history_state;    // unlocked
  std::function<void(shell::App&, std::string_view auth_url, std::string_view anon_key)> init_auth;
  // Returns the settings record with its save path (whatever the settings module
  // keeps them in); handed unchanged to the steps below.
  std::function<std::any(shell::App&)> load_config;
  std::function<void(shell::App&)> precreate_preview_window;
  std::function<bool()> microphone_access_allowed;
  std::function<bool()> open_microphone_privacy_settings;
  std::function<void(shell::App&, std::string message, std::uint32_t duration_ms)> emit_toast;
  // The states the push-to-talk worker may look up; registered before the dictation
  // set-up starts that worker.
  std::function<void(shell::App&)> register_live_stt_slot;
  std::function<void(shell::App&)> register_stt_token_slot;
  std::function<void(shell::App&, const std::any& loaded_config)> register_config_state;
  std::function<void(shell::App&, const std::any& loaded_config)> setup_dictation;
  std::function<void()> spawn_api_keepalive;
  std::function<void(shell::App&)> register_update_state;
  std::function<void(shell::App&)> spawn_update_check_thread;

  // --- actions of the tray and the settings window
  std::function<void(shell::App&)> toggle_recording;     // main thread
  std::function<void(shell::App&)> check_for_updates;    // interactive; must return at once
  std::function<void(shell::App&)> close_preview;        // any thread
  // A second launch's arguments (main thread). Empty: `on_second_instance` below.
  shell::SecondInstanceCallback on_second_instance;

  // --- the page's commands of every built subsystem
  std::vector<commands::Command> commands;
  // Runs the commands marked to run off the main thread.
  commands::Executor worker;
};

// What this build has (src/subsystems.cpp).
Subsystems built_subsystems();

// Starts the program; never returns.
[[noreturn]] void run();
[[noreturn]] void run(Subsystems subsystems);

// The setup hook: registers the shared states, starts the subsystems and builds the
// tray. Main thread, once.
void setup_app(shell::App& app, const Subsystems& s);

// Turns a close request of the settings window into hiding it.
void on_main_window_event(shell::Window& window, shell::WindowEvent& event);

// A second launch: hands the arguments to the URL-scheme facility, sends the first
// "voxkite://" argument to every window as "voxkite-auth-url", then shows the
// settings window.
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// ---------------------------------------------------------------------------
// Settings window and notices

enum class NoticeKind : std::uint8_t { Auth };
std::string_view notice_kind_name(NoticeKind kind);  // "auth"
// {"kind":"auth","message":"..."}
shell::Json settings_notice_payload(NoticeKind kind, std::string_view message);

// Any thread; shown before returning when called on the main thread.
void show_settings(shell::App& app);
void show_settings_on_main(shell::App& app);
// Any thread: closes the preview panel (through `close_preview`), then shows the
// settings window and sends "settings:show-notice" to every window.
void open_settings_with_notice(shell::App& app, NoticeKind kind, std::string_view message);
void open_settings_with_notice_on_main(shell::App& app, NoticeKind kind, const std::string& message);
// The closer of the preview panel that `open_settings_with_notice` runs, registered
// by the setup step when the dictation subsystem provides one.
struct PreviewCloser {
  std::function<void(shell::App&)> close;
};

// One entry of the monitor layout: position, size and the scale factor times 100.
struct MonitorSignatureEntry {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t scale_percent = 100;
  auto operator<=>(const MonitorSignatureEntry&) const = default;
};
using MonitorLayoutSignature = std::vector<MonitorSignatureEntry>;

// The latest monitor layout seen on the main thread.
class LayoutSignatureSlot {
 public:
  std::optional<MonitorLayoutSignature> get() const;
  void set(MonitorLayoutSignature signature);
  // Under one lock: stores `now` when it differs from what is held; true when it did.
  bool replace_if_changed(const MonitorLayoutSignature& now);

 private:
  mutable std::mutex mutex_;
  std::optional<MonitorLayoutSignature> signature_;
};
LayoutSignatureSlot& latest_layout_signature();

// Main-thread work items of dictation control; each runs the operation it is given.
void hide_toast_on_main(shell::App& app, const std::function<void(shell::App&)>& hide_toast_window);
void layout_signature_on_main(shell::App& app,
                              const std::function<MonitorLayoutSignature(shell::App&)>& monitor_layout_signature);
void reanchor_windows_on_main(shell::App& app, bool forced,
                              const std::function<void(shell::App&, bool forced)>& reanchor_windows);

// ---------------------------------------------------------------------------
// Tray

// The tray's first menu item, registered so that dictation can change its text.
struct TrayRecordItem {
  std::shared_ptr<shell::MenuItem> item;
};

std::expected<void, std::string> create_tray(shell::App& app, const Subsystems& s);
void on_tray_menu_event(shell::App& app, const Subsystems& s, const std::string& id);
// Any thread. The change is posted to the main thread (run at once there), so a
// caller never waits on it and the changes keep their order.
void set_tray_recording_label(shell::App& app, bool recording);
void show_about_dialog(shell::App& app);
// "Version 0.1.23\nvoxkite.app"
std::string about_text(std::string_view version, std::string_view site_url);

}  // namespace voxkite
