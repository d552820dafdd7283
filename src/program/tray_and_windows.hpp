// The program's own windows and tray: the settings window with its notices, a
// second launch, the tray with its menu and About box, and the monitor layout that
// dictation control keeps. The start-up that puts the subsystems together is in app/.
#pragma once

#include "shell/shell.hpp"
#include "src/program/commands.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite {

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

// The tray items that belong to later subsystems (dictation, updater); an empty one
// does nothing when clicked.
struct TrayActions {
  std::function<void(shell::App&)> toggle_recording;   // main thread
  std::function<void(shell::App&)> check_for_updates;  // interactive; must return at once
};

// The tray's first menu item, registered so that dictation can change its text.
struct TrayRecordItem {
  std::shared_ptr<shell::MenuItem> item;
};

// Whether a tray host shows the tray's icon (its menu is reached there), registered by
// `create_tray`: -1 while not known yet, 0 no, 1 yes. Where there is none, the menu's
// items are the desktop entry's actions (and the program's commands).
struct TrayHost {
  std::shared_ptr<std::atomic<int>> present = std::make_shared<std::atomic<int>>(-1);
  std::optional<bool> known() const {
    const int v = present->load();
    if (v < 0) return std::nullopt;
    return v == 1;
  }
};
// The page event that tells the settings page that what it says of this desktop
// changed (a road's consent, a portal, the tray host): it reads the report again.
inline constexpr std::string_view kDesktopChangedEvent = "desktop:changed";

// Builds the tray, then shows the settings window.
std::expected<void, std::string> create_tray(shell::App& app, TrayActions actions);
void on_tray_menu_event(shell::App& app, const TrayActions& actions, const std::string& id);
// Any thread. The change is posted to the main thread (run at once there), so a
// caller never waits on it and the changes keep their order.
void set_tray_recording_label(shell::App& app, bool recording);
void show_about_dialog(shell::App& app);
// "Version 0.1.23\nvoxkite.app"
std::string about_text(std::string_view version, std::string_view site_url);

}  // namespace voxkite
