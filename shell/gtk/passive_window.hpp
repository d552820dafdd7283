// What makes a GTK window a passive one: always above the others, on every
// workspace, click-through, fully transparent, and shown without ever taking the
// keyboard focus. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace voxkite::shell::gtk {

void set_keep_above(GtkWidget* window, bool on);
void set_on_all_workspaces(GtkWidget* window, bool on);
// An empty input shape: the pointer's clicks go to the window beneath.
void set_click_through(GtkWidget* window, bool on);
void set_transparent(GtkWidget* window, WebKitWebView* view);
// Shows the window; a window that takes no focus is only mapped, never presented,
// so that the window manager is not asked to activate it.
void show_window(GtkWidget* window, bool takes_focus);

}  // namespace voxkite::shell::gtk
