// How long the insertion itself takes on a real X server and on a headless sway (its
// own, without XWayland), side by side: from the moment the text is ready (and the
// target window is in front) to the text standing in a GTK entry of another process
// (a Wayland-native one on sway). Run it on a display of its own with a window manager:
//   scripts/test-session scripts/private-display build/bench/bench_insertion
//
// Insertion/whole: `apply_result`, with the target check, the accessibility probe,
// the fixed pauses and the paste. Insertion/paste: the clipboard and the paste keys
// alone (`paste_with_clipboard_restore`), i.e. the target ready to text in the field.
// The /sway figures take the Wayland roads: the virtual keyboard, data control and
// sway's IPC.
#include "src/dictation/insertion.hpp"

#include "platform/wayland_roads.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/sway_session.hpp"
#include "tests/support/text_target.hpp"

#include <benchmark/benchmark.h>

#include <atomic>

namespace voxkite::insertion {
namespace {

using namespace std::chrono_literals;

const bool target_mode = test::run_target_if_asked();

struct Rig {
  test::LoopApp app;
  test::InsertionSession session;
  std::unique_ptr<test::SwaySession> sway;
  std::shared_ptr<platform::Focus> focus;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<Inserter> inserter;
  std::unique_ptr<test::Process> entry;
  std::string failure;

  explicit Rig(bool on_sway) {
    gtk_init(nullptr, nullptr);
    if (on_sway) {
      if (!start_sway()) return;
    } else {
      focus = platform::system_focus();
      clipboard = platform::system_clipboard(
          {[this](std::function<void()> w) { return app.run_on_main_thread(std::move(w)).has_value(); },
           [this] { return app.on_main_thread(); }});
      inserter = Inserter::create({focus, platform::system_accessibility(), platform::system_key_synth(), clipboard},
                                  session.hooks());
      entry = test::start_target("entry");
    }
    auto a11y = platform::system_accessibility();
    if (!test::pump_until([&] { return entry->ready(); }) ||
        !test::pump_until([&] {
          auto front = focus->foreground_window();
          return front && focus->window_process(*front) == entry->pid();
        }) ||
        !test::pump_until([&] { return a11y->focused_element(entry->pid()).has_value(); }, 20s))
      failure = "the target window did not come up (run on a display with a window manager)";
  }

  // The Wayland roads on a sway of the rig's own, and a Wayland-native entry on it.
  bool start_sway() {
    sway = test::SwaySession::start(failure);
    if (!sway) return false;
    // Its address for this process's Wayland roads only: the X rig's targets keep X11
    // (the test session sets GDK_BACKEND).
    sway->export_environment();
    auto keys = platform::virtual_keyboard_synth();  // first: the seat needs a keyboard
    auto sway_focus = platform::sway_focus();
    auto data_control = platform::data_control_clipboard();
    if (!keys || !sway_focus || !data_control) {
      failure = "the Wayland roads did not open";
      return false;
    }
    focus = *sway_focus;
    clipboard = *data_control;
    inserter = Inserter::create({focus, platform::system_accessibility(), *keys, clipboard, false}, session.hooks());
    auto env = sway->client_environment();
    env.push_back("VOXKITE_INSERTION_TARGET=entry");
    entry = std::make_unique<test::Process>(std::vector<std::string>{"/proc/self/exe"}, env, true);
    return true;
  }

  std::optional<std::string> clipboard_text() {
    auto c = clipboard->read(platform::Selection::Clipboard);
    return c ? c->text : std::nullopt;
  }

  // Empties the field and puts the user's text on the clipboard.
  bool reset() {
    entry->command("CLEAR");
    if (!test::pump_until([&] { return entry->text().value_or("") == ""; })) return false;
    if (!clipboard->set_text("earlier")) return false;
    return true;
  }

  // Runs `work` on a job thread; the time until the entry holds `text`.
  std::optional<double> time_until_typed(const std::string& text, std::function<void()> work) {
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread job([&] {
      work();
      done = true;
    });
    const bool typed = test::pump_until([&] { return entry->text() == text; });
    const auto end = std::chrono::steady_clock::now();
    test::pump_until([&] { return done.load(); });
    job.join();
    // Let the clipboard restore finish before the next round.
    test::pump_until([&] { return clipboard_text() == "earlier"; }, 5s);
    if (!typed) return std::nullopt;
    return std::chrono::duration<double>(end - start).count();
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

void whole(benchmark::State& state, bool on_sway) {
  auto& r = rig(on_sway);
  if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
  for (auto _ : state) {
    if (!r.reset()) return state.SkipWithError("the field could not be emptied");
    r.inserter->capture_dictation_target(r.app);
    r.session.polish_again();
    auto seconds = r.time_until_typed("dictated words", [&] {
      r.inserter->apply_result(r.app, "dictated words", std::nullopt, std::nullopt);
    });
    if (!seconds) return state.SkipWithError("the text did not arrive");
    state.SetIterationTime(*seconds);
  }
}

void paste(benchmark::State& state, bool on_sway) {
  auto& r = rig(on_sway);
  if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
  for (auto _ : state) {
    if (!r.reset()) return state.SkipWithError("the field could not be emptied");
    auto seconds = r.time_until_typed("pasted words", [&] {
      (void)r.inserter->paste_with_clipboard_restore("pasted words", r.app, platform::PasteKeys::ControlV);
    });
    if (!seconds) return state.SkipWithError("the text did not arrive");
    state.SetIterationTime(*seconds);
  }
}

BENCHMARK_CAPTURE(whole, x11, false)->Name("Insertion/whole")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(paste, x11, false)->Name("Insertion/paste")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(whole, sway, true)->Name("Insertion/whole/sway")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(paste, sway, true)->Name("Insertion/paste/sway")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace voxkite::insertion
