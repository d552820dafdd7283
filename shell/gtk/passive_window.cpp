/*
 * Thin wrappers over GTK window calls, each setting one trait independently of the others; only
 * transparency depends on being set early, before the window is realized.
 */
#include "shell/gtk/passive_window.hpp"

namespace voxkite::shell::gtk {

void set_keep_above(GtkWidget* window, bool on) { gtk_window_set_keep_above(GTK_WINDOW(window), on); }

void set_on_all_workspaces(GtkWidget* window, bool on) {
  if (on)
    gtk_window_stick(GTK_WINDOW(window));
  else
    gtk_window_unstick(GTK_WINDOW(window));
}

void set_click_through(GtkWidget* window, bool on) {
  if (!on) {
    // A null region removes the shape, so the whole window takes input again; an empty region does
    // the opposite.
    gtk_widget_input_shape_combine_region(window, nullptr);
    return;
  }
  cairo_region_t* empty = cairo_region_create();
  // Kept by the widget and applied again whenever its window is realized.
  gtk_widget_input_shape_combine_region(window, empty);
  cairo_region_destroy(empty);
}

void set_transparent(GtkWidget* window, WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
    // GTK takes a new visual only before the window is realized.
    if (!gtk_widget_get_realized(window)) gtk_widget_set_visual(window, visual);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  GdkRGBA clear{0, 0, 0, 0};
  // The web view paints its own background, which would otherwise cover the transparent window.
  if (view) webkit_web_view_set_background_color(view, &clear);
}

void show_window(GtkWidget* window, bool takes_focus) {
  gtk_widget_show(window);
  if (takes_focus) gtk_window_present(GTK_WINDOW(window));
}

}  // namespace voxkite::shell::gtk
