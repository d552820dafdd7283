// A launch that carries a desktop command (`VoxKite --toggle-dictation`) hands it to
// the running program and ends; a launch with an argument that is no command ends
// with the sentence saying so. With no program running, the command does what
// `desktop_commands::without_program` says: it starts the program, or says on screen
// (a desktop notification) and on standard error that VoxKite is not running.
// Header-only: the small launcher (app/launcher.cpp) and the program itself
// (app/main.cpp) both run it first thing, before anything slow.
#pragma once

#include "app/desktop_notification.hpp"
#include "shell/shell.hpp"
#include "src/dictation/desktop_commands.hpp"

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voxkite::app {

inline constexpr const char* kInstanceIdentifier = "com.voxkite.app";

// The exit status when the launch was a command (or a wrong argument); none for a
// start, which goes on. A command that starts the program because none runs is put in
// `start_with` (when given: the program's own start; the launcher hands its
// arguments on to the program, which asks again).
inline std::optional<int> hand_over_desktop_command(int argc, char** argv,
                                                    std::optional<desktop_commands::DesktopCommand>* start_with = nullptr) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto asked = desktop_commands::parse_launch_arguments(std::span<const std::string>(args));
  if (!asked) {
    std::fprintf(stderr, "%s\n", asked.error().c_str());
    return 2;
  }
  if (!*asked) return std::nullopt;
  auto sent = shell::send_command_to_running_instance(kInstanceIdentifier,
                                                      std::string(desktop_commands::flag(**asked)));
  if (sent) return 0;
  if (sent.error().kind == shell::CommandFailure::Kind::NotRunning) {
    switch (desktop_commands::without_program(**asked)) {
      case desktop_commands::WithoutProgram::Start:
        if (start_with) *start_with = **asked;
        return std::nullopt;
      case desktop_commands::WithoutProgram::StartAndPressAgain:
        if (start_with)
          desktop_notification("VoxKite is starting", "Press the key again once VoxKite is ready.");
        return std::nullopt;
      case desktop_commands::WithoutProgram::SayNotRunning:
        desktop_notification("VoxKite is not running", sent.error().sentence);
        break;
    }
  }
  std::fprintf(stderr, "%s\n", sent.error().sentence.c_str());
  return 1;
}

}  // namespace voxkite::app
