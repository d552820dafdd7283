// The accessibility layer without a reachable accessibility bus answers "could not
// be determined" instead of letting libatspi end the process; and the class table
// that picks each terminal's paste keys.
#include "platform/accessibility.hpp"
#include "platform/focus.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace voxkite::platform {
namespace {

TEST(AccessibilityBus, MissingBusIsUndeterminedAndTheProcessLives) {
  struct Case {
    const char* name;
    const char* session_bus;  // DBUS_SESSION_BUS_ADDRESS
    const char* a11y_bus;     // AT_SPI_BUS_ADDRESS, null: unset
  };
  const Case cases[] = {
      {"no session bus", "unix:path=/nonexistent/bus", nullptr},
      {"the named accessibility bus is gone", "unix:path=/nonexistent/bus", "unix:path=/nonexistent/a11y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("DBUS_SESSION_BUS_ADDRESS", c.session_bus, 1);
      if (c.a11y_bus) setenv("AT_SPI_BUS_ADDRESS", c.a11y_bus, 1); else unsetenv("AT_SPI_BUS_ADDRESS");
      unsetenv("DISPLAY");
      auto a11y = system_accessibility();
      const bool none = !a11y->focused_element(std::nullopt) && !a11y->focused_selection(std::nullopt);
      _exit(none ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(WindowClasses, TerminalsPasteByTheirOwnKeysAndTheDesktopIsNoTextField) {
  struct Case {
    const char* class_name;
    ClassMeaning meaning;
    PasteKeys keys;
  };
  const Case cases[] = {
      {"XTerm", ClassMeaning::TextField, PasteKeys::ShiftInsertPrimary},
      {"URxvt", ClassMeaning::TextField, PasteKeys::ShiftInsertPrimary},
      {"Gnome-terminal", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"konsole", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"Alacritty", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"Xfce4-panel", ClassMeaning::NotText, PasteKeys::ControlV},
      {"Xfdesktop", ClassMeaning::NotText, PasteKeys::ControlV},
      {"Plank", ClassMeaning::NotText, PasteKeys::ControlV},
      {"Gedit", ClassMeaning::Unknown, PasteKeys::ControlV},
      {"", ClassMeaning::Unknown, PasteKeys::ControlV},
  };
  auto focus = system_focus();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.class_name);
    auto traits = focus->class_traits(c.class_name);
    EXPECT_EQ(traits.meaning, c.meaning);
    EXPECT_EQ(traits.paste, c.keys);
  }
}

}  // namespace
}  // namespace voxkite::platform
