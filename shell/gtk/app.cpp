// The shell on GTK 3 + WebKitGTK 4.1.
#include "shell/gtk/page_interface.hpp"
#include "shell/gtk/passive_window.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/gtk/url_scheme.hpp"
#include "shell/shell.hpp"
#include "base/log.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace voxkite::shell {
namespace gtk {
namespace {

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string current_dir() {
  gchar* dir = g_get_current_dir();
  std::string d = dir ? dir : "";
  g_free(dir);
  return d;
}

std::string own_executable() {
  gchar* p = g_file_read_link("/proc/self/exe", nullptr);
  std::string s = p ? p : "";
  g_free(p);
  return s;
}

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

const json::Node* arg(const std::optional<json::Node>& args, std::string_view key) {
  if (!args || !args->is_object()) return nullptr;
  return args->find(key);
}
std::optional<std::string> string_arg(const std::optional<json::Node>& args, std::string_view key) {
  auto* n = arg(args, key);
  if (!n || !n->is_string()) return std::nullopt;
  return n->text;
}

Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", {{"x", m.x}, {"y", m.y}}},
              {"size", {{"width", m.width}, {"height", m.height}}},
              {"scaleFactor", m.scale_factor}};
}

Monitor monitor_of(GdkMonitor* mon) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(mon, &r);
  int scale = gdk_monitor_get_scale_factor(mon);
  Monitor m;
  const char* model = gdk_monitor_get_model(mon);
  m.name = model ? model : "";
  m.x = r.x * scale;
  m.y = r.y * scale;
  m.width = static_cast<std::uint32_t>(r.width * scale);
  m.height = static_cast<std::uint32_t>(r.height * scale);
  m.scale_factor = scale;
  return m;
}

class AppImpl;

// ---------------------------------------------------------------------------

class WindowImpl final : public Window {
 public:
  WindowImpl(AppImpl& app, const WindowConfig& config);
  ~WindowImpl() override;

  const std::string& label() const override { return label_; }
  Result show() override {
    show_window(window_, takes_focus_);
    return {};
  }
  Result hide() override {
    gtk_widget_hide(window_);
    return {};
  }
  Result set_focus() override {
    // Asked for explicitly: also a window built not to take the focus.
    gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  }
  Result unminimize() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Result minimize() override {
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }
  Result toggle_maximize() override {
    if (is_maximized())
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }
  Result close() override;
  Result destroy() override {
    gtk_widget_destroy(window_);
    return {};
  }
  Result set_size(Size s) override {
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(s.width), static_cast<int>(s.height));
    return {};
  }
  Result set_position(Position p) override {
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(p.x), static_cast<int>(p.y));
    return {};
  }
  Result center() override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* mon = nullptr;
    if (auto* gw = gtk_widget_get_window(window_)) mon = gdk_display_get_monitor_at_window(display, gw);
    if (!mon) mon = gdk_display_get_primary_monitor(display);
    if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
    if (!mon) return std::unexpected(std::string("no monitor"));
    GdkRectangle r{};
    gdk_monitor_get_workarea(mon, &r);
    gtk_window_move(GTK_WINDOW(window_), r.x + (r.width - w) / 2, r.y + (r.height - h) / 2);
    return {};
  }
  Result set_title(std::string_view title) override {
    title_ = std::string(title);
    gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
    return {};
  }
  Result eval(std::string_view script) override {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }
  void eval_with_result(std::string_view body,
                        std::function<void(std::expected<std::string, std::string>)> done) override {
    auto* box = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer user) {
          std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> fn(
              static_cast<std::function<void(std::expected<std::string, std::string>)>*>(user));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!value) {
            (*fn)(std::unexpected(take_error(error)));
            return;
          }
          std::string text = "null";
          if (!jsc_value_is_undefined(value)) {
            if (char* j = jsc_value_to_json(value, 0)) {
              text = j;
              g_free(j);
            }
          }
          g_object_unref(value);
          (*fn)(text);
        },
        box);
  }
  bool is_visible() const override { return gtk_widget_get_visible(window_); }
  bool is_minimized() const override {
    auto* gw = gtk_widget_get_window(window_);
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
  }
  bool is_maximized() const override { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
  bool is_focused() const override { return gtk_window_is_active(GTK_WINDOW(window_)); }
  std::string title() const override { return title_; }
  double scale_factor() const override { return gtk_widget_get_scale_factor(window_); }
  Size inner_size() const override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    double s = scale_factor();
    return {w * s, h * s};
  }
  Position outer_position() const override {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    double s = scale_factor();
    return {x * s, y * s};
  }
  std::optional<Monitor> current_monitor() const override {
    auto* gw = gtk_widget_get_window(window_);
    if (!gw) return std::nullopt;
    GdkMonitor* mon = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gw);
    if (!mon) return std::nullopt;
    return monitor_of(mon);
  }
  std::string url() const override {
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }
  Result set_always_on_top(bool on) override { return set_keep_above(window_, on), Result{}; }
  Result set_visible_on_all_workspaces(bool on) override { return set_on_all_workspaces(window_, on), Result{}; }
  Result set_ignore_cursor_events(bool on) override { return set_click_through(window_, on), Result{}; }
  Result set_transparent_background() override { return set_transparent(window_, view_), Result{}; }

  GtkWidget* widget() { return window_; }
  WebKitWebView* view() { return view_; }
  bool showing_page() const { return starts_with(url(), std::string(kPageOrigin) + "/"); }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  AppImpl& app_;
  std::string label_;
  std::string title_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool takes_focus_ = true;
};

// ---------------------------------------------------------------------------

class MenuItemImpl final : public MenuItem {
 public:
  MenuItemImpl(std::string id, std::string text) : id_(std::move(id)), text_(std::move(text)) {
    item_ = gtk_menu_item_new_with_label(text_.c_str());
    g_object_ref_sink(item_);
  }
  ~MenuItemImpl() override { g_object_unref(item_); }
  const std::string& id() const override { return id_; }
  Result set_text(std::string_view text) override {
    text_ = std::string(text);
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text_.c_str());
    return {};
  }
  std::string text() const override { return text_; }
  GtkWidget* widget() { return item_; }

 private:
  std::string id_;
  std::string text_;
  GtkWidget* item_;
};

class MenuImpl final : public Menu {
 public:
  explicit MenuImpl(std::vector<std::shared_ptr<MenuItemImpl>> items) : items_(std::move(items)) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (auto& i : items_) gtk_menu_shell_append(GTK_MENU_SHELL(menu_), i->widget());
    gtk_widget_show_all(menu_);
  }
  ~MenuImpl() override { g_object_unref(menu_); }
  GtkWidget* widget() { return menu_; }
  const std::vector<std::shared_ptr<MenuItemImpl>>& items() const { return items_; }

 private:
  std::vector<std::shared_ptr<MenuItemImpl>> items_;
  GtkWidget* menu_;
};

class TrayImpl final : public Tray {
 public:
  AppIndicator* indicator = nullptr;
  std::shared_ptr<MenuImpl> menu;
  ~TrayImpl() override {
    if (indicator) g_object_unref(indicator);
  }
};

// ---------------------------------------------------------------------------

using MenuHandler = std::function<void(App&, const std::string&)>;
struct MenuClick {
  App* app;
  std::string id;
  std::shared_ptr<MenuHandler> handler;
};
void on_menu_activate(GtkMenuItem*, gpointer p) {
  auto* c = static_cast<MenuClick*>(p);
  if (*c->handler) (*c->handler)(*c->app, c->id);
}
void on_menu_click_free(gpointer p, GClosure*) { delete static_cast<MenuClick*>(p); }

class AppImpl final : public App {
 public:
  AppImpl(Context context, Builder::Options options) : context_(std::move(context)), options_(std::move(options)) {}

  const Context& context() const override { return context_; }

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
    auto w = std::make_unique<WindowImpl>(*this, config);
    auto* raw = w.get();
    windows_.emplace(config.label, std::move(w));
    return raw;
  }

  Result emit(std::string_view event, const Json& payload) override { return emit_filtered(std::nullopt, event, payload); }
  Result emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    return emit_filtered(std::string(label), event, payload);
  }

  std::vector<Monitor> available_monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_of(gdk_display_get_monitor(d, i)));
    return out;
  }
  std::optional<Monitor> primary_monitor() override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    return monitor_of(m);
  }
  std::optional<Monitor> monitor_from_point(Position p) override {
    for (auto& m : available_monitors())
      if (p.x >= m.x && p.y >= m.y && p.x < m.x + double(m.width) && p.y < m.y + double(m.height)) return m;
    return std::nullopt;
  }
  std::optional<Position> cursor_position() override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return Position{double(x * scale), double(y * scale)};
  }

  std::expected<std::shared_ptr<MenuItem>, std::string> create_menu_item(std::string id, std::string text) override {
    return std::make_shared<MenuItemImpl>(std::move(id), std::move(text));
  }
  std::expected<std::shared_ptr<Menu>, std::string> create_menu(
      const std::vector<std::shared_ptr<MenuItem>>& items) override {
    std::vector<std::shared_ptr<MenuItemImpl>> own;
    for (auto& i : items) {
      auto impl = std::dynamic_pointer_cast<MenuItemImpl>(i);
      if (!impl) return std::unexpected(std::string("menu item of another shell"));
      if (gtk_widget_get_parent(impl->widget())) return std::unexpected("menu item `" + i->id() + "` is in a menu already");
      own.push_back(std::move(impl));
    }
    return std::make_shared<MenuImpl>(std::move(own));
  }
  std::expected<Image, std::string> decode_png(const std::uint8_t* data, std::size_t size) override {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    if (!gdk_pixbuf_loader_write(loader, data, size, &error) || !gdk_pixbuf_loader_close(loader, &error)) {
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
      return std::unexpected("decode png: " + take_error(error));
    }
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pb) {
      g_object_unref(loader);
      return std::unexpected(std::string("decode png: no image"));
    }
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    Image img;
    img.width = gdk_pixbuf_get_width(rgba);
    img.height = gdk_pixbuf_get_height(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    for (int y = 0; y < img.height; ++y) img.rgba.insert(img.rgba.end(), px + y * stride, px + y * stride + img.width * 4);
    img.png.assign(data, data + size);
    g_object_unref(rgba);
    g_object_unref(loader);
    return img;
  }
  std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayConfig config) override {
    auto menu = std::dynamic_pointer_cast<MenuImpl>(config.menu);
    if (!menu) return std::unexpected(std::string("the tray needs a menu"));
    if (config.icon.png.empty()) return std::unexpected(std::string("the tray needs an icon image"));
    // The indicator takes its icon from a file: the image goes into the runtime folder.
    std::string dir = std::string(g_get_user_runtime_dir()) + "/" + context_.identifier + "/tray";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::unexpected("create " + dir + ": " + g_strerror(errno));
    std::string icon_name = config.id + "-" + std::to_string(getpid());
    std::string file = dir + "/" + icon_name + ".png";
    GError* error = nullptr;
    if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(config.icon.png.data()),
                             static_cast<gssize>(config.icon.png.size()), &error))
      return std::unexpected("write tray icon: " + take_error(error));
    auto tray = std::make_shared<TrayImpl>();
    tray->indicator = app_indicator_new(config.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator) return std::unexpected(std::string("the tray icon could not be created"));
    app_indicator_set_icon_theme_path(tray->indicator, dir.c_str());
    app_indicator_set_icon_full(tray->indicator, icon_name.c_str(), "");
    tray->menu = menu;
    auto handler = std::make_shared<MenuHandler>(std::move(config.on_menu_event));
    for (auto& item : menu->items()) {
      auto* ctx = new MenuClick{this, item->id(), handler};
      g_signal_connect_data(item->widget(), "activate", G_CALLBACK(on_menu_activate), ctx, on_menu_click_free,
                            G_CONNECT_DEFAULT);
    }
    app_indicator_set_menu(tray->indicator, GTK_MENU(menu->widget()));
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    trays_.push_back(tray);
    return tray;
  }

  void show_message_dialog(const MessageDialog& dialog) override {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                          "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(self)); }),
                     nullptr);
    gtk_widget_show(d);
  }

  Result open_url(std::string_view url) override {
    if (!context_.authority.url_in_scope("opener", url)) return std::unexpected("Not allowed to open url " + std::string(url));
    std::string u(url);
    char* argv[] = {const_cast<char*>("xdg-open"), u.data(), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                       &pid, &error))
      return std::unexpected("Failed to open url: " + take_error(error));
    g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
    return {};
  }

  Result register_url_schemes() override {
    auto home = user_data_home();
    if (!home) return std::unexpected(home.error());
    SchemeRegistration r{schemes_, context_.product_name, own_executable(), *home / "applications"};
    auto done = register_schemes(r);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  void handle_deep_link_arguments(const std::vector<std::string>& args) override {
    auto urls = scheme_urls(args);
    if (urls.empty()) return;
    current_urls_ = urls;
    (void)emit("deep-link://new-url", Json(urls));
  }

  [[noreturn]] void exit(int code) override { end_process(code); }
  [[noreturn]] void restart() override {
    if (single_instance_) single_instance_->release();
    auto args = own_arguments();
    std::string exe = own_executable();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    if (argv.empty()) argv.push_back(exe.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      log::err("restart: failed to start {}", exe);
    end_process(0);
  }

  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    auto home = user_data_home();
    if (!home) return std::unexpected(home.error());
    return *home / context_.identifier;
  }

  // --- internal

  std::expected<void, std::string> build();
  Result ready();
  [[noreturn]] void run_loop();

  WebKitWebContext* web_context() { return web_context_; }
  const Builder::Options& options() const { return options_; }
  void window_event(WindowImpl& w, WindowEvent& e) {
    if (options_.on_window_event) options_.on_window_event(w, e);
  }
  void forget_window(const std::string& label) { windows_.erase(label); }
  void handle_call(WindowImpl& window, std::string_view message, std::shared_ptr<Responder::Channel> channel);

 private:
  Result emit_filtered(std::optional<std::string> label, std::string_view event, const Json& payload) {
    std::string script = "window.__VOXKITE_EVENTS__&&window.__VOXKITE_EVENTS__.dispatch(" +
                         json::dump_compact(Json(std::string(event))) + "," + json::dump_compact(payload) + ")";
    return run_on_main_thread([this, label = std::move(label), script = std::move(script)] {
      for (auto& [l, w] : windows_)
        if ((!label || *label == l) && w->showing_page()) w->eval(script);
    });
  }

  std::vector<std::string> scheme_urls(const std::vector<std::string>& args) const {
    std::vector<std::string> urls;
    for (auto& a : args)
      for (auto& s : schemes_)
        if (starts_with(a, s + ":")) {
          urls.push_back(a);
          break;
        }
    return urls;
  }

  void handle_plugin(WindowImpl& caller, const std::string& key, const std::optional<json::Node>& args,
                     const Responder& responder);

  Context context_;
  Builder::Options options_;
  pthread_t main_thread_ = pthread_self();
  std::atomic<bool> loop_alive_{false};
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<WindowImpl>> windows_;
  std::vector<std::shared_ptr<TrayImpl>> trays_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::vector<std::string> schemes_;
  std::vector<std::string> current_urls_;
  std::atomic<int> next_listener_{1};
};

// ---------------------------------------------------------------------------
// Answers to the page go back through the script message reply, on the main thread.

class ReplyChannel final : public Responder::Channel {
 public:
  ReplyChannel(AppImpl& app, WebKitScriptMessageReply* reply, JSCContext* js)
      : app_(app), reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~ReplyChannel() override {
    // Released on the main thread only (WebKit objects are not thread-safe).
    auto* reply = reply_;
    auto* js = js_;
    auto release = [reply, js] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (!app_.run_on_main_thread(release)) {
      // The loop is gone; the process is ending.
    }
  }
  void send(bool ok, std::string json_text) override {
    std::string envelope = std::string(ok ? "{\"ok\":" : "{\"err\":") + json_text + "}";
    auto* reply = reply_;
    auto* js = js_;
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto deliver = [reply, js, envelope = std::move(envelope)] {
      JSCValue* v = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    (void)app_.run_on_main_thread(std::move(deliver));
  }

 private:
  AppImpl& app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

// ---------------------------------------------------------------------------

WindowImpl::WindowImpl(AppImpl& app, const WindowConfig& config) : app_(app), label_(config.label), title_(config.title) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config.width), static_cast<int>(config.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_size) {
    geometry.min_width = static_cast<int>(config.min_size->first);
    geometry.min_height = static_cast<int>(config.min_size->second);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_size) {
    geometry.max_width = static_cast<int>(config.max_size->first);
    geometry.max_height = static_cast<int>(config.max_size->second);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window_), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), config.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), config.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), config.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), config.focused && config.focusable);
  takes_focus_ = config.focusable;
  if (config.visible_on_all_workspaces) set_on_all_workspaces(window_, true);
  if (config.position) gtk_window_move(GTK_WINDOW(window_), int(config.position->first), int(config.position->second));
  if (config.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  const auto& ctx = app.context();
  if (!ctx.window_icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, ctx.window_icon_png.data(), ctx.window_icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
        GdkPixbuf* icon = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
      }
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler.data(), nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::voxkite", G_CALLBACK(on_script_message), this);
  auto script = page_interface_script(label_, app.options().open_links_in_browser);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(), "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);

  std::string url = config.url;
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "/" + url).c_str());
  if (config.visible) show();
}

WindowImpl::~WindowImpl() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    gtk_widget_destroy(window_);
  }
  if (content_) g_object_unref(content_);
}

Result WindowImpl::close() {
  WindowEvent e(WindowEventKind::CloseRequested);
  app_.window_event(*this, e);
  if (e.close_prevented()) return {};
  gtk_widget_destroy(window_);  // `this` is gone afterwards
  return {};
}

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  WindowEvent e(WindowEventKind::CloseRequested);
  w->app_.window_event(*w, e);
  return e.close_prevented() ? TRUE : FALSE;
}

void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  WindowEvent e(WindowEventKind::Destroyed);
  w->app_.window_event(*w, e);
  g_signal_handlers_disconnect_by_data(w->view_, w);
  g_signal_handlers_disconnect_by_data(w->content_, w);
  g_signal_handlers_disconnect_by_data(w->window_, w);
  w->window_ = nullptr;
  std::string label = w->label_;
  w->app_.forget_window(label);  // deletes w
}

gboolean WindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  WindowEvent e(WindowEventKind::Focused);
  w->app_.window_event(*w, e);
  return FALSE;
}

gboolean WindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  WindowEvent e(WindowEventKind::Unfocused);
  w->app_.window_event(*w, e);
  return FALSE;
}

// The web views show the embedded page and nothing else: any other navigation is
// refused; a link the user followed to a web or mail address goes to the default
// browser instead.
gboolean WindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  bool ours = starts_with(uri, std::string(kPageOrigin) + "/") || uri == kPageOrigin || uri == "about:blank";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  bool followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                  type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!ours && followed && webkit_navigation_action_is_user_gesture(action) && w->app_.options().open_links_in_browser)
    (void)w->app_.open_url(uri);
  return TRUE;
}

gboolean WindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (!w->showing_page()) {
    // Calls are accepted from the embedded page only.
    webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the embedded page");
    return TRUE;
  }
  std::string message;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    message = s ? s : "";
    g_free(s);
  }
  auto channel = std::make_shared<ReplyChannel>(w->app_, reply, jsc_value_get_context(value));
  w->app_.handle_call(*w, message, std::move(channel));
  return TRUE;
}

// ---------------------------------------------------------------------------

void AppImpl::handle_call(WindowImpl& window, std::string_view message, std::shared_ptr<Responder::Channel> channel) {
  auto parsed = json::parse(message);
  const json::Node* cmd = parsed && parsed->is_object() ? parsed->find("cmd") : nullptr;
  if (!cmd || !cmd->is_string()) {
    channel->send(false, json::dump_compact(Json("malformed call")));
    return;
  }
  Invoke call;
  call.command = cmd->text;
  call.window_label = window.label();
  call.app = this;
  call.responder = Responder(call.command, std::move(channel));
  const json::Node* bytes = parsed->find("bytes");
  if (bytes && bytes->kind == json::Kind::Bool && bytes->boolean) {
    call.args = std::nullopt;
  } else if (const json::Node* args = parsed->find("args")) {
    call.args = *args;
  } else {
    call.args = json::Node{.kind = json::Kind::Object};
  }
  if (starts_with(call.command, "plugin:")) {
    handle_plugin(window, call.command, call.args, call.responder);
    return;
  }
  bool ours = options_.invoke_handler && options_.invoke_handler(call);
  if (!ours && !call.responder.answered()) call.responder.reject(Json("Command " + call.command + " not found"));
}

void AppImpl::handle_plugin(WindowImpl& caller, const std::string& key, const std::optional<json::Node>& args,
                            const Responder& responder) {
  if (!context_.authority.allows(key, caller.label())) {
    responder.reject(Json(key + " not allowed by ACL"));
    return;
  }
  auto ok = [&](const Json& v) { responder.resolve(json::dump_compact(v)); };
  auto done = [&](const Result& r) {
    if (r)
      ok(nullptr);
    else
      responder.reject(Json(r.error()));
  };
  auto target = [&]() -> Window* {
    auto label = string_arg(args, "label");
    return get_window(label ? *label : caller.label());
  };
  const std::string cmd = key.substr(std::string("plugin:").size());

  if (cmd == "event|listen") return ok(next_listener_.fetch_add(1));
  if (cmd == "event|unlisten") return ok(nullptr);
  if (cmd == "event|emit" || cmd == "event|emit_to") {
    auto event = string_arg(args, "event");
    if (!event) return responder.reject(Json("missing event name"));
    Json payload = nullptr;
    if (auto* p = arg(args, "payload")) payload = json::to_json(*p);
    if (cmd == "event|emit") return done(emit(*event, payload));
    std::optional<std::string> label = string_arg(args, "target");
    if (!label)
      if (auto* t = arg(args, "target"); t && t->is_object())
        if (auto* l = t->find("label"); l && l->is_string()) label = l->text;
    if (!label) return responder.reject(Json("missing target window"));
    return done(emit_to(*label, *event, payload));
  }
  if (cmd == "opener|open_url") {
    auto url = string_arg(args, "url");
    if (!url) return responder.reject(Json("missing url"));
    return done(open_url(*url));
  }
  if (cmd == "process|exit") {
    int code = 0;
    if (auto* c = arg(args, "code"))
      if (auto v = c->as_int64()) code = static_cast<int>(*v);
    exit(code);
  }
  if (cmd == "process|restart") restart();
  if (cmd == "dialog|message") {
    MessageDialog d;
    d.message = string_arg(args, "message").value_or("");
    d.title = string_arg(args, "title").value_or(context_.product_name);
    show_message_dialog(d);
    return ok(nullptr);
  }
  if (cmd == "deep-link|get_current") return current_urls_.empty() ? ok(nullptr) : ok(Json(current_urls_));
  if (cmd == "app|name") return ok(context_.package.name);
  if (cmd == "app|version") return ok(context_.package.version);
  if (cmd == "app|identifier") return ok(context_.identifier);

  if (starts_with(cmd, "window|")) {
    Window* w = target();
    if (!w) return responder.reject(Json("window not found"));
    std::string op = cmd.substr(7);
    if (op == "close") return done(w->close());
    if (op == "hide") return done(w->hide());
    if (op == "show") return done(w->show());
    if (op == "set_focus") return done(w->set_focus());
    if (op == "destroy") return done(w->destroy());
    if (op == "internal_toggle_maximize") return done(w->toggle_maximize());
    if (op == "start_dragging") {
      auto* impl = static_cast<WindowImpl*>(w);
      GdkDisplay* d = gdk_display_get_default();
      GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(impl->widget()), 1, x, y, GDK_CURRENT_TIME);
      return ok(nullptr);
    }
    if (op == "is_visible") return ok(w->is_visible());
    if (op == "is_focused") return ok(w->is_focused());
    if (op == "is_maximized") return ok(w->is_maximized());
    if (op == "is_minimized") return ok(w->is_minimized());
    if (op == "title") return ok(w->title());
    if (op == "scale_factor") return ok(w->scale_factor());
    if (op == "inner_size") {
      auto s = w->inner_size();
      return ok(Json{{"width", s.width}, {"height", s.height}});
    }
    if (op == "outer_position" || op == "inner_position") {
      auto p = w->outer_position();
      return ok(Json{{"x", p.x}, {"y", p.y}});
    }
    if (op == "current_monitor") {
      auto m = w->current_monitor();
      return m ? ok(monitor_json(*m)) : ok(nullptr);
    }
    if (op == "primary_monitor") {
      auto m = primary_monitor();
      return m ? ok(monitor_json(*m)) : ok(nullptr);
    }
    if (op == "available_monitors") {
      Json list = Json::array();
      for (auto& m : available_monitors()) list.push_back(monitor_json(m));
      return ok(list);
    }
    if (op == "cursor_position") {
      auto p = cursor_position();
      return p ? ok(Json{{"x", p->x}, {"y", p->y}}) : ok(nullptr);
    }
  }
  // Granted, but not a facility this shell has.
  responder.reject(Json("Command " + key + " not found"));
}

// ---------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<AppImpl*>(self);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  auto asset = app->context().assets ? app->context().assets(path)
                                     : std::expected<PageAsset, std::string>(std::unexpected(std::string("no page")));
  GBytes* bytes = nullptr;
  std::string content_type = "text/plain";
  int status = 200;
  const char* reason = "OK";
  if (asset) {
    bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    content_type = asset->content_type;
  } else {
    std::string text = "not found: " + path;
    bytes = g_bytes_new(text.data(), text.size());
    status = 404;
    reason = "Not Found";
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin.data());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::expected<void, std::string> AppImpl::build() {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("failed to initialise GTK (no display?)"));
  main_thread_ = pthread_self();

  // Page storage and cookies persist between runs, in the application's data folder.
  // The web view's own storage is local machine state, kept apart from the roaming
  // application data folder: the settings module moves that folder aside once (an
  // older installation's data), which must never take a live web view store with it.
  std::string data_dir = std::string(g_get_user_state_dir()) + "/" + context_.identifier + "/webview";
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + context_.identifier + "/webview";
  WebKitWebsiteDataManager* manager =
      data_dir.empty() ? webkit_website_data_manager_new(nullptr)
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                         cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(web_context_, kPageScheme.data(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme.data());

  auto args = own_arguments();
  for (Facility f : options_.facilities) {
    switch (f) {
      case Facility::SingleInstance: {
        auto role = SingleInstance::acquire(context_.identifier, args, current_dir(), single_instance_);
        if (!role) return std::unexpected("single instance: " + role.error());
        if (*role == SingleInstance::Role::HandedOver) end_process(0);
        break;
      }
      case Facility::DeepLink: {
        if (auto dl = context_.plugins.find("deep-link"); dl != context_.plugins.end() && dl->is_object()) {
          auto desktop = dl->find("desktop");
          if (desktop != dl->end() && desktop->is_object()) {
            auto schemes = desktop->find("schemes");
            if (schemes != desktop->end() && schemes->is_array())
              for (auto& s : *schemes)
                if (s.is_string()) schemes_.push_back(s.get<std::string>());
          }
        }
        current_urls_ = scheme_urls(args);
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

Result AppImpl::ready() {
  loop_alive_ = true;
  for (const auto& config : context_.windows) {
    auto w = create_window(config);
    if (!w) return std::unexpected(w.error());
  }
  if (options_.setup) options_.setup(*this);
  if (single_instance_)
    single_instance_->start([this](std::vector<std::string> args, std::string cwd) {
      if (options_.on_second_instance) options_.on_second_instance(*this, args, cwd);
    });
  return {};
}

void AppImpl::run_loop() {
  loop_alive_ = true;
  g_idle_add(
      [](gpointer self) -> gboolean {
        if (auto r = static_cast<AppImpl*>(self)->ready(); !r) {
          log::err("Failed to setup app: {}", r.error());
          end_process(101);
        }
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_main();
  loop_alive_ = false;
  end_process(0);
}

class ApplicationImpl final : public Application {
 public:
  explicit ApplicationImpl(std::unique_ptr<AppImpl> app) : app_(std::move(app)) {}
  App& handle() override { return *app_; }
  [[noreturn]] void run() override { app_->run_loop(); }
  Result start() override { return app_->ready(); }

 private:
  std::unique_ptr<AppImpl> app_;
};

}  // namespace
}  // namespace gtk

std::expected<std::unique_ptr<Application>, std::string> Builder::build(Context context) {
  auto app = std::make_unique<gtk::AppImpl>(std::move(context), std::move(options_));
  if (auto r = app->build(); !r) return std::unexpected(r.error());
  return std::make_unique<gtk::ApplicationImpl>(std::move(app));
}

}  // namespace voxkite::shell
