// The roads a Wayland session gives to the facilities of text insertion, each made
// only where the compositor offers it (the session layer chooses among them):
//   - keys through the virtual-keyboard protocol (wlroots compositors: sway,
//     Hyprland), with a full keymap of its own, or KWin's fake input;
//   - the target window through sway's IPC (the focused container, its app id and
//     process);
//   - the clipboard and the primary selection through the data-control protocol
//     (wlroots compositors, KWin), which needs no focused surface.
// Each factory connects to the compositor named by WAYLAND_DISPLAY (SWAYSOCK for the
// IPC) and fails with a sentence naming what is missing when the compositor does not
// offer the road.
//
// Threads: as the facility interfaces say.
#pragma once

#include "platform/clipboard.hpp"
#include "platform/focus.hpp"
#include "platform/key_synth.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace voxkite::platform {

std::expected<std::shared_ptr<KeySynth>, std::string> virtual_keyboard_synth();

// KWin's fake input: offered only to a program whose desktop file grants it
// (X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input).
std::expected<std::shared_ptr<KeySynth>, std::string> kwin_fake_input_synth();

std::expected<std::shared_ptr<Focus>, std::string> sway_focus();

// Each read waits at most `limit` for the selection's owner.
std::expected<std::shared_ptr<Clipboard>, std::string> data_control_clipboard(
    std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace voxkite::platform
