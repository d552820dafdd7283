// How long the release of the push-to-talk key takes to reach the recording side, on
// the X11 road (XInput2 raw events on the hook's connection) and on sway's (the IPC
// binding event of a `bindsym --release`), side by side: from the release sent by a
// synthetic keyboard (XTest on X11, the virtual-keyboard protocol on sway) to
// `on_ptt_release` on the push-to-talk worker. The X server's or the compositor's
// forwarding is inside the figure, so the program's own share is at most that. The
// rest of the way to the paste is the same stop on both roads (bench_dictation_latency)
// and each road's insertion (bench_insertion). Run it on a display of its own:
//   scripts/test-session scripts/private-display build/bench/bench_key_release
//
// The key is left Control on both roads: each road's key synthesis can press it.
#include "platform/key_hook.hpp"
#include "platform/key_synth.hpp"
#include "platform/sway/sway_keys.hpp"
#include "platform/wayland_roads.hpp"
#include "src/dictation/ptt.hpp"
#include "tests/support/sway_session.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace voxkite {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes down when the worker ran the press and the release.
class TimedActions final : public ptt::PttActions {
 public:
  void on_ptt_press() override { note(presses_); }
  void on_ptt_release() override { note(releases_); }
  void toggle_recording() override {}
  bool recording_busy() override { return false; }
  void polish_selection() override {}
  void cancel_recording() override {}
  void preview_enter() override {}
  void preview_escape() override {}

  struct Seen {
    int count = 0;
    Clock::time_point at;
  };
  Seen presses() {
    std::lock_guard lock(mutex_);
    return presses_;
  }
  Seen releases() {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  // Waits until more than `count` of them arrived; the last one's time.
  std::optional<Clock::time_point> await(bool release, int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    Seen& s = release ? releases_ : presses_;
    if (!cv_.wait_for(lock, limit, [&] { return s.count > count; })) return std::nullopt;
    return s.at;
  }

 private:
  void note(Seen& s) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      ++s.count;
      s.at = now;
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  Seen presses_, releases_;
};

struct Rig {
  std::unique_ptr<test::SwaySession> sway;
  std::shared_ptr<platform::KeySynth> synth;
  std::shared_ptr<TimedActions> actions = std::make_shared<TimedActions>();
  // Left to the process's end: the hook's thread runs until then.
  ptt::Ptt* ptt = nullptr;
  std::string failure;

  explicit Rig(bool on_sway) {
    std::shared_ptr<platform::KeyHook> hook;
    if (on_sway) {
      sway = test::SwaySession::start(failure);
      if (!sway) return;
      sway->export_environment();
      auto keys = platform::virtual_keyboard_synth();
      if (!keys) {
        failure = keys.error();
        return;
      }
      synth = *keys;
      auto bound = platform::make_sway_keys(sway->ipc_socket());
      if (!bound) {
        failure = bound.error();
        return;
      }
      hook = *bound;
    } else {
      synth = platform::system_key_synth();
      hook = platform::make_key_hook();
    }
    ptt = new ptt::Ptt(actions, hook);
    ptt->set_ptt_key("ControlLeft");
    // The hook is ready once a tap arrives whole (a fresh virtual keymap loses its
    // first keys).
    for (int i = 0; i < 50; ++i)
      if (tap_seen()) return;
    failure = "the push-to-talk key's press and release did not arrive";
  }

  bool tap_seen() {
    const int presses = actions->presses().count, releases = actions->releases().count;
    auto session = synth->open_session();
    if (!session) return false;
    (void)(*session)->press(platform::Key::Control);
    const bool pressed = actions->await(false, presses, 100ms).has_value();
    (void)(*session)->release(platform::Key::Control);
    return actions->await(true, releases, 1s).has_value() && pressed;
  }

  // One hold; the time from the release sent to the release on the worker.
  std::optional<double> hold_and_release() {
    const int presses = actions->presses().count, releases = actions->releases().count;
    auto session = synth->open_session();
    if (!session || !(*session)->press(platform::Key::Control)) return std::nullopt;
    if (!actions->await(false, presses, 2s)) return std::nullopt;
    // A hold as short as a user's: the hold's own work (the cancel key's binding) is done.
    std::this_thread::sleep_for(60ms);
    const auto sent = Clock::now();
    if (!(*session)->release(platform::Key::Control)) return std::nullopt;
    auto at = actions->await(true, releases, 2s);
    if (!at) return std::nullopt;
    return std::chrono::duration<double>(*at - sent).count();
  }
};

Rig& rig(bool on_sway) {
  if (on_sway) {
    static Rig r(true);
    return r;
  }
  static Rig r(false);
  return r;
}

void release(benchmark::State& state, bool on_sway) {
  auto& r = rig(on_sway);
  if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
  for (auto _ : state) {
    auto seconds = r.hold_and_release();
    if (!seconds) return state.SkipWithError("the release did not reach the worker");
    state.SetIterationTime(*seconds);
  }
}

BENCHMARK_CAPTURE(release, x11, false)->Name("KeyRelease/x11")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);
BENCHMARK_CAPTURE(release, sway, true)->Name("KeyRelease/sway")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

}  // namespace
}  // namespace voxkite
