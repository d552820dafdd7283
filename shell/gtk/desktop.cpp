#include "shell/gtk/desktop.hpp"

#include "shell/gtk/glib_error.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>

namespace voxkite::shell::gtk {

Result open_with_default_program(std::string_view url) {
  std::string u(url);
  char* argv[] = {const_cast<char*>("xdg-open"), u.data(), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &error))
    return std::unexpected("Failed to open url: " + take_error(error));
  g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  return {};
}

namespace {

// The width in pixels that `text` takes in the widget's font, bold as window
// managers draw titles.
int bold_text_width(GtkWidget* widget, const std::string& text) {
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, nullptr);
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string markup = std::string("<b>") + escaped + "</b>";
  g_free(escaped);
  pango_layout_set_markup(layout, markup.c_str(), -1);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  return width;
}

}  // namespace

// The information icon beside the text, and OK.
void show_message(const MessageDialog& dialog) {
  GtkWidget* d = gtk_dialog_new_with_buttons(dialog.title.c_str(), nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, "_OK",
                                             GTK_RESPONSE_OK, nullptr);
  gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(row), 16);
  gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG), FALSE,
                     FALSE, 0);
  GtkWidget* text = gtk_label_new(dialog.message.c_str());
  gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
  gtk_label_set_selectable(GTK_LABEL(text), FALSE);
  gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(d))), row, TRUE, TRUE, 0);
  // A dialog as narrow as its text gets its title cut short by the window manager
  // ("Abo…ite"): leave room for the whole title beside the frame's icon and buttons.
  gtk_widget_set_size_request(d, std::max(320, bold_text_width(d, dialog.title) * 3 / 2 + 160), -1);
  gtk_widget_show_all(row);
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(self)); }),
                   nullptr);
  gtk_widget_show(d);
}

}  // namespace voxkite::shell::gtk
