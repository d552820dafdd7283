// link: voxkite_platform
// The one table of window classes: terminals by their X11 class and by the app id
// they give themselves on Wayland paste without Control+V; the desktop's own windows
// are no text field; anything else is left to the accessibility layer.
#include "platform/window_classes.hpp"

#include <gtest/gtest.h>

namespace voxkite::platform {
namespace {

TEST(WindowClasses, TerminalsByClassAndByWaylandAppIdNeverGetControlV) {
  struct Case {
    const char* name;
    ClassMeaning meaning;
    PasteKeys keys;
  };
  const Case cases[] = {
      {"konsole", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"org.kde.konsole", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"org.kde.yakuake", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"org.gnome.Terminal", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"Gnome-terminal", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"org.gnome.Console", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"com.gexperts.Tilix", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"Alacritty", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"kitty", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"foot", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"footclient", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"org.wezfurlong.wezterm", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"XTerm", ClassMeaning::TextField, PasteKeys::ShiftInsertPrimary},
      {"URxvt", ClassMeaning::TextField, PasteKeys::ShiftInsertPrimary},
      {"Emacs", ClassMeaning::TextField, PasteKeys::ShiftInsert},
      {"plasmashell", ClassMeaning::NotText, PasteKeys::ControlV},
      {"gnome-shell", ClassMeaning::NotText, PasteKeys::ControlV},
      {"org.kde.kate", ClassMeaning::Unknown, PasteKeys::ControlV},
      {"firefox-esr", ClassMeaning::Unknown, PasteKeys::ControlV},
      {"", ClassMeaning::Unknown, PasteKeys::ControlV},
  };
  for (const auto& c : cases) {
    const auto traits = window_class_traits(c.name);
    EXPECT_EQ(traits.meaning, c.meaning) << c.name;
    EXPECT_EQ(traits.paste, c.keys) << c.name;
  }
}

}  // namespace
}  // namespace voxkite::platform
