// This process as the shell needs it: its own arguments, executable and working
// folder (handed over to the running instance, or used again by a restart), and
// ending or restarting it.
//
// Threads: any thread.
#pragma once

#include <string>
#include <vector>

namespace voxkite::shell::gtk {

// The path of the running executable; empty when the system does not say.
std::string own_executable();
std::string current_dir();

// Runs the process's exit hook (crash reports still queued get their short time to
// leave), flushes standard output and error and ends the process with `code` without
// running static destructors: other threads (command workers, the program's own threads) may
// still be using what those destructors would tear down.
[[noreturn]] void end_process(int code);
// Starts the executable again with this process's arguments, then ends this process
// with code 0. A failed start is logged; this process ends all the same.
[[noreturn]] void restart_process();

}  // namespace voxkite::shell::gtk
