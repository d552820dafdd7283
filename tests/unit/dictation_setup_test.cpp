// link: voxkite_shell
// Dictation setup: the cancel key, the windows built ahead of time, the shortcut
// fallbacks for this run and the push-to-talk key, with test doubles.
#include "platform/fake/fake_global_shortcuts.hpp"
#include "platform/fake/fake_key_hook.hpp"
#include "src/dictation/dictation_setup.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_actions.hpp"

#include <gtest/gtest.h>

namespace voxkite::dictation_setup {
namespace {

// Holds the parts that setup_dictation works on, built over test doubles. Members are constructed
// in the order they are declared, so ptt must stay above shortcuts, which takes its address, and
// parts must stay last because its initializer names the other objects.
struct SetupFixture : ::testing::Test {
  test::FakeApp app;
  ManualClock clock;
  overlay::Overlay overlay{app, clock, [] { return std::uint64_t{0}; }};
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> facility = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<test::RecordingActions> actions = std::make_shared<test::RecordingActions>();
  std::shared_ptr<platform::fake::FakeKeyHook> hook = std::make_shared<platform::fake::FakeKeyHook>();
  ptt::Ptt ptt{actions, hook};
  // The callback that takes a function runs it at once on the calling thread and reports success,
  // so work handed to it is finished before the call returns and the test needs no event loop.
  shortcuts::Shortcuts shortcuts{shortcuts::Deps{facility, &ptt, actions, [](std::string, std::uint64_t) {},
                                                 [](std::function<void()> w) -> std::expected<void, std::string> {
                                                   w();
                                                   return {};
                                                 },
                                                 {}}};
  std::vector<std::optional<std::string>> warmups;
  // Each warm-up request is recorded with its device argument, which lets a test check both how
  // many were made and for which device.
  Parts parts{overlay, shortcuts, ptt, [this](std::optional<std::string> d) { warmups.push_back(d); }};
};

TEST_F(SetupFixture, SavedShortcutsHeldElsewhereFallBackToTheDefaultsForThisRun) {
  // Another holder owns Ctrl+Alt+J, so the saved toggle hotkey parses but cannot be bound.
  facility->hold_elsewhere({platform::kChordCtrl | platform::kChordAlt, "KeyJ"});
  ZerinConfig config;
  config.hotkey = "Ctrl+Alt+J";
  // A modifier with no key fails as invalid text, a different error from a chord that is already
  // in use.
  config.polish_hotkey = "Ctrl+";
  config.cancel_hotkey = "NoSuchKey";
  // A device name of blanks counts as no choice: the single warm-up below carries nullopt, not the
  // three spaces.
  config.input_device = "   ";
  test::LogCapture logs;
  setup_dictation(parts, config);
  EXPECT_EQ(shortcuts.registered_hotkey(), (hotkeys::Accelerator{hotkeys::kCtrl | hotkeys::kShift, "Space"}));
  EXPECT_EQ(shortcuts.registered_polish_hotkey(), (hotkeys::Accelerator{hotkeys::kCtrl | hotkeys::kShift, "KeyE"}));
  EXPECT_EQ(config.hotkey, "Ctrl+Alt+J");  // the saved value stays
  // "NoSuchKey" names no known key, so the cancel key falls back to 27, the code that the table
  // below gives for Escape.
  EXPECT_EQ(ptt.flags().cancel_key_vk, 27);
  EXPECT_EQ(ptt.flags().ptt_key_vk, 165);
  EXPECT_TRUE(ptt.flags().hook_enabled);
  EXPECT_EQ(warmups, (std::vector<std::optional<std::string>>{std::nullopt}));
  auto err = logs.err();
  EXPECT_NE(std::find(err.begin(), err.end(),
                      "[zerin] failed to bind toggle hotkey at startup: " + std::string(shortcuts::kHotkeyInUse)),
            err.end());
  EXPECT_NE(std::find(err.begin(), err.end(),
                      "[zerin] failed to bind polish hotkey at startup: " + std::string(hotkeys::kInvalidHotkeySentence)),
            err.end());
  EXPECT_NE(app.get_window("overlay"), nullptr);
  EXPECT_NE(app.get_window("toast"), nullptr);
  // 400 ms later the idle capsule is shown.
  auto primed = [&] {
    auto out = logs.out();
    return std::find(out.begin(), out.end(), "[zerin] overlay compositor primed") != out.end();
  };
  // Polls up to 400 times at 5 ms, about 2 seconds in all, and stops as soon as the line appears.
  // A single fixed sleep of 400 ms could end before the priming does.
  for (int i = 0; i < 400 && !primed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(primed());
  EXPECT_NE(std::find(app.journal.begin(), app.journal.end(), "emit_to overlay capsule:phase {\"phase\":\"idle\"}"),
            app.journal.end());
}

TEST(DictationSetup, CancelKeyCodes) {
  struct Case {
    const char* text;
    std::int64_t vk;
  };
  // Blanks around a name are trimmed, so " KeyQ " gives 81. Empty text, a chord with a modifier
  // and "Fn" cannot serve as a single cancel key and give 27.
  for (auto c : std::vector<Case>{{"Escape", 27}, {" KeyQ ", 81}, {"", 27}, {"Ctrl+Q", 27}, {"Fn", 27}, {"F5", 116}})
    EXPECT_EQ(cancel_key_vk(c.text), c.vk) << c.text;
}

}  // namespace
}  // namespace voxkite::dictation_setup
