// GLib reports failures as a GError the caller must free; the shell turns them into
// its error texts with this one helper so that none is leaked or left unnamed.
//
// Threads: any thread.
#pragma once

#include <glib.h>

#include <string>

namespace voxkite::shell::gtk {

// The error's message ("unknown error" when there is none); frees the error.
inline std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace voxkite::shell::gtk
