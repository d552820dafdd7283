// Everything a dictation needs before the first key press: the cancel key for the
// keyboard hook, the capsule and toast windows built ahead of time (the capsule shown
// idle 400 ms later), the display-layout watcher, the microphone warm-up, the toggle
// and polish shortcuts (each falling back to its default for this run when the saved
// one cannot be bound) and the push-to-talk key, which starts the event worker and
// the keyboard hook. Main thread, once, at start-up. Failures are logged; nothing
// here ends the program and nothing is written back to the settings.
#pragma once

#include "src/settings/config.hpp"
#include "src/dictation/overlay.hpp"
#include "src/dictation/ptt.hpp"
#include "src/dictation/shortcuts.hpp"

#include <functional>
#include <optional>
#include <string>

namespace voxkite::dictation_setup {

struct Parts {
  overlay::Overlay& overlay;
  shortcuts::Shortcuts& shortcuts;
  ptt::Ptt& ptt;
  // Starts the microphone warm-up with the device name, or none for the default.
  std::function<void(std::optional<std::string> device)> spawn_mic_warmup;
  // Runs start-up work that the first window on screen need not wait for: the toggle
  // and polish shortcuts, whose registration waits for the display server. At once
  // unless told otherwise.
  std::function<void(std::function<void()> work)> later = [](std::function<void()> work) { work(); };
};

void setup_dictation(const Parts& parts, const ZerinConfig& config);

// The cancel key's code for the hook: 27 (Escape) when the setting's key has none.
std::int64_t cancel_key_vk(std::string_view cancel_hotkey);

}  // namespace voxkite::dictation_setup
