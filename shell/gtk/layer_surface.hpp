// The capsule, toast and preview on a Wayland display: a window there cannot place itself, so
// where the compositor offers the layer-shell protocol (sway, KWin, Hyprland; not
// mutter) such a window becomes an overlay layer surface placed by its margins from
// the output's top-left corner, never taking the keyboard. Elsewhere (X11, XWayland,
// mutter) windows stay ordinary ones (or unmanaged ones, see web_window.cpp) and these calls change nothing.
// Main thread only; `make_layer_surface` before the window is first shown.
#pragma once

#include <gtk/gtk.h>

namespace voxkite::shell::gtk {

// Whether the program's display offers layer surfaces.
bool layer_shell_offered();
// True when the window became a layer surface.
bool make_layer_surface(GtkWindow* window);
// Moves a layer surface to (x, y) in the output's logical pixels; false when the
// window is no layer surface (the caller then moves it as usual).
bool place_layer_surface(GtkWindow* window, int x, int y);

}  // namespace voxkite::shell::gtk
