// What a launch's arguments ask for: an ordinary start, a desktop command, or a
// sentence for arguments that are neither (nothing is handed over then).
#include "src/dictation/desktop_commands.hpp"

#include <gtest/gtest.h>

using namespace voxkite::desktop_commands;

TEST(DesktopCommands, LaunchArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<DesktopCommand> command;
    const char* error;  // part of the sentence; null: no error
  };
  const Case cases[] = {
      {{}, std::nullopt, nullptr},
      {{"voxkite://auth?code=1"}, std::nullopt, nullptr},
      {{"--toggle-dictation"}, DesktopCommand::ToggleDictation, nullptr},
      {{"--push-to-talk-press"}, DesktopCommand::PushToTalkPress, nullptr},
      {{"--push-to-talk-release"}, DesktopCommand::PushToTalkRelease, nullptr},
      {{"--polish-selection"}, DesktopCommand::PolishSelection, nullptr},
      {{"--show-settings"}, DesktopCommand::ShowSettings, nullptr},
      {{"--check-for-updates"}, DesktopCommand::CheckForUpdates, nullptr},
      {{"--show-about"}, DesktopCommand::ShowAbout, nullptr},
      {{"--quit"}, DesktopCommand::Quit, nullptr},
      {{"--quit", "--show-about"}, std::nullopt, "One command at a time"},
      {{"--toggle"}, std::nullopt, "Unknown argument \"--toggle\"."},
      {{"-t"}, std::nullopt, "Unknown argument \"-t\"."},
      {{"--Toggle-Dictation"}, std::nullopt, "Unknown argument"},
      {{"--toggle-dictation", "--polish-selection"}, std::nullopt, "One command at a time"},
      {{"--toggle-dictation", "voxkite://x"}, std::nullopt, "A command takes no other arguments."},
      {{"voxkite://x", "--bogus"}, std::nullopt, "Unknown argument \"--bogus\"."},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    auto r = parse_launch_arguments(c.args);
    if (c.error) {
      ASSERT_FALSE(r) << shown;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      for (const char* flag : {"--push-to-talk-release", "--show-settings", "--check-for-updates", "--quit"})
        EXPECT_NE(r.error().find(flag), std::string::npos) << "names the commands: " << r.error();
    } else {
      ASSERT_TRUE(r) << shown << r.error();
      EXPECT_EQ(*r, c.command) << shown;
    }
  }
}
