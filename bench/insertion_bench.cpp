// How long the insertion itself takes on a real X server: from the moment the text
// is ready (and the target window is in front) to the text standing in a GTK entry
// of another process. Run it on a display of its own with a window manager:
//   scripts/test-session scripts/private-display build/bench/bench_insertion
//
// Insertion/whole: `apply_result`, with the target check, the accessibility probe,
// the fixed pauses and the paste. Insertion/paste: the clipboard and the paste keys
// alone (`paste_with_clipboard_restore`), i.e. the target ready to text in the field.
#include "src/dictation/insertion.hpp"

#include "tests/support/insertion_session.hpp"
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
  std::shared_ptr<platform::Focus> focus = platform::system_focus();
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<Inserter> inserter;
  std::unique_ptr<test::Process> entry;
  std::string failure;

  Rig() {
    gtk_init(nullptr, nullptr);
    clipboard = platform::system_clipboard(
        {[this](std::function<void()> w) { return app.run_on_main_thread(std::move(w)).has_value(); },
         [this] { return app.on_main_thread(); }});
    inserter = Inserter::create({focus, platform::system_accessibility(), platform::system_key_synth(), clipboard},
                                session.hooks());
    entry = test::start_target("entry");
    auto a11y = platform::system_accessibility();
    if (!test::pump_until([&] { return entry->ready(); }) ||
        !test::pump_until([&] {
          auto front = focus->foreground_window();
          return front && focus->window_process(*front) == entry->pid();
        }) ||
        !test::pump_until([&] { return a11y->focused_element(entry->pid()).has_value(); }, 20s))
      failure = "the target window did not come up (run on a display with a window manager)";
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

Rig& rig() {
  static Rig r;
  return r;
}

void whole(benchmark::State& state) {
  auto& r = rig();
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

void paste(benchmark::State& state) {
  auto& r = rig();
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

BENCHMARK(whole)->Name("Insertion/whole")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(paste)->Name("Insertion/paste")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace voxkite::insertion
