// What the desktop does for the shell: opening an address with the user's default
// program for it (xdg-open: the browser for web addresses, the mail program for
// mailto:) and showing a message dialog.
#pragma once

#include "shell/shell.hpp"

#include <string_view>

namespace voxkite::shell::gtk {

// Starts xdg-open with `url` and returns at once; the scope check is the caller's.
// Any thread.
Result open_with_default_program(std::string_view url);
// A non-blocking information dialog with an OK button that closes it. Main thread.
void show_message(const MessageDialog& dialog);

}  // namespace voxkite::shell::gtk
