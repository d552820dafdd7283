// The tray icon with its menu (libayatana-appindicator, built once a tray host is on
// the session bus, with no icon of its own where none is), the menus and their items,
// and the PNG decoding that gives the tray its image.
//
// Threads: main thread, every function and member.
#pragma once

#include "shell/shell.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voxkite::shell::gtk {

std::expected<std::shared_ptr<MenuItem>, std::string> make_menu_item(std::string id, std::string text);
// Items made by `make_menu_item`, each in one menu at most.
std::expected<std::shared_ptr<Menu>, std::string> make_menu(const std::vector<std::shared_ptr<MenuItem>>& items);
std::expected<Image, std::string> decode_png(const std::uint8_t* data, std::size_t size);
// The indicator takes its icon from a file: the image is written into `icon_dir`
// (made when missing). A click on an item calls the config's handler with `app`.
// `announced` is called once, when the panel's watcher has answered the item's
// registration or is found missing (the tray then waits for one to come), or when the
// session bus cannot be reached at first (the tray tries again until it can, logging
// the first failure's cause). The config's `on_host_changed` hears each coming and
// going of the watcher, the first answer included.
std::expected<std::shared_ptr<Tray>, std::string> make_tray(App& app, const std::string& icon_dir, TrayConfig config,
                                                            std::function<void()> announced);

}  // namespace voxkite::shell::gtk
