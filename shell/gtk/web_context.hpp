// The web context every window shares: the embedded page served from memory on our
// scheme, registered secure and CORS-enabled so that module scripts load and the page
// is a secure context; and the web view's storage and cache in the user's state and
// cache folders.
//
// Threads: main thread; the page's files are looked up there too.
#pragma once

#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace voxkite::shell::gtk {

// `assets` must outlive the context.
WebKitWebContext* make_web_context(const std::string& identifier, const AssetResolver* assets);

}  // namespace voxkite::shell::gtk
