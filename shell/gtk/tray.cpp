#include "shell/gtk/tray.hpp"

#include "base/log.hpp"
#include "shell/gtk/glib_error.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace voxkite::shell::gtk {

namespace {

class TrayMenuItem final : public MenuItem {
 public:
  TrayMenuItem(std::string id, std::string text) : id_(std::move(id)), text_(std::move(text)) {
    item_ = gtk_menu_item_new_with_label(text_.c_str());
    g_object_ref_sink(item_);
  }
  ~TrayMenuItem() override { g_object_unref(item_); }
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

class TrayMenu final : public Menu {
 public:
  explicit TrayMenu(std::vector<std::shared_ptr<TrayMenuItem>> items) : items_(std::move(items)) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (auto& i : items_) gtk_menu_shell_append(GTK_MENU_SHELL(menu_), i->widget());
    gtk_widget_show_all(menu_);
  }
  ~TrayMenu() override { g_object_unref(menu_); }
  GtkWidget* widget() { return menu_; }
  const std::vector<std::shared_ptr<TrayMenuItem>>& items() const { return items_; }

 private:
  std::vector<std::shared_ptr<TrayMenuItem>> items_;
  GtkWidget* menu_;
};

constexpr const char* kTrayHost = "org.kde.StatusNotifierWatcher";

// The indicator talks to the panel over the session bus, and gives up for good when
// its one try to reach that bus fails (a bus that is late or slow to accept at start).
// So the tray reaches the bus itself first, trying again until it can, and builds the
// indicator on that connection (GLib's shared one, which the indicator then finds).
//
// The indicator is built only once a tray host (the panel's watcher) is on the bus,
// and never falls back to an icon of its own: where no panel shows tray icons (GNOME
// as Debian ships it, a bare compositor) that icon shows nowhere, and the library's
// fallback crashed there. A host that comes later gets the item then; one that goes
// leaves the indicator waiting for the next, which it registers with by itself.
class IndicatorTray final : public Tray {
 public:
  App* app = nullptr;
  std::string id;
  std::string icon_dir;
  std::string icon_name;
  std::shared_ptr<TrayMenu> menu;
  std::function<void()> announced;
  std::function<void(App&, bool)> host_changed;
  AppIndicator* indicator = nullptr;

  IndicatorTray() : cancel_(g_cancellable_new()) {}
  ~IndicatorTray() override {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    if (retry_) g_source_remove(retry_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (indicator) {
      g_signal_handlers_disconnect_by_data(indicator, this);
      g_object_unref(indicator);
    }
    if (bus_) g_object_unref(bus_);
  }

  std::optional<bool> host_present() const override { return host_; }

  void reach_bus() { g_bus_get(G_BUS_TYPE_SESSION, cancel_, on_bus, this); }

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);  // the tray is gone
      return;
    }
    auto* tray = static_cast<IndicatorTray*>(self);
    if (bus)
      tray->build(bus);
    else
      tray->bus_failed(take_error(error));
  }

  void bus_failed(const std::string& cause) {
    if (failures_++ == 0) {
      log::err("[voxkite] tray: the session bus cannot be reached ({}); trying again until it can", cause);
      // Nothing else waits for a tray that may be a while.
      announce();
    }
    // 0.5 s, 1 s, 2 s, then every 4 s.
    const guint pause = 250u << std::min(failures_, 4);
    retry_ = g_timeout_add(pause, [](gpointer self) -> gboolean {
      auto* tray = static_cast<IndicatorTray*>(self);
      tray->retry_ = 0;
      tray->reach_bus();
      return G_SOURCE_REMOVE;
    }, this);
  }

  void build(GDBusConnection* bus) {
    bus_ = bus;
    if (failures_ > 0) log::err("[voxkite] tray: the session bus answered after {} failed tries", failures_);
    watch_ = g_bus_watch_name_on_connection(bus_, kTrayHost, G_BUS_NAME_WATCHER_FLAGS_NONE, on_host_appeared,
                                            on_host_vanished, this, nullptr);
  }

  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    if (!tray->indicator) tray->build_indicator();
    tray->set_host(true);
  }
  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    if (tray->host_.value_or(true)) log::out("[voxkite] tray: no tray host on the session bus ({})", kTrayHost);
    tray->set_host(false);
    // Found missing: nothing waits for a panel that may never come.
    tray->announce();
  }
  void set_host(bool present) {
    if (host_ == present) return;
    host_ = present;
    if (host_changed && app) host_changed(*app, present);
  }

  void build_indicator() {
    indicator = app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
      log::err("[voxkite] tray: the tray icon could not be created");
      announce();
      return;
    }
    // No icon of the indicator's own when the host goes (see above): the class's
    // fallback is what the library calls for one, and it checks for none.
    if (auto* klass = APP_INDICATOR_GET_CLASS(indicator)) {
      klass->fallback = nullptr;
      klass->unfallback = nullptr;
    }
    // Emitted with the watcher's answer to the registration, or when there is none.
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), this);
    app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
    app_indicator_set_icon_full(indicator, icon_name.c_str(), "");
    app_indicator_set_menu(indicator, GTK_MENU(menu->widget()));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  void announce() {
    if (auto done = std::exchange(announced, nullptr)) done();
  }
  static void on_connection_changed(AppIndicator*, gboolean, gpointer self) {
    static_cast<IndicatorTray*>(self)->announce();
  }

  GCancellable* cancel_;
  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  std::optional<bool> host_;  // none: the bus has not answered yet
  guint retry_ = 0;
  int failures_ = 0;
};

using MenuHandler = std::function<void(App&, const std::string&)>;
// One per item's "activate" connection; freed with the connection.
struct MenuClick {
  App* app;
  std::string id;
  std::shared_ptr<MenuHandler> handler;
};
void on_menu_activate(::GtkMenuItem*, gpointer p) {
  auto* c = static_cast<MenuClick*>(p);
  if (*c->handler) (*c->handler)(*c->app, c->id);
}
void on_menu_click_free(gpointer p, GClosure*) { delete static_cast<MenuClick*>(p); }

}  // namespace

std::expected<std::shared_ptr<MenuItem>, std::string> make_menu_item(std::string id, std::string text) {
  return std::make_shared<TrayMenuItem>(std::move(id), std::move(text));
}

std::expected<std::shared_ptr<Menu>, std::string> make_menu(const std::vector<std::shared_ptr<MenuItem>>& items) {
  std::vector<std::shared_ptr<TrayMenuItem>> own;
  for (auto& i : items) {
    auto impl = std::dynamic_pointer_cast<TrayMenuItem>(i);
    if (!impl) return std::unexpected(std::string("menu item of another shell"));
    if (gtk_widget_get_parent(impl->widget())) return std::unexpected("menu item `" + i->id() + "` is in a menu already");
    own.push_back(std::move(impl));
  }
  return std::make_shared<TrayMenu>(std::move(own));
}

std::expected<Image, std::string> decode_png(const std::uint8_t* data, std::size_t size) {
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

std::expected<std::shared_ptr<Tray>, std::string> make_tray(App& app, const std::string& dir, TrayConfig config,
                                                            std::function<void()> announced) {
  auto menu = std::dynamic_pointer_cast<TrayMenu>(config.menu);
  if (!menu) return std::unexpected(std::string("the tray needs a menu"));
  if (config.icon.png.empty()) return std::unexpected(std::string("the tray needs an icon image"));
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::unexpected("create " + dir + ": " + g_strerror(errno));
  std::string icon_name = config.id + "-" + std::to_string(getpid());
  std::string file = dir + "/" + icon_name + ".png";
  GError* error = nullptr;
  if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(config.icon.png.data()),
                           static_cast<gssize>(config.icon.png.size()), &error))
    return std::unexpected("write tray icon: " + take_error(error));
  auto tray = std::make_shared<IndicatorTray>();
  tray->app = &app;
  tray->host_changed = std::move(config.on_host_changed);
  tray->id = config.id;
  tray->icon_dir = dir;
  tray->icon_name = icon_name;
  tray->announced = std::move(announced);
  tray->menu = menu;
  auto handler = std::make_shared<MenuHandler>(std::move(config.on_menu_event));
  for (auto& item : menu->items()) {
    auto* ctx = new MenuClick{&app, item->id(), handler};
    g_signal_connect_data(item->widget(), "activate", G_CALLBACK(on_menu_activate), ctx, on_menu_click_free,
                          G_CONNECT_DEFAULT);
  }
  tray->reach_bus();
  return tray;
}

}  // namespace voxkite::shell::gtk
