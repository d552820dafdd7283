// The application on GTK 3 + WebKitGTK 4.1: it owns the windows by label, the web
// context, the trays and the facilities the program asked for, and answers the
// shell's interface (shell/shell.hpp) by handing each concern to its own file:
// windows (web_window), page calls and events (bridge), the shell's own commands
// (builtin_commands), tray (tray), monitors, the desktop's opener and dialogs
// (desktop), the URL-scheme facility (url_scheme), the single-instance guard
// (single_instance) and the process (process).
#include "platform/session.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/builtin_commands.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/monitors.hpp"
#include "shell/gtk/process.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/url_scheme.hpp"
#include "shell/gtk/web_context.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/shell.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process_end.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <pthread.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace voxkite::shell {
namespace gtk {
namespace {

class GtkApp final : public App, private WindowHost {
 public:
  GtkApp(Context context, Builder::Options options)
      : context_(std::move(context)), options_(std::move(options)), builtin_(*this, deep_links_) {}

  ~GtkApp() override {
    if (deferred_idle_) g_source_remove(deferred_idle_);
    if (deferred_limit_) g_source_remove(deferred_limit_);
    if (engine_limit_) g_source_remove(engine_limit_);
  }

  const Context& context() const override { return context_; }

  // Any thread.
  Result run_on_main_thread(std::function<void()> work) override {
    if (on_main_thread()) {
      work();
      return {};
    }
    if (!loop_alive_.load()) return std::unexpected(std::string("the event loop is not running"));
    auto* box = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return {};
  }
  bool on_main_thread() const override { return pthread_equal(pthread_self(), main_thread_); }

  void after_first_window(std::function<void()> work) override {
    later_.push_back(std::move(work));
    if (deferred_started_)
      start_deferred_views();
    else
      arm_deferred_limit();
  }

  Window* get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  std::vector<Window*> windows() override {
    std::vector<Window*> out;
    for (auto& [l, w] : windows_) out.push_back(w.get());
    return out;
  }
  std::expected<Window*, std::string> create_window(const WindowConfig& config) override {
    if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (windows_.count(config.label)) return std::unexpected("a window with label `" + config.label + "` already exists");
    auto w = std::make_unique<WebWindow>(static_cast<WindowHost&>(*this), config);
    auto* raw = w.get();
    windows_.emplace(config.label, std::move(w));
    raw->on_first_map = [this] { start_deferred_views(); };
    if (!raw->has_view()) defer(config.label);
    return raw;
  }

  // Any thread: the windows are looked up on the main thread, in the order emitted.
  Result emit(std::string_view event, const Json& payload) override { return emit_to_windows(true, {}, event, payload); }
  Result emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    return emit_to_windows(false, std::string(label), event, payload);
  }

  std::vector<Monitor> available_monitors() override { return gtk::available_monitors(); }
  std::optional<Monitor> primary_monitor() override { return gtk::primary_monitor(); }
  std::optional<Monitor> monitor_from_point(Position p) override { return gtk::monitor_from_point(p); }
  std::optional<Position> cursor_position() override { return gtk::cursor_position(); }
  bool on_monitors_changed(std::function<void()> changed) override { return watch_monitors(std::move(changed)); }

  std::expected<std::shared_ptr<MenuItem>, std::string> create_menu_item(std::string id, std::string text) override {
    return make_menu_item(std::move(id), std::move(text));
  }
  std::expected<std::shared_ptr<Menu>, std::string> create_menu(
      const std::vector<std::shared_ptr<MenuItem>>& items) override {
    return make_menu(items);
  }
  std::expected<Image, std::string> decode_png(const std::uint8_t* data, std::size_t size) override {
    return gtk::decode_png(data, size);
  }
  std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayConfig config) override {
    std::string dir = std::string(g_get_user_runtime_dir()) + "/" + context_.identifier + "/tray";
    ++trays_announcing_;
    auto tray = make_tray(*this, dir, std::move(config), [this] { tray_announced(); });
    if (tray)
      trays_.push_back(*tray);
    else
      tray_announced();
    return tray;
  }

  void show_message_dialog(const MessageDialog& dialog) override { show_message(dialog); }

  Result open_url(std::string_view url) override {
    if (!context_.authority.url_in_scope("opener", url)) return std::unexpected("Not allowed to open url " + std::string(url));
    return open_with_default_program(url);
  }

  Result register_url_schemes() override {
    auto home = user_data_home();
    if (!home) return std::unexpected(home.error());
    // An installation's menu entry first: the desktop's helpers, started with the
    // scheme's registration, then learn of both.
    if (auto menu = register_menu_entry(own_executable(), *home / "applications"); !menu)
      log::err("[voxkite] menu entry: {}", menu.error());
    SchemeRegistration r{deep_links_.schemes(), context_.product_name, own_executable(), *home / "applications"};
    auto done = register_schemes(r);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  void handle_deep_link_arguments(const std::vector<std::string>& args) override {
    auto urls = deep_links_.take(args);
    if (!urls.empty()) (void)emit("deep-link://new-url", Json(urls));
  }

  [[noreturn]] void exit(int code) override { end_process(code); }
  [[noreturn]] void restart() override {
    // The new process must be able to become the primary instance.
    if (single_instance_) single_instance_->release();
    restart_process();
  }

  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    auto home = user_data_home();
    if (!home) return std::unexpected(home.error());
    return *home / context_.identifier;
  }

  // Prepares GTK, the web context and each facility in the order registered.
  Result build();
  // Creates the declared windows, runs the setup hook and starts listening for a
  // second launch.
  Result ready();
  [[noreturn]] void run_loop();

 private:
  // WindowHost
  // Made with the first web view: nothing before needs it, and the first window can
  // go up without waiting for it.
  WebKitWebContext* web_context() override {
    if (!web_context_) web_context_ = make_web_context(context_.identifier, &context_.assets);
    return web_context_;
  }
  WebKitWebView* related_view() override {
    for (auto& [l, w] : windows_)
      if (w->has_view()) return w->view();
    return nullptr;
  }
  // The first window on screen is what the user waits for: the windows built hidden
  // before it is on screen get their pages once it is (or after a while when nothing
  // comes on screen), unless they are needed sooner. The first declared window gets
  // its page once the setup has run, after going up when the setup showed it.
  bool defer_view() override { return !deferred_started_; }
  void view_wanted(const std::string& label) override {
    when_engine_may_start([this, label] {
      if (auto it = windows_.find(label); it != windows_.end()) it->second->attach_view();
    });
  }
  bool open_links_in_browser() const override { return options_.open_links_in_browser; }
  void window_event(Window& w, WindowEvent& e) override {
    if (options_.on_window_event) options_.on_window_event(w, e);
  }
  void page_call(WebWindow& from, JSCValue* message, WebKitScriptMessageReply* reply) override {
    receive_call(*this, from, message, reply, [this](WebWindow& caller, const Invoke& call) { builtin_.handle(caller, call); },
                 options_.invoke_handler);
  }
  void window_destroyed(const std::string& label) override { windows_.erase(label); }

  // Every window, or the one labelled `label` (a flag rather than an optional label:
  // g++ 12 warns falsely about a moved optional string captured here).
  Result emit_to_windows(bool every_window, std::string label, std::string_view event, const Json& payload) {
    return run_on_main_thread([this, every_window, label = std::move(label), script = event_script(event, payload)] {
      for (auto& [l, w] : windows_)
        if (every_window || label == l) w->deliver_event(script);
    });
  }

  // The first web view starts the web engine, which holds the main thread for a
  // quarter of a second or more; a tray item whose registration with the panel is
  // under way would wait for it between its round trips. Views that are only wanted
  // soon (not needed by a script or the focus now) wait for the watcher's answer,
  // for a while at most.
  bool engine_waits() const { return !web_context_ && trays_announcing_ > 0; }
  void when_engine_may_start(std::function<void()> work) {
    if (!engine_waits()) return work();
    engine_waiting_.push_back(std::move(work));
    if (!engine_limit_)
      engine_limit_ = g_timeout_add(kTrayAnnounceLimitMs, [](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        app->engine_limit_ = 0;
        app->trays_announcing_ = 0;
        app->start_engine_waiting();
        return G_SOURCE_REMOVE;
      }, this);
  }
  void tray_announced() {
    if (trays_announcing_ > 0 && --trays_announcing_ == 0) start_engine_waiting();
  }
  void start_engine_waiting() {
    if (engine_limit_) g_source_remove(std::exchange(engine_limit_, 0));
    auto waiting = std::move(engine_waiting_);
    engine_waiting_.clear();
    for (auto& work : waiting) work();
  }

  void defer(const std::string& label) {
    deferred_.push_back(label);
    arm_deferred_limit();
  }
  void arm_deferred_limit() {
    if (!deferred_limit_)
      deferred_limit_ = g_timeout_add(kDeferredViewLimitMs, [](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        app->deferred_limit_ = 0;
        app->start_deferred_views();
        return G_SOURCE_REMOVE;
      }, this);
  }
  // One deferred view per idle turn, below the priority of drawing, so the windows
  // on screen keep being drawn meanwhile.
  // The work handed to `after_first_window` goes first, in the order given.
  void start_deferred_views() {
    deferred_started_ = true;
    if (deferred_idle_ || (deferred_.empty() && later_.empty())) return;
    deferred_idle_ = g_idle_add_full(G_PRIORITY_LOW, [](gpointer self) -> gboolean {
      auto* app = static_cast<GtkApp*>(self);
      if (!app->later_.empty()) {
        auto work = std::move(app->later_.front());
        app->later_.pop_front();
        work();
      } else {
        while (!app->deferred_.empty()) {
          std::string label = std::move(app->deferred_.front());
          app->deferred_.pop_front();
          auto it = app->windows_.find(label);
          if (it == app->windows_.end() || it->second->has_view()) continue;
          if (app->engine_waits()) {
            // Picked up again once the engine may start.
            app->deferred_.push_front(std::move(label));
            app->deferred_idle_ = 0;
            app->when_engine_may_start([app] { app->start_deferred_views(); });
            return G_SOURCE_REMOVE;
          }
          it->second->attach_view();
          break;
        }
      }
      if (!app->later_.empty() || !app->deferred_.empty()) return G_SOURCE_CONTINUE;
      app->deferred_idle_ = 0;
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }

  static constexpr guint kDeferredViewLimitMs = 1500;
  static constexpr guint kTrayAnnounceLimitMs = 250;

  Context context_;
  Builder::Options options_;
  pthread_t main_thread_ = pthread_self();
  std::atomic<bool> loop_alive_{false};
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<WebWindow>> windows_;
  std::deque<std::string> deferred_;  // labels of windows waiting for their web view
  std::deque<std::function<void()>> later_;  // work waiting for the first window on screen
  bool deferred_started_ = false;
  guint deferred_idle_ = 0;
  guint deferred_limit_ = 0;
  std::vector<std::shared_ptr<Tray>> trays_;
  int trays_announcing_ = 0;  // trays whose registration has no answer yet
  std::vector<std::function<void()>> engine_waiting_;
  guint engine_limit_ = 0;
  std::unique_ptr<SingleInstance> single_instance_;
  DeepLinks deep_links_;
  BuiltinCommands builtin_;
};

// What was tried and what is missing, in one sentence a user can check.
std::string no_display_sentence(const platform::Session& session) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  std::string out(kNoDisplayError);
  const std::string wayland = env("WAYLAND_DISPLAY"), x = env("DISPLAY"), backend = env("GDK_BACKEND");
  if (wayland.empty()) {
    out += "WAYLAND_DISPLAY is not set";
  } else {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    const std::string path = wayland.front() == '/' || runtime.empty() ? wayland : runtime + "/" + wayland;
    out += session.wayland() ? "the Wayland compositor at " + path + " did not take GTK's connection"
                             : "no Wayland compositor answers at " + path + " (WAYLAND_DISPLAY)";
  }
  out += x.empty() ? " and DISPLAY is not set"
                   : (session.x_display ? " and the X display \"" + x + "\" did not take GTK's connection"
                                        : " and no X server answers at DISPLAY \"" + x + "\"");
  if (!backend.empty()) out += " (GDK_BACKEND is \"" + backend + "\")";
  return out + ".";
}

Result GtkApp::build() {
  // One display for everything: X11 wherever an X display opens (XWayland on a
  // Wayland desktop), so that the windows, their positions, the clipboard and the X11
  // facilities all meet on it; Wayland only where no X display opens. A GDK_BACKEND
  // set by the user still wins.
  const platform::Session& session = platform::system_session();
  if (session.x_display)
    gdk_set_allowed_backends("x11");
  else if (session.wayland())
    gdk_set_allowed_backends("wayland");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(no_display_sentence(session));
  main_thread_ = pthread_self();

  auto args = fs::own_arguments();
  for (Facility f : options_.facilities) {
    switch (f) {
      case Facility::SingleInstance: {
        auto role = SingleInstance::acquire(context_.identifier, args, current_dir(), single_instance_);
        // A launch that cannot use the guard still gets its window: a second copy is
        // less harm than no program at all.
        if (!role)
          log::err("Starting without single-instance: {}", role.error());
        else if (*role == SingleInstance::Role::HandedOver)
          end_process(0);
        break;
      }
      case Facility::DeepLink: {
        auto settings = context_.plugins.find("deep-link");
        deep_links_.start(settings != context_.plugins.end() ? *settings : Json(), args);
        break;
      }
      case Facility::Opener:
      case Facility::Process:
      case Facility::Dialogs:
        break;  // nothing to prepare: they act on request
    }
  }
  return {};
}

Result GtkApp::ready() {
  loop_alive_ = true;
  for (const auto& config : context_.windows) {
    auto w = create_window(config);
    if (!w) return std::unexpected(w.error());
  }
  if (options_.setup) options_.setup(*this);
  // The first window's page is on its way from the start, shown or not: it is the
  // one the user opens first. (Shown by the setup, its window went up before this.)
  if (!context_.windows.empty()) view_wanted(context_.windows.front().label);
  if (single_instance_)
    single_instance_->start(
        [this](std::vector<std::string> args, std::string cwd) {
          if (options_.on_second_instance) options_.on_second_instance(*this, args, cwd);
        },
        [this](std::string command) -> CommandAction {
          if (!options_.on_command) return std::unexpected(std::string("VoxKite takes no desktop commands."));
          return options_.on_command(*this, command);
        },
        [this](std::function<void()> work) { (void)run_on_main_thread(std::move(work)); });
  return {};
}

void GtkApp::run_loop() {
  loop_alive_ = true;
  g_idle_add(
      [](gpointer self) -> gboolean {
        if (auto r = static_cast<GtkApp*>(self)->ready(); !r) process_end::fatal("Failed to setup app: " + r.error());
        return G_SOURCE_REMOVE;
      },
      this);
  // A polite end (logout, `kill`) ends like Quit: what the program put into the
  // desktop (a compositor's key bindings) is taken back first.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, [](gpointer) -> gboolean { end_process(0); }, nullptr);
  gtk_main();
  loop_alive_ = false;
  end_process(0);
}

class GtkApplication final : public Application {
 public:
  explicit GtkApplication(std::unique_ptr<GtkApp> app) : app_(std::move(app)) {}
  App& handle() override { return *app_; }
  [[noreturn]] void run() override { app_->run_loop(); }
  Result start() override { return app_->ready(); }

 private:
  std::unique_ptr<GtkApp> app_;
};

}  // namespace
}  // namespace gtk

std::expected<std::unique_ptr<Application>, std::string> Builder::build(Context context) {
  auto app = std::make_unique<gtk::GtkApp>(std::move(context), std::move(options_));
  if (auto r = app->build(); !r) return std::unexpected(r.error());
  return std::make_unique<gtk::GtkApplication>(std::move(app));
}

}  // namespace voxkite::shell
