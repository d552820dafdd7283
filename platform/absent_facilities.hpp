// Facilities this desktop cannot give: each answers every call with the one sentence
// that says why (the road's note), so that callers report it and go on instead of
// testing for a null. Reads that have a natural empty answer (no foreground window,
// no modifier held) give it.
//
// Threads: any thread; they hold nothing but the sentence.
#pragma once

#include "platform/clipboard.hpp"
#include "platform/focus.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/key_hook.hpp"
#include "platform/key_synth.hpp"

#include <memory>
#include <string>

namespace voxkite::platform {

std::shared_ptr<GlobalShortcuts> absent_global_shortcuts(std::string reason);
std::shared_ptr<KeyHook> absent_key_hook(std::string reason);
std::shared_ptr<KeySynth> absent_key_synth(std::string reason);
std::shared_ptr<Clipboard> absent_clipboard(std::string reason);
std::shared_ptr<Focus> absent_focus(std::string reason);

}  // namespace voxkite::platform
