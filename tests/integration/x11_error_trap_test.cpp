// Catching the X errors of our own connections while another library (GTK, on the
// main thread) saves and restores Xlib's process-wide error handler around its own
// error traps. Each case runs in a child process: a handler chained to itself loops
// for ever on the next error, which the parent sees as a child that never ends.
// (gtest before Xlib, whose None macro it would otherwise meet.)
#include <gtest/gtest.h>

#include "platform/x11/x11_errors.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace voxkite::platform::x11 {
namespace {

int g_others = 0;  // errors of displays without a trap, as the handler installed before saw them
int count_other(Display*, XErrorEvent*) {
  ++g_others;
  return 0;
}
int ignore(Display*, XErrorEvent*) { return 0; }

// A request the server refuses (no such window).
void bad_request(Display* display) {
  XMapWindow(display, 0x1fffffff);
  XSync(display, False);
}

// Runs `body` in a child process; its exit status, or -1 when it did not end in 20 s.
template <typename Body>
int in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  for (int i = 0; i < 400; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(ErrorTrap, ATrapCatchesItsDisplaysErrorsAndPassesOnTheOthers) {
  EXPECT_EQ(in_child([] {
              Display* ours = XOpenDisplay(nullptr);
              Display* theirs = XOpenDisplay(nullptr);
              if (!ours || !theirs) return 10;
              XSetErrorHandler(count_other);
              {
                ErrorTrap trap(ours);
                if (!trap.ok()) return 11;  // nothing failed yet
                bad_request(ours);
                if (trap.ok()) return 12;   // the refusal was seen
                bad_request(theirs);
                if (g_others != 1) return 13;
              }
              bad_request(theirs);
              return g_others == 2 ? 0 : 14;
            }),
            0);
}

TEST(ErrorTrap, AHandlerSavedAndRestoredAroundATrapDoesNotMakeTheNextTrapLoop) {
  // (GTK's pattern: save the handler found, install its own, restore the saved one;
  // here around the end of one of our traps, as a trap on another thread may end.)
  EXPECT_EQ(in_child([] {
              Display* ours = XOpenDisplay(nullptr);
              Display* theirs = XOpenDisplay(nullptr);
              if (!ours || !theirs) return 10;
              XSetErrorHandler(count_other);
              XErrorHandler saved = nullptr;
              {
                ErrorTrap trap(ours);
                saved = XSetErrorHandler(ignore);
              }
              XSetErrorHandler(saved);
              {
                ErrorTrap trap(ours);
                bad_request(theirs);  // chained to itself, the handler never returns
                bad_request(ours);
                if (trap.ok()) return 11;
              }
              bad_request(theirs);
              return g_others == 2 ? 0 : 12;
            }),
            0)
      << "-1: the child never ended (its error handler looped)";
}

}  // namespace
}  // namespace voxkite::platform::x11
