#include "platform/window_classes.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <iterator>

namespace voxkite::platform {
namespace {

// Terminals take pasted text but not on Control+V, which they pass to the program
// running inside. Those with a clipboard shortcut use Control+Shift+V.
constexpr std::string_view kClipboardTerminals[] = {
    "gnome-terminal", "gnome-terminal-server", "mate-terminal", "xfce4-terminal",
    "lxterminal", "qterminal", "konsole", "yakuake", "tilix", "terminator", "terminology", "sakura",
    "guake", "tilda", "alacritty", "kitty", "org.wezfurlong.wezterm", "wezterm", "foot", "st",
    "st-256color", "deepin-terminal", "kgx", "org.gnome.console", "io.elementary.terminal", "roxterm",
    "termite", "cool-retro-term", "hyper", "tabby", "x-terminal-emulator",
    // The same terminals by the app id they give themselves on Wayland (KWin names
    // its X11 and Wayland windows alike by these too).
    "org.kde.konsole", "org.kde.yakuake", "org.gnome.terminal", "org.gnome.ptyxis", "footclient",
    "com.gexperts.tilix", "com.raggesilver.blackbox", "com.mitchellh.ghostty",
};

// xterm and its kin have no clipboard shortcut: Shift+Insert pastes the primary
// selection.
constexpr std::string_view kPrimaryTerminals[] = {
    "xterm", "uxterm", "urxvt", "rxvt", "urxvt-unicode", "aterm", "eterm", "mrxvt",
    "kterm", "mlterm", "9term",
};

// Editors that take Control+V for something else and paste the clipboard with
// Shift+Insert: GNU Emacs (Control+V scrolls; Shift+Insert yanks).
constexpr std::string_view kShiftInsertEditors[] = {"emacs"};

// The desktop, panels, docks, trays and notification bubbles: never a text field.
constexpr std::string_view kNotText[] = {
    "xfdesktop", "nemo-desktop", "desktop_window", "plasmashell", "gnome-shell",
    "xfce4-panel", "wrapper-2.0", "mate-panel", "gnome-panel", "budgie-panel", "lxpanel", "lxqt-panel",
    "vala-panel", "fbpanel", "tint2", "polybar", "xmobar", "lemonbar", "i3bar", "plank", "docky",
    "cairo-dock", "latte-dock", "wbar", "trayer", "stalonetray", "peksystray", "xfce4-notifyd", "dunst",
    "notify-osd", "mate-notification-daemon", "conky",
};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view lowered) {
  return std::ranges::find(list, lowered) != std::end(list);
}

}  // namespace

ClassTraits window_class_traits(std::string_view class_name) {
  const std::string lowered = text::ascii_lower(class_name);
  if (listed(kClipboardTerminals, lowered)) return {ClassMeaning::TextField, PasteKeys::ControlShiftV};
  if (listed(kPrimaryTerminals, lowered)) return {ClassMeaning::TextField, PasteKeys::ShiftInsertPrimary};
  if (listed(kShiftInsertEditors, lowered)) return {ClassMeaning::TextField, PasteKeys::ShiftInsert};
  if (listed(kNotText, lowered)) return {ClassMeaning::NotText, PasteKeys::ControlV};
  return {};
}

}  // namespace voxkite::platform
