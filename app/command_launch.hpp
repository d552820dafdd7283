// A launch that carries a desktop command (`VoxKite --toggle-dictation`) hands it to
// the running program and ends; a launch with an argument that is no command ends
// with the sentence saying so. Header-only: the small launcher (app/launcher.cpp) and
// the program itself (app/main.cpp) both run it first thing, before anything slow.
#pragma once

#include "shell/shell.hpp"
#include "src/dictation/desktop_commands.hpp"

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voxkite::app {

inline constexpr const char* kInstanceIdentifier = "com.voxkite.app";

// The exit status when the launch was a command (or a wrong argument); none for an
// ordinary start, which goes on.
inline std::optional<int> hand_over_desktop_command(int argc, char** argv) {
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
  if (!sent) {
    std::fprintf(stderr, "%s\n", sent.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace voxkite::app
