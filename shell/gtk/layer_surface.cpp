#include "shell/gtk/layer_surface.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>

namespace voxkite::shell::gtk {

bool layer_shell_offered() {
  // Asks the display itself: false on X11 and on a compositor without the protocol.
  return gtk_layer_is_supported();
}

bool make_layer_surface(GtkWindow* window) {
  if (!layer_shell_offered()) return false;
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "voxkite");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_layer_set_exclusive_zone(window, -1);  // above panels, pushes nothing aside
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  return true;
}

bool place_layer_surface(GtkWindow* window, int x, int y) {
  if (!gtk_layer_is_layer_window(window)) return false;
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, x);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, y);
  return true;
}

}  // namespace voxkite::shell::gtk
