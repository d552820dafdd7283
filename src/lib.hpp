// Start-up and stop of the program.
#pragma once

namespace voxkite {
// Starts the program; never returns.
[[noreturn]] void run();
}  // namespace voxkite
