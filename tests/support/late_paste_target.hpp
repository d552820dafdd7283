// A GTK entry that pastes late, as a busy program does: it takes Control+V itself and
// asks for the clipboard's text only 200 ms later. It runs in a process of its own,
// the test program started again with VOXKITE_LATE_PASTE_TARGET set, and speaks the
// protocol of the other GTK targets ("WINDOW <xid>", "READY" once focused,
// "TEXT <hex>" after each change, "CLEAR" on its standard input).
//
// A program that uses it includes this header: its static initializer turns the
// program into the target when asked.
#pragma once

#include "tests/support/text_target.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace voxkite::test {

inline gboolean on_late_paste_key(GtkWidget* entry, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK) || (event->keyval != GDK_KEY_v && event->keyval != GDK_KEY_V)) return FALSE;
  g_timeout_add(200, +[](gpointer field) -> gboolean {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), +[](GtkClipboard*, const gchar* text, gpointer field) {
      if (!text) return;
      gint position = gtk_editable_get_position(GTK_EDITABLE(field));
      gtk_editable_insert_text(GTK_EDITABLE(field), text, -1, &position);
      gtk_editable_set_position(GTK_EDITABLE(field), position);
    }, field);
    return G_SOURCE_REMOVE;
  }, entry);
  return TRUE;
}

[[noreturn]] inline void run_late_paste_target() {
  g_set_prgname("voxkite-target");
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "target slowpaste");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  GtkWidget* field = gtk_entry_new();
  g_signal_connect(field, "changed", G_CALLBACK(on_entry_changed), nullptr);
  g_signal_connect(field, "key-press-event", G_CALLBACK(on_late_paste_key), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  gtk_container_add(GTK_CONTAINER(window), field);
  GIOChannel* commands = g_io_channel_unix_new(0);
  g_io_add_watch(commands, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, field);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  gtk_widget_show_all(window);
  report("WINDOW " + std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
  gtk_widget_grab_focus(field);
  gtk_main();
  _exit(0);
}

inline const bool late_paste_target_mode = [] {
  if (std::getenv("VOXKITE_LATE_PASTE_TARGET")) run_late_paste_target();
  return false;
}();

inline std::unique_ptr<Process> start_late_paste_target() {
  return std::make_unique<Process>(std::vector<std::string>{"/proc/self/exe"},
                                   std::vector<std::string>{"VOXKITE_LATE_PASTE_TARGET=1"}, true);
}

}  // namespace voxkite::test
