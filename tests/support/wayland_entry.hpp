// A Wayland-native GTK entry that writes down the keys it gets, for the tests of the
// key roads that must keep a shortcut's keys from the focused application; and the
// main-loop wait those tests share.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace voxkite::test {

// Runs the default main context until `done` holds, at most `limit`.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    g_usleep(5000);
  }
  return done();
}

struct WaylandEntry {
  GtkWidget* window = nullptr;
  std::vector<std::string> keys;
  WaylandEntry() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                       const char* name = gdk_keyval_name(e->keyval);
                       static_cast<WaylandEntry*>(self)->keys.push_back(name ? name : "?");
                       return FALSE;
                     }),
                     this);
    gtk_widget_show_all(window);
  }
  WaylandEntry(const WaylandEntry&) = delete;
  WaylandEntry& operator=(const WaylandEntry&) = delete;
  ~WaylandEntry() { gtk_widget_destroy(window); }
  bool saw(const std::string& key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
};

}  // namespace voxkite::test
