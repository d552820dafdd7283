// How the process ends, as the layers below the program see it: a fatal error and
// the normal end. Crash reporting binds both at start-up (the fatal error is then
// recorded as a crash, and reports still queued get a short time to leave before a
// normal end); until then a fatal error only writes its line.
//
// Threads: any thread. Bind before other threads start.
#pragma once

#include <functional>
#include <string_view>

namespace voxkite::process_end {

using FatalPath = void (*)(std::string_view message);
using ExitHook = void (*)();

void set_fatal_path(FatalPath path);
void set_exit_hook(ExitHook hook);

// Writes `message` to standard error (through the bound path, which may also record
// it), then ends the process with exit code 101 on the main thread and stops the
// calling thread elsewhere.
[[noreturn]] void fatal(std::string_view message);

// A step to run at the normal end, before the exit hook (a facility taking back what it
// put into the desktop); steps run in the order they were added.
void add_exit_step(std::function<void()> step);

// Runs the exit steps and the bound exit hook, the first time only; called just before
// the process ends normally.
void before_exit();

// A step of the abnormal end: run once when a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) arrives, before the signal goes on to what handled it before, and
// at a fatal error. It runs inside a signal handler: async-signal-safe calls only, on
// data prepared ahead. At most four steps; the first added installs the handlers.
using FatalStep = void (*)();
void add_fatal_step(FatalStep step);
// Runs the fatal steps, the first time only (async-signal-safe).
void run_fatal_steps();

}  // namespace voxkite::process_end
