/*
 * Brings the program up in a fixed order and then keeps its main window and tray working together.
 * `run` wires the optional hooks of `Subsystems` into the shell builder, builds the context and
 * enters the event loop; the shell calls back into `setup_app`, which registers shared states
 * before the workers that look them up and ends with the tray. Later entry points, such as tray
 * clicks, a second launch or a notice, end in main-thread work that finds the window by its label
 * "main". Closing that window only hides it, so the lookup keeps working. The tray keeps a plain
 * pointer to the `Subsystems` held by `run`, which must outlive it.
 */
#include "src/lib.hpp"

#include "src/auth.hpp"

#include "build_config.hpp"
#include "src/app_context.hpp"
#include "src/app_icons.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

#include <cstdlib>
#include <optional>

namespace voxkite {

namespace {

// The dash is spelled as its UTF-8 bytes, so the text does not depend on the encoding of the
// source file.
constexpr std::string_view kMicrophoneOffToast =
    "Microphone access is off for VoxKite \xE2\x80\x94 enable it in Windows Settings, then try again.";

// Calls an optional hook, or does nothing when it is empty. The arguments are evaluated before the
// test, so an expression passed here runs even if the hook is absent.
template <typename F, typename... A>
void step(const F& f, A&&... a) {
  if (f) f(std::forward<A>(a)...);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up



void run(Subsystems subsystems) {
  // Runs before anything else, while `subsystems` still holds its hooks; the next statement moves
  // them out.
  step(subsystems.init_crash_reporting);

  // Shared ownership lets the second-launch and setup callbacks hold the same hooks as this frame.
  auto s = std::make_shared<const Subsystems>(std::move(subsystems));
  auto table = std::make_shared<commands::CommandTable>();
  table->add(s->commands);
  auto worker = s->worker ? s->worker : commands::thread_per_call_executor("voxkite-command");

  shell::Builder builder;
  builder
      .single_instance([s](shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
        if (s->on_second_instance)
          s->on_second_instance(app, args, cwd);
        else
          on_second_instance(app, args, cwd);
      })
      .opener(true)
      .process()
      .dialogs()
      .deep_link()
      .setup([s](shell::App& app) { setup_app(app, *s); })
      .on_window_event(on_main_window_event)
      .invoke_handler(commands::invoke_handler(table, worker));

  // The context is built on a thread of its own with a large stack.
  std::optional<shell::Context> context;
  // A plain bool is enough: the thread writes it and `context` by reference, and both are read
  // only after the join.
  bool failed = false;
  auto thread = threads::spawn(
      "voxkite-app-context",
      [&] {
        // The exception is turned into a flag here, so that the starting thread can report it
        // after the join.
        try {
          context = build_app_context(embedded_page_resolver());
        } catch (...) {
          failed = true;
        }
      },
      {.stack_size = 8u * 1024u * 1024u});
  if (!thread) {
    log::err("unable to create thread with 8MiB stack: {}", thread.error());
    std::exit(101);
  }
  thread->join();
  if (failed || !context) {
    log::err("the generated application context failed during its creation");
    std::exit(101);
  }

  auto application = builder.build(std::move(*context));
  if (!application) {
    log::err("error while building the application: {}", application.error());
    std::exit(101);
  }
  (*application)->run();
  std::exit(0);  // not reached: the event loop ends the process
}

// The order matters: the account is bound before its settings are loaded, and the states come
// before the workers. A failure of the URL scheme or the tray is logged and does not stop the
// start. `s` must outlive the tray.
void setup_app(shell::App& app, const Subsystems& s) {
  // 1. The URL scheme, for the current user.
  if (auto r = app.register_url_schemes(); !r) log::err("[voxkite] deep-link register_all: {}", r.error());
  // 2-4. Account data, account and history states.
  step(s.register_user_data_state, app);
  step(s.register_auth_state, app);
  step(s.register_history_state, app);
  // 5. The saved session, with the build's auth service values.
  step(s.init_auth, app, build::kSupabaseUrl, build::kSupabaseAnonKey);
  // 6. The settings of the bound account.
  std::any loaded = s.load_config ? s.load_config(app) : std::any();
  // 7. The preview window.
  step(s.precreate_preview_window, app);
  // Registered only when there is a closer, so `open_settings_with_notice` has to cope with the
  // state being absent.
  if (s.close_preview) app.manage(PreviewCloser{s.close_preview});
  // 8. Microphone consent.
  if (s.microphone_access_allowed && !s.microphone_access_allowed()) {
    // The toast, shown for 3200 ms, follows only if the privacy settings opened. Without a consent
    // check, access counts as allowed.
    if (s.open_microphone_privacy_settings && s.open_microphone_privacy_settings())
      step(s.emit_toast, app, std::string(kMicrophoneOffToast), 3200u);
  }
  // The states a push-to-talk press may look up exist before the dictation set-up
  // starts the keyboard-hook worker.
  step(s.register_live_stt_slot, app);
  step(s.register_stt_token_slot, app);
  if (s.load_config) step(s.register_config_state, app, loaded);
  // 9. Dictation: windows, shortcuts, push-to-talk.
  if (s.load_config) step(s.setup_dictation, app, loaded);
  // 12. Keep-alive.
  step(s.spawn_api_keepalive);
  // 14. The tray, which shows the settings window.
  if (auto r = create_tray(app, s); !r) log::err("[zerin] tray init failed: {}", r.error());
  // 15-16. Updates.
  step(s.register_update_state, app);
  step(s.spawn_update_check_thread, app);
}

void on_main_window_event(shell::Window& window, shell::WindowEvent& event) {
  // Other windows and other events pass through untouched.
  if (window.label() != "main" || event.kind() != shell::WindowEventKind::CloseRequested) return;
  // The close must be stopped before hiding, or the window would be destroyed and
  // `show_settings_on_main` could not find it again.
  event.prevent_close();
  (void)window.hide();
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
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
  // There is no default case, so a compiler can warn when a new kind is added without a name.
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
  // The posted work may run after this function has returned, so it carries the app's address, and
  // the app must live until then.
  shell::App* handle = &app;
  if (auto r = app.run_on_main_thread([handle] { show_settings_on_main(*handle); }); !r)
    log::err("[zerin] show_settings: failed to dispatch to main thread: {}", r.error());
}

void show_settings_on_main(shell::App& app) {
  // Restoring comes before showing and focusing. The script then reads `offsetHeight`, which makes
  // the page compute its layout at once.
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
  // The closer runs on the calling thread, before the window work is posted, and so must be
  // callable from there.
  if (auto* closer = app.try_state<PreviewCloser>(); closer && closer->close) closer->close(app);
  shell::App* handle = &app;
  // The message is copied into the closure because the caller's view may be gone when the work
  // runs.
  if (auto r = app.run_on_main_thread(
          [handle, kind, text = std::string(message)] { open_settings_with_notice_on_main(*handle, kind, text); });
      !r)
    log::err("[zerin] open_settings_with_notice: failed to dispatch to main thread: {}", r.error());
}

void open_settings_with_notice_on_main(shell::App& app, NoticeKind kind, const std::string& message) {
  show_settings_on_main(app);
  if (auto r = app.emit("settings:show-notice", settings_notice_payload(kind, message)); !r)
    log::err("[voxkite] failed to emit {}: {}", "settings:show-notice", r.error());
}

std::optional<MonitorLayoutSignature> LayoutSignatureSlot::get() const {
  // Returns a copy, so the caller can use it after the lock is released.
  std::lock_guard lock(mutex_);
  return signature_;
}

void LayoutSignatureSlot::set(MonitorLayoutSignature signature) {
  std::lock_guard lock(mutex_);
  signature_ = std::move(signature);
}

// An empty slot counts as changed. If a monitor is held at scale 100 and `now` says 150, the new
// layout is stored and the result is true; the same layout again gives false. Comparing and
// storing under one lock means that two callers reporting the same change cannot both get true.
bool LayoutSignatureSlot::replace_if_changed(const MonitorLayoutSignature& now) {
  std::lock_guard lock(mutex_);
  if (signature_ && *signature_ == now) return false;
  signature_ = now;
  return true;
}

// One slot serves the whole process; its first use creates it, even when several threads arrive
// together.
LayoutSignatureSlot& latest_layout_signature() {
  static LayoutSignatureSlot slot;
  return slot;
}

void hide_toast_on_main(shell::App& app, const std::function<void(shell::App&)>& hide_toast_window) {
  if (hide_toast_window) hide_toast_window(app);
}

void layout_signature_on_main(shell::App& app,
                              const std::function<MonitorLayoutSignature(shell::App&)>& monitor_layout_signature) {
  // Stores the layout even when it is unchanged; without an operation the held value stays.
  if (monitor_layout_signature) latest_layout_signature().set(monitor_layout_signature(app));
}

void reanchor_windows_on_main(shell::App& app, bool forced,
                              const std::function<void(shell::App&, bool)>& reanchor_windows) {
  if (reanchor_windows) reanchor_windows(app, forced);
}

// ---------------------------------------------------------------------------
// Tray

std::expected<void, std::string> create_tray(shell::App& app, const Subsystems& s) {
  // The ids must match those tested in `on_tray_menu_event`. "toggle_recording" must stay first,
  // because the first item is the one registered for label changes.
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
  // `set_tray_recording_label` finds the item through this state.
  app.manage(TrayRecordItem{items.front()});
  auto png = app_icon_png();
  if (png.empty()) return std::unexpected(std::string("this build has no tray icon image"));
  auto icon = app.decode_png(png.data(), png.size());
  if (!icon) return std::unexpected(icon.error());
  // Only the address is kept for the menu callback, which can run long after this function
  // returns.
  const Subsystems* subsystems = &s;
  auto tray = app.create_tray(shell::TrayConfig{
      .id = "zerin-tray",
      .icon = std::move(*icon),
      .menu = *menu,
      .menu_on_left_click = true,
      .on_menu_event = [subsystems](shell::App& a, const std::string& id) { on_tray_menu_event(a, *subsystems, id); }});
  if (!tray) return std::unexpected(tray.error());
  show_settings(app);
  return {};
}

// An id that matches nothing is ignored, as is an action whose hook is empty.
void on_tray_menu_event(shell::App& app, const Subsystems& s, const std::string& id) {
  if (id == "quit") app.exit(0);
  if (id == "about") return show_about_dialog(app);
  if (id == "settings") return show_settings(app);
  if (id == "check_updates") return step(s.check_for_updates, app);
  if (id == "toggle_recording") return step(s.toggle_recording, app);
}

void set_tray_recording_label(shell::App& app, bool recording) {
  auto* record = app.try_state<TrayRecordItem>();
  // Before the tray menu exists there is nothing to relabel, so the call quietly does nothing.
  if (!record || !record->item) return;
  // The copied pointer keeps the item alive until the posted work has run; `text` points to a
  // literal, which needs no such care.
  auto item = record->item;
  const char* text = recording ? "Stop Recording" : "Start Recording";
  auto r = app.run_on_main_thread([item, text] {
    if (auto done = item->set_text(text); !done) log::err("[zerin] failed to update tray record label: {}", done.error());
  });
  // Reports a failed post; a failed text change is logged inside the posted work.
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
