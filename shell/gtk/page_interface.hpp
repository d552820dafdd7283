// The script injected into every page at document start: the page's interface to
// the core (see shell/shell.hpp for what it offers).
//
// Threads: any thread (it only builds text).
#pragma once

#include <string>
#include <string_view>

namespace voxkite::shell::gtk {

inline constexpr std::string_view kMessageHandler = "voxkite";

// The script for a window labelled `label` whose calls carry `call_key`;
// `open_links_in_browser` adds the opener's click handler.
std::string page_interface_script(std::string_view label, std::string_view call_key, bool open_links_in_browser);

// A fresh unguessable key for one window's calls.
std::string new_call_key();

}  // namespace voxkite::shell::gtk
