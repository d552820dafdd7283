// The preview window's re-shows after a show: they run on a thread of their own for
// a while after the show returned, and must not reach a window object that is gone.
// (A reach into the freed object is seen for sure by a memory checker: the build with
// VOXKITE_SANITIZE=address, or valgrind, which reported it before the mend.)
#include "base/clock.hpp"
#include "src/dictation/overlay.hpp"
#include "src/dictation/preview_window.hpp"
#include "tests/support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

using namespace voxkite;
using namespace std::chrono_literals;

namespace {

std::size_t shows(test::FakeApp& app) {
  auto journal = app.journal;  // a copy: the re-show thread may write meanwhile
  return static_cast<std::size_t>(std::count_if(journal.begin(), journal.end(), [](const std::string& line) {
    return line == "preview: show";
  }));
}

}  // namespace

TEST(PreviewWindow, ReShowsEndWithTheWindowObjectAndReachNothingAfterIt) {
  test::FakeApp app;
  ManualClock clock;
  overlay::Overlay overlay(app, clock, [] { return std::uint64_t{1}; });
  auto preview = std::make_unique<preview_window::PreviewWindow>(
      app, overlay, preview_window::SessionHooks{[] {}, [] { return preview_window::PreviewMode::ToastChip; }});
  // The main thread's work waits in a queue, as in the program: the re-shows post it.
  app.queue_work = true;
  std::thread show([&] { (void)preview->show_preview_and_wait(preview_window::PreviewMode::ToastChip); });
  // The show itself waits for the main thread.
  for (int i = 0; i < 200 && shows(app) == 0; ++i) {
    app.drain();
    std::this_thread::sleep_for(5ms);
  }
  show.join();
  ASSERT_GE(shows(app), 1u);
  // Gone right after the show returned: the re-shows (30, 150 and 430 ms on) find no
  // window object, and nothing they posted before runs against it.
  preview.reset();
  const std::size_t before = shows(app);
  const auto until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < until) {
    app.drain();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(shows(app), before);
}
