#include "shell/gtk/tray.hpp"

#include "shell/gtk/glib_error.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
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

class IndicatorTray final : public Tray {
 public:
  AppIndicator* indicator = nullptr;
  std::shared_ptr<TrayMenu> menu;
  std::function<void()> announced;
  ~IndicatorTray() override {
    if (indicator) {
      g_signal_handlers_disconnect_by_data(indicator, this);
      g_object_unref(indicator);
    }
  }
  static void on_connection_changed(AppIndicator*, gboolean, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    if (auto done = std::exchange(tray->announced, nullptr)) done();
  }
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
  tray->indicator = app_indicator_new(config.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) return std::unexpected(std::string("the tray icon could not be created"));
  // Emitted with the watcher's answer to the registration, or when there is none.
  tray->announced = std::move(announced);
  g_signal_connect(tray->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(IndicatorTray::on_connection_changed),
                   tray.get());
  app_indicator_set_icon_theme_path(tray->indicator, dir.c_str());
  app_indicator_set_icon_full(tray->indicator, icon_name.c_str(), "");
  tray->menu = menu;
  auto handler = std::make_shared<MenuHandler>(std::move(config.on_menu_event));
  for (auto& item : menu->items()) {
    auto* ctx = new MenuClick{&app, item->id(), handler};
    g_signal_connect_data(item->widget(), "activate", G_CALLBACK(on_menu_activate), ctx, on_menu_click_free,
                          G_CONNECT_DEFAULT);
  }
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu->widget()));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

}  // namespace voxkite::shell::gtk
