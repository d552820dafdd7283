/*
 * Translates desktop commands to and from launch flags and works out what a launch asks for.
 * `flag` and `from_flag` search the one table `kFlags` in opposite directions, and
 * `parse_launch_arguments` passes each option through `from_flag` to end with a command, none, or
 * a sentence for the user.
 */
#include "src/dictation/desktop_commands.hpp"

namespace voxkite::desktop_commands {
namespace {

constexpr std::pair<DesktopCommand, std::string_view> kFlags[] = {
    {DesktopCommand::ToggleDictation, "--toggle-dictation"},
    {DesktopCommand::PushToTalkPress, "--push-to-talk-press"},
    {DesktopCommand::PushToTalkRelease, "--push-to-talk-release"},
    {DesktopCommand::PolishSelection, "--polish-selection"},
    {DesktopCommand::ShowSettings, "--show-settings"},
    {DesktopCommand::CheckForUpdates, "--check-for-updates"},
    {DesktopCommand::ShowAbout, "--show-about"},
    {DesktopCommand::Quit, "--quit"},
};

// Written out by hand, so a change to `kFlags` has to be repeated here.
constexpr std::string_view kKnown =
    "VoxKite takes one of --toggle-dictation, --push-to-talk-press, --push-to-talk-release, --polish-selection, "
    "--show-settings, --check-for-updates, --show-about or --quit.";

}  // namespace

std::string_view flag(DesktopCommand c) {
  for (const auto& [command, text] : kFlags)
    if (command == c) return text;
  // Reached only by a value without a row in `kFlags`.
  return "";
}

std::string_view tray_item(DesktopCommand c) {
  switch (c) {
    case DesktopCommand::ShowSettings: return "settings";
    case DesktopCommand::CheckForUpdates: return "check_updates";
    case DesktopCommand::ShowAbout: return "about";
    case DesktopCommand::Quit: return "quit";
    default: return "";
  }
}

WithoutProgram without_program(DesktopCommand c) {
  switch (c) {
    case DesktopCommand::ShowSettings:
    case DesktopCommand::CheckForUpdates:
    case DesktopCommand::ShowAbout: return WithoutProgram::Start;
    case DesktopCommand::ToggleDictation: return WithoutProgram::StartAndPressAgain;
    // Push-to-talk press and release and the polish command end here, as does any new command
    // without a case of its own.
    default: return WithoutProgram::SayNotRunning;
  }
}

std::optional<DesktopCommand> from_flag(std::string_view text) {
  for (const auto& [command, f] : kFlags)
    if (f == text) return command;
  return std::nullopt;
}

std::expected<std::optional<DesktopCommand>, std::string> parse_launch_arguments(std::span<const std::string> args) {
  std::optional<DesktopCommand> asked;
  for (const auto& arg : args) {
    // Anything not an option (a "voxkite://" link the desktop opens us with) is the
    // running program's to take, as before.
    if (arg.empty() || arg.front() != '-') continue;
    auto command = from_flag(arg);
    if (!command) return std::unexpected("Unknown argument \"" + arg + "\". " + std::string(kKnown));
    // The same flag given twice is refused too.
    if (asked) return std::unexpected("One command at a time: \"" + arg + "\" follows another. " + std::string(kKnown));
    asked = command;
  }
  // A command hands over nothing else: a link beside it would be lost unsaid.
  if (asked && args.size() > 1)
    return std::unexpected("A command takes no other arguments. " + std::string(kKnown));
  // Two arguments, "--quit" and a link, pass the loop but fail the size check above, whatever
  // their order; an empty argument counts there as well. The link alone arrives here with `asked`
  // still empty, which means an ordinary start.
  return asked;
}

}  // namespace voxkite::desktop_commands
