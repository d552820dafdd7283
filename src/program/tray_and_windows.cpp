/*
 * Keeps the settings window alive behind the tray and moves window and menu work onto the main
 * thread. Functions that may be called elsewhere post a task through run_on_main_thread, and the
 * variants ending in _on_main do the work there. Tray clicks arrive at on_tray_menu_event, which
 * opens a window or runs an action supplied to create_tray. State is shared through objects
 * registered on the app (the record item, the tray host, the preview closer) and through one
 * process-wide layout slot guarded by a mutex.
 */
#include "src/program/tray_and_windows.hpp"

#include "build_config.hpp"
#include "src/program/app_context.hpp"
#include "src/program/app_icons.hpp"
#include "src/account/auth.hpp"
#include "base/log.hpp"

namespace voxkite {

void on_main_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != "main" || event.kind() != shell::WindowEventKind::CloseRequested) return;
  // The window must survive the close request, because show_settings_on_main looks it up again by
  // its label and cannot create a new one.
  event.prevent_close();
  (void)window.hide();
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  // Calls the overload that takes hooks, which keeps its logic apart from the shell. The hooks
  // hold `app` by reference, so they must not outlive it.
  on_second_instance(args, cwd,
                     SecondInstanceHooks{
                         .url_scheme = [&app](const std::vector<std::string>& a) { app.handle_deep_link_arguments(a); },
                         .emit = [&app](std::string_view event, const json::ordered_json& payload) {
                           (void)app.emit(event, payload);
                         },
                         .show_settings = [&app] { show_settings(app); }});
}

// ---------------------------------------------------------------------------
// Settings window and notices

std::string_view notice_kind_name(NoticeKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a kind is added. The return after the switch covers values outside the enum.
  switch (kind) {
    case NoticeKind::Auth:
      return "auth";
  }
  return "auth";
}

shell::Json settings_notice_payload(NoticeKind kind, std::string_view message) {
  return shell::Json{{"kind", std::string(notice_kind_name(kind))}, {"message", std::string(message)}};
}

void show_settings(shell::App& app) {
  // The task may run after this function has returned, so it captures a pointer to the app, which
  // must still exist then.
  shell::App* handle = &app;
  if (auto r = app.run_on_main_thread([handle] { show_settings_on_main(*handle); }); !r)
    log::err("[zerin] show_settings: failed to dispatch to main thread: {}", r.error());
}

void show_settings_on_main(shell::App& app) {
  // The results of the window steps below are ignored, so one failing step does not stop the next.
  // The script at the end reads offsetHeight, which makes the page compute its layout.
  shell::Window* w = app.get_window("main");
  if (!w) {
    log::err("[zerin] show_settings: main window missing");
    return;
  }
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
  (void)w->eval("document.body && document.body.offsetHeight");
}

void open_settings_with_notice(shell::App& app, NoticeKind kind, std::string_view message) {
  // The closer is optional and runs on the calling thread, before the settings window is
  // requested.
  if (auto* closer = app.try_state<PreviewCloser>(); closer && closer->close) closer->close(app);
  shell::App* handle = &app;
  // The message is copied into the task, since the caller's view may be gone by the time it runs.
  if (auto r = app.run_on_main_thread(
          [handle, kind, text = std::string(message)] { open_settings_with_notice_on_main(*handle, kind, text); });
      !r)
    log::err("[zerin] open_settings_with_notice: failed to dispatch to main thread: {}", r.error());
}

void open_settings_with_notice_on_main(shell::App& app, NoticeKind kind, const std::string& message) {
  // A missing window is logged and does not stop the notice from being emitted.
  show_settings_on_main(app);
  if (auto r = app.emit("settings:show-notice", settings_notice_payload(kind, message)); !r)
    log::err("[voxkite] failed to emit {}: {}", "settings:show-notice", r.error());
}

// Returns a copy, so the caller can use the layout without holding the lock.
std::optional<MonitorLayoutSignature> LayoutSignatureSlot::get() const {
  std::lock_guard lock(mutex_);
  return signature_;
}

void LayoutSignatureSlot::set(MonitorLayoutSignature signature) {
  std::lock_guard lock(mutex_);
  signature_ = std::move(signature);
}

bool LayoutSignatureSlot::replace_if_changed(const MonitorLayoutSignature& now) {
  std::lock_guard lock(mutex_);
  // An empty slot counts as changed, so the first call returns true even for a layout without
  // monitors. Comparing and storing under one lock means that of two callers bringing the same new
  // layout, just one gets true.
  if (signature_ && *signature_ == now) return false;
  signature_ = now;
  return true;
}

LayoutSignatureSlot& latest_layout_signature() {
  static LayoutSignatureSlot slot;
  return slot;
}

void hide_toast_on_main(shell::App& app, const std::function<void(shell::App&)>& hide_toast_window) {
  if (hide_toast_window) hide_toast_window(app);
}

void layout_signature_on_main(shell::App& app,
                              const std::function<MonitorLayoutSignature(shell::App&)>& monitor_layout_signature) {
  // The layout is computed before set takes the lock, so the callback may itself read the slot
  // without a deadlock.
  if (monitor_layout_signature) latest_layout_signature().set(monitor_layout_signature(app));
}

void reanchor_windows_on_main(shell::App& app, bool forced,
                              const std::function<void(shell::App&, bool)>& reanchor_windows) {
  if (reanchor_windows) reanchor_windows(app, forced);
}

// ---------------------------------------------------------------------------
// Tray

std::expected<void, std::string> create_tray(shell::App& app, TrayActions actions) {
  // The ids must match those compared in on_tray_menu_event. The recording item must stay first,
  // because items.front() is registered as the item whose label changes.
  static const std::pair<const char*, const char*> kItems[] = {
      {"toggle_recording", "Start Recording"}, {"settings", "Settings"}, {"check_updates", "Check for updates"},
      {"about", "About VoxKite"},              {"quit", "Quit"},
  };
  std::vector<std::shared_ptr<shell::MenuItem>> items;
  for (auto [id, text] : kItems) {
    auto item = app.create_menu_item(id, text);
    if (!item) return std::unexpected(item.error());
    items.push_back(*item);
  }
  auto menu = app.create_menu(items);
  if (!menu) return std::unexpected(menu.error());
  // Registered before the icon is decoded, so the label can still be updated when a later step
  // fails.
  app.manage(TrayRecordItem{items.front()});
  if (!app.try_state<TrayHost>()) app.manage(TrayHost{});
  // The callback below keeps its own shared pointer to the flag, so it writes the same value that
  // TrayHost::known() reads.
  auto host = app.try_state<TrayHost>()->present;
  auto png = app_icon_png();
  if (png.empty()) return std::unexpected(std::string("this build has no tray icon image"));
  auto icon = app.decode_png(png.data(), png.size());
  if (!icon) return std::unexpected(icon.error());
  auto tray = app.create_tray(shell::TrayConfig{
      .id = "zerin-tray",
      .icon = std::move(*icon),
      .menu = *menu,
      .menu_on_left_click = true,
      .on_menu_event = [actions = std::move(actions)](shell::App& a, const std::string& id) {
        on_tray_menu_event(a, actions, id);
      },
      .on_host_changed =
          [host](shell::App& a, bool present) {
            // Stored before the event goes out, so a page that reads the report again in response
            // sees the new value.
            host->store(present ? 1 : 0);
            if (auto r = a.emit(kDesktopChangedEvent, nullptr); !r)
              log::err("[voxkite] failed to emit {}: {}", kDesktopChangedEvent, r.error());
          }});
  if (!tray) return std::unexpected(tray.error());
  show_settings(app);
  return {};
}

// An id without a match, or one whose action is empty, falls through and does nothing.
void on_tray_menu_event(shell::App& app, const TrayActions& actions, const std::string& id) {
  if (id == "quit") app.exit(0);
  if (id == "about") return show_about_dialog(app);
  if (id == "settings") return show_settings(app);
  if (id == "check_updates" && actions.check_for_updates) return actions.check_for_updates(app);
  if (id == "toggle_recording" && actions.toggle_recording) return actions.toggle_recording(app);
}

void set_tray_recording_label(shell::App& app, bool recording) {
  auto* record = app.try_state<TrayRecordItem>();
  if (!record || !record->item) return;
  // The copied shared pointer keeps the menu item alive until the task has run. Both label texts
  // are literals, so capturing a plain pointer to them is enough.
  auto item = record->item;
  const char* text = recording ? "Stop Recording" : "Start Recording";
  auto r = app.run_on_main_thread([item, text] {
    if (auto done = item->set_text(text); !done) log::err("[zerin] failed to update tray record label: {}", done.error());
  });
  if (!r) log::err("[zerin] failed to update tray record label: {}", r.error());
}

std::string about_text(std::string_view version, std::string_view site_url) {
  return "Version " + std::string(version) + "\n" + host_of(site_url);
}

void show_about_dialog(shell::App& app) {
  app.show_message_dialog(
      shell::MessageDialog{.title = "About VoxKite", .message = about_text(app.context().package.version, build::kSiteUrl)});
}

}  // namespace voxkite
