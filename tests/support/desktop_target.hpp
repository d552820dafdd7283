// The test side of a key or paste test on a desktop session: the roads the session
// layer chooses there and the inserter on them, a text target (text_target.hpp) put
// in front on a given GDK backend, the paste keys sent and the clipboard read with
// the main loop running meanwhile (a road that answers on the main thread needs it);
// and a fixture that holds them for a test file.
#pragma once

#include "platform/accessibility.hpp"
#include "platform/clipboard.hpp"
#include "platform/focus.hpp"
#include "platform/key_synth.hpp"
#include "platform/session_facilities.hpp"
#include "src/dictation/insertion.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/text_target.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxkite::test {

using namespace std::chrono_literals;

// The roads the session layer chooses on this desktop, handing their main-thread work
// to `app`'s main loop; `data_folder` as the program's per-user folder ("" none).
inline std::shared_ptr<platform::SessionFacilities> desktop_facilities(LoopApp& app,
                                                                       std::filesystem::path data_folder = {}) {
  platform::MainThread main{[&app](std::function<void()> work) { return app.run_on_main_thread(std::move(work)).has_value(); },
                            [&app] { return app.on_main_thread(); }};
  return std::make_shared<platform::SessionFacilities>(platform::choose_facilities(
      {.session = platform::system_session(), .main_thread = main, .program = "VoxKite", .data_folder = data_folder}));
}

// The inserter on these roads as the program makes it, telling `session`; its focus
// probe bounded at 5 s.
inline std::shared_ptr<insertion::Inserter> desktop_inserter(const platform::SessionFacilities& roads,
                                                             InsertionSession& session) {
  insertion::Timings timings;
  timings.probe_limit = 5s;
  return insertion::Inserter::create(
      {roads.focus(), platform::system_accessibility(), roads.key_synth(), roads.clipboard(), false}, session.hooks(),
      timings);
}

// A target of `kind` ("entry", "textview", ...) on `backend` ("wayland" or "x11"),
// once it has the focus and, where `named_by` is given, once that road names its
// process the active application.
inline std::unique_ptr<Process> front_target(const std::string& backend, const std::string& kind,
                                             platform::Focus* named_by) {
  auto target = std::make_unique<Process>(
      std::vector<std::string>{"/proc/self/exe"},
      std::vector<std::string>{"GDK_BACKEND=" + backend, "VOXKITE_INSERTION_TARGET=" + kind}, true);
  EXPECT_TRUE(pump_until([&] { return target->ready(); }, 30s)) << "the target never got the focus";
  if (named_by) {
    EXPECT_TRUE(pump_until([&] {
      auto window = named_by->foreground_window();
      return window && named_by->window_process(*window) == target->pid();
    }, 20s)) << "the target is not named the active application";
  }
  return target;
}

// The clipboard's text as `clipboard` reads it; none when the read failed or found no text.
inline std::optional<std::string> clipboard_text(platform::Clipboard& clipboard) {
  std::optional<std::expected<platform::ClipboardContent, std::string>> answer;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    answer = clipboard.read(platform::Selection::Clipboard, platform::Read::Text);
    done = true;
  });
  pump_until([&] { return done.load(); }, 15s);
  reader.join();
  return *answer ? (*answer)->text : std::nullopt;
}

// The paste keys `keys` through `synth`, as the inserter sends them.
inline std::expected<void, std::string> send_paste_keys(platform::KeySynth& synth, platform::PasteKeys keys) {
  std::expected<void, std::string> sent;
  EXPECT_TRUE(beside_main_loop([&] { sent = insertion::send_paste_shortcut(synth, keys); }, 20s));
  return sent;
}

// A fixture on a desktop session, the program's own windows on XWayland as it runs
// there. A test's SetUp chooses `facilities` (desktop_facilities) once it has checked
// its session.
class DesktopFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gdk_set_allowed_backends("x11");
    gtk_init(nullptr, nullptr);
  }

  // A GTK window in front: Wayland-native or on XWayland, named the active
  // application by the focus road.
  std::unique_ptr<Process> front(const std::string& backend, const std::string& kind = "entry") {
    return front_target(backend, kind, facilities->focus().get());
  }
  std::optional<std::string> clipboard_text() { return test::clipboard_text(*facilities->clipboard()); }

  InsertionSession session;
  LoopApp app;
  std::shared_ptr<platform::SessionFacilities> facilities;
};

}  // namespace voxkite::test
