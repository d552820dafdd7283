#include "shell/gtk/desktop.hpp"

#include "shell/gtk/glib_error.hpp"

#include <gtk/gtk.h>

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

void show_message(const MessageDialog& dialog) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                        dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(self)); }),
                   nullptr);
  gtk_widget_show(d);
}

}  // namespace voxkite::shell::gtk
