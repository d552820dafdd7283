// Commands from the desktop: `VoxKite --toggle-dictation`, `--push-to-talk-press`,
// `--push-to-talk-release` and `--polish-selection`, which a desktop binds to keys
// where it gives programs no global keys of their own (sway `bindsym ... exec`, GNOME
// custom shortcuts), and the desktop entry's actions `--show-settings`,
// `--check-for-updates`, `--show-about` and `--quit`. A launch with one of them hands
// it to the running program (the single-instance socket) and ends; the running
// program sends the push-to-talk worker the very event the keys send, or runs the
// tray's item of that name, so a command adds no behaviour of its own. Other roads
// that learn of a press from the desktop (a portal's Activated and Deactivated) call
// `run_desktop_command` too.
//
// Threads: any thread (`Ptt::send` is).
#pragma once

#include "src/dictation/ptt.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace voxkite::desktop_commands {

enum class DesktopCommand : std::uint8_t {
  ToggleDictation,
  PushToTalkPress,
  PushToTalkRelease,
  PolishSelection,
  ShowSettings,
  CheckForUpdates,
  ShowAbout,
  Quit,
};

// "--toggle-dictation" for ToggleDictation, and so on.
std::string_view flag(DesktopCommand c);
std::optional<DesktopCommand> from_flag(std::string_view flag);

// The tray item the command runs as ("settings", "check_updates", "about", "quit");
// empty for the dictation commands, which go to the push-to-talk worker.
std::string_view tray_item(DesktopCommand c);

// What a launch of the command does when no program runs, as a user expects of it:
// the windows and the update check start the program (which then runs the command);
// the toggle starts it too, without recording at once (a recording that began
// seconds after the key, unasked, would surprise), and says to press again once it is
// ready; the others only say that VoxKite is not running.
enum class WithoutProgram { Start, StartAndPressAgain, SayNotRunning };
WithoutProgram without_program(DesktopCommand c);

// What a launch's arguments (without the program's name) ask for: none for an
// ordinary start (no arguments, or a deep link), a command, or the sentence for an
// argument that is neither (an unknown option, a command with more after it).
std::expected<std::optional<DesktopCommand>, std::string> parse_launch_arguments(std::span<const std::string> args);

// The push-to-talk worker's event for the command: the keys' own. (Inline: the
// launcher, which parses only, links nothing of the worker.)
inline ptt::PttEvent ptt_event(DesktopCommand c) {
  switch (c) {
    case DesktopCommand::ToggleDictation: return ptt::PttEvent::Toggle;
    case DesktopCommand::PushToTalkPress: return ptt::PttEvent::Press;
    case DesktopCommand::PushToTalkRelease: return ptt::PttEvent::Release;
    case DesktopCommand::PolishSelection: return ptt::PttEvent::Polish;
    default: break;
  }
  return ptt::PttEvent::Toggle;
}
inline void run_desktop_command(ptt::Ptt& ptt, DesktopCommand c) {
  ptt.ensure_ptt_worker();
  ptt.send(ptt_event(c));
}

}  // namespace voxkite::desktop_commands
