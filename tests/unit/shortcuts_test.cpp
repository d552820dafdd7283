// Shortcut registration: validation, re-registration with its fallbacks, the single
// toggle key hand-over and the deferred changes, on the test double of the facility.
#include "platform/fake/fake_global_shortcuts.hpp"
#include "platform/fake/fake_key_hook.hpp"
#include "src/dictation/shortcuts.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_actions.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

namespace voxkite::shortcuts {
namespace {

using platform::Chord;
// These are the modifier bits of the facility's Chord. Accelerator values, as returned by the
// service, use the separate hotkeys:: flags, so the two must not be mixed in an expectation.
constexpr std::uint8_t kCtrlShift = platform::kChordCtrl | platform::kChordShift;
const std::string kInvalid(hotkeys::kInvalidHotkeySentence);

// Stands in for the main thread's loop: posted work waits here until the test runs it.
struct MainLoop {
  // Guards both the queue and the gone flag, since work can be posted from a thread other than the
  // test's.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  // Once set, post refuses new work with an error, as a loop that has ended would. Work already
  // queued stays there.
  bool gone = false;
  std::expected<void, std::string> post(std::function<void()> w) {
    std::lock_guard lock(m);
    if (gone) return std::unexpected(std::string("the event loop is not running"));
    work.push_back(std::move(w));
    cv.notify_all();
    return {};
  }
  // Runs `n` posted steps in order (waiting at most 5 s for each).
  bool run(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::function<void()> w;
      {
        // The lock is held just while one step is taken out. The step runs after it is released,
        // so it may post more work without blocking on the same mutex.
        std::unique_lock lock(m);
        // The predicate covers work that was queued before the wait began as well as false
        // wake-ups. After a timeout the result is false, though the steps before it have already
        // run.
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return !work.empty(); })) return false;
        w = std::move(work.front());
        work.pop_front();
      }
      w();
    }
    return true;
  }
};

// The order of the members matters. They are destroyed in reverse, so shortcuts goes first, while
// the push-to-talk object it points to and the toasts, loop and keys its callbacks use are still
// alive.
struct ShortcutsFixture : ::testing::Test {
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> facility = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<test::RecordingActions> actions = std::make_shared<test::RecordingActions>();
  std::shared_ptr<platform::fake::FakeKeyHook> hook = std::make_shared<platform::fake::FakeKeyHook>();
  ptt::Ptt ptt{actions, hook};
  std::vector<std::string> toasts;
  MainLoop main;
  // The cancel key and the push-to-talk key, as the settings would give them. The callback reads
  // this field on each call, so a test can change it after the service is built.
  std::optional<std::pair<std::string, std::string>> keys = std::pair<std::string, std::string>{"Escape", "AltRight"};
  // A toast is recorded as its text, a space and the number passed with it, which is why expected
  // toasts end in a figure such as 3200.
  Shortcuts shortcuts{Deps{facility, &ptt, actions,
                           [this](std::string m, std::uint64_t d) { toasts.push_back(m + " " + std::to_string(d)); },
                           [this](std::function<void()> w) { return main.post(std::move(w)); },
                           [this] { return keys; }}};

  // Registers Ctrl+Shift+Space and Ctrl+Shift+E, then empties the journal so that a test sees just
  // the calls its own changes cause. A failed assertion in here leaves this helper only, not the
  // test that called it.
  void start_with_defaults() {
    ASSERT_TRUE(shortcuts.register_toggle_hotkey("CmdOrCtrl+Shift+Space"));
    ASSERT_TRUE(shortcuts.register_polish_hotkey("CmdOrCtrl+Shift+E"));
    facility->clear_journal();
  }
};

// The defaults are registered first, so a change applied halfway would leave an "unregister" in
// the journal. An empty journal and no toast show that the texts are checked before anything is
// touched.
TEST_F(ShortcutsFixture, ValidationChangesNothingUntilEveryCheckPassed) {
  struct Case {
    const char* toggle;
    const char* ptt;
    const char* polish;
    std::string error;
  };
  // The first row is equal but for its capitals and is still refused as a duplicate. A key in
  // front of its modifier (A+Shift), a modifier without a key (Ctrl+) and blank text all get the
  // one sentence for invalid shortcuts.
  const std::vector<Case> cases = {
      {"Ctrl+Shift+E", "AltRight", "ctrl+shift+e", std::string(kPolishEqualsToggle)},
      {"AltRight", "AltRight", "Ctrl+Shift+E", std::string(kToggleEqualsPtt)},
      {"", "AltRight", "Ctrl+Shift+E", kInvalid},
      {"   ", "AltRight", "Ctrl+Shift+E", kInvalid},
      {"Ctrl+", "AltRight", "Ctrl+Shift+E", kInvalid},
      {"Ctrl+Shift+Space", "AltRight", "A+Shift", kInvalid},
  };
  start_with_defaults();
  test::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toggle);
    auto r = shortcuts.apply_hotkey_settings(c.toggle, c.ptt, c.polish);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(facility->journal().empty());
  EXPECT_TRUE(toasts.empty());
}

// What comes back is the cleaned text to be saved, while the decision whether to register again
// depends on the parsed combination. Two spellings of one shortcut therefore cause no calls.
TEST_F(ShortcutsFixture, AppliedTextsAreNormalisedAndSavingThemAgainLeavesTheFacilityAlone) {
  start_with_defaults();
  // Spaces go and Option becomes Alt, but the small s of "shift" is kept, which gives
  // "Alt+shift+Z". Ctrl+Space is a combination and cannot be the push-to-talk key, so that setting
  // falls back to AltRight.
  auto r = shortcuts.apply_hotkey_settings(" Option + shift+Z ", "Ctrl+Space", "CmdOrCtrl+Shift+E");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->hotkey, "Alt+shift+Z");
  EXPECT_EQ(r->push_to_talk_hotkey, "AltRight");
  EXPECT_EQ(r->polish_hotkey, "CmdOrCtrl+Shift+E");
  // The polish shortcut names the combination already registered, so only the toggle is moved: one
  // unregister, one register.
  EXPECT_EQ(facility->journal(), (std::vector<std::string>{"unregister Ctrl+Shift+Space", "register Alt+Shift+KeyZ"}));
  // 165 is the virtual-key code of the right Alt key, so the fallback has reached the hook's side
  // and not only the returned text.
  EXPECT_EQ(ptt.flags().ptt_key_vk, 165);
  facility->clear_journal();
  // "Shift" for "shift" and "Ctrl" for "CmdOrCtrl" are new texts for the same combinations, so the
  // journal must stay empty.
  ASSERT_TRUE(shortcuts.apply_hotkey_settings("Alt+Shift+Z", "AltRight", "Ctrl+Shift+E"));
  EXPECT_TRUE(facility->journal().empty());
}

TEST_F(ShortcutsFixture, AShortcutHeldElsewhereKeepsTheEarlierOne) {
  start_with_defaults();
  facility->hold_elsewhere(Chord{platform::kChordCtrl | platform::kChordAlt, "KeyJ"});
  test::LogCapture logs;
  // F13 would be a valid push-to-talk key. It is given so that the check of ptt_key_vk below can
  // tell whether a failed toggle still lets the rest of the change through.
  auto r = shortcuts.apply_hotkey_settings("Ctrl+Alt+J", "F13", "Ctrl+Shift+E");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kHotkeyInUse);
  EXPECT_EQ(toasts, (std::vector<std::string>{std::string(kHotkeyInUse) + " 3200"}));
  // The service's own record and the facility are checked separately, because restoring one
  // without the other would leave a shortcut that is listed but dead, or the reverse.
  EXPECT_EQ(shortcuts.registered_hotkey(), (hotkeys::Accelerator{hotkeys::kCtrl | hotkeys::kShift, "Space"}));
  EXPECT_TRUE(facility->is_registered(Chord{kCtrlShift, "Space"}));
  EXPECT_EQ(ptt.flags().ptt_key_vk, ptt::kNoKey);  // push-to-talk untouched
  // The log has the facility's reason in brackets, which the returned error and the toast leave
  // out.
  EXPECT_EQ(logs.err(), (std::vector<std::string>{"[zerin] " + std::string(kHotkeyInUse) + " (held by another program)"}));
}

// The check for equal shortcuts works on the texts, so this pair gets past it and fails only at
// registration. By then the toggle has already moved, and the change has to be undone as a whole.
TEST_F(ShortcutsFixture, APolishThatFailsPutsTheToggleBack) {
  start_with_defaults();
  // Different texts, one accelerator: the toggle takes it, so the polish cannot.
  auto r = shortcuts.apply_hotkey_settings("CmdOrCtrl+Shift+E", "AltRight", "Ctrl+Shift+E");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kHotkeyInUse);
  // One toast for the whole change; putting the toggle back adds none.
  EXPECT_EQ(toasts.size(), 1u);
  EXPECT_EQ(shortcuts.registered_hotkey(), (hotkeys::Accelerator{hotkeys::kCtrl | hotkeys::kShift, "Space"}));
  EXPECT_EQ(shortcuts.registered_polish_hotkey(), (hotkeys::Accelerator{hotkeys::kCtrl | hotkeys::kShift, "KeyE"}));
  auto held = facility->registered();
  // Two held chords together with the two checks below mean that nothing is left over from the
  // attempt.
  EXPECT_EQ(held.size(), 2u);
  EXPECT_TRUE(facility->is_registered(Chord{kCtrlShift, "Space"}));
  EXPECT_TRUE(facility->is_registered(Chord{kCtrlShift, "KeyE"}));
}

// A key without modifiers is not registered with the facility. The toggle is released there and
// given to the key hook, and goes the other way when a combination returns.
TEST_F(ShortcutsFixture, ASingleToggleKeyGoesToTheHook) {
  start_with_defaults();
  ASSERT_TRUE(shortcuts.apply_hotkey_settings("F13", "AltRight", "Ctrl+Shift+E"));
  // F13 must not appear here: the journal holds the release of the old combination and no new
  // registration.
  EXPECT_EQ(facility->journal(), (std::vector<std::string>{"unregister Ctrl+Shift+Space"}));
  EXPECT_EQ(shortcuts.registered_hotkey(), std::nullopt);
  // 124 is the virtual-key code of F13.
  EXPECT_EQ(ptt.flags().toggle_key_vk, 124);
  // The hook has to be running before the test presses keys, or the presses could come too early
  // to be seen.
  ASSERT_TRUE(hook->wait_running());
  hook->down(124);
  hook->up(124);
  // A full press and release gives one toggle, not two.
  EXPECT_EQ(actions->wait_for(1), (std::vector<std::string>{"toggle"}));
  // Back to a combination: the hook lets the key go.
  ASSERT_TRUE(shortcuts.apply_hotkey_settings("Ctrl+Shift+Space", "AltRight", "Ctrl+Shift+E"));
  EXPECT_EQ(ptt.flags().toggle_key_vk, -1);
  // With F13 released, the right Alt key (165) is the one key still kept from other programs.
  EXPECT_EQ(hook->swallowed(), (std::vector<std::uint8_t>{165}));
}

TEST_F(ShortcutsFixture, ShortcutHandlersSendToggleAndPolishToTheWorker) {
  start_with_defaults();
  ASSERT_TRUE(facility->press(Chord{kCtrlShift, "Space"}));
  ASSERT_TRUE(facility->press(Chord{kCtrlShift, "KeyE"}));
  // The actions arrive through the worker, so the test waits for two of them. Their order must be
  // that of the presses.
  EXPECT_EQ(actions->wait_for(2), (std::vector<std::string>{"toggle", "polish"}));
}

// Each request becomes one posted step, and the requests contend for the same Escape key. Running
// them in another order would leave it with a different owner.
TEST_F(ShortcutsFixture, DeferredChangesRunOnTheMainThreadInRequestOrder) {
  test::LogCapture logs;
  shortcuts.register_preview_keys();
  shortcuts.register_cancel_shortcut();  // "Escape" is the preview's now
  shortcuts.unregister_preview_keys();
  shortcuts.register_polish_escape();
  EXPECT_TRUE(facility->journal().empty());  // nothing on the caller's thread
  // Four requests make four steps, although together they lead to ten calls on the facility.
  ASSERT_TRUE(main.run(4));
  // The first four calls are the preview's: both keys are released, then registered. The cancel
  // request tries Escape, which fails, and then Alt+Escape. The preview then releases its two
  // keys, and the polish step releases Escape before it registers it.
  EXPECT_EQ(facility->journal(),
            (std::vector<std::string>{"unregister Enter", "unregister Escape", "register Enter", "register Escape",
                                      "register Escape", "register Alt+Escape", "unregister Enter",
                                      "unregister Escape", "unregister Escape", "register Escape"}));
  // Only the variant that was really registered is remembered, so a later unregister cannot take
  // Escape away from another owner.
  EXPECT_EQ(shortcuts.registered_cancel_hotkeys(), (std::vector<std::string>{"Alt+Escape"}));
  ASSERT_EQ(logs.err().size(), 1u);
  EXPECT_EQ(logs.err()[0], "[zerin] failed to register cancel shortcut (Escape): already registered by this program");
  ASSERT_TRUE(facility->press(Chord{0, "Escape"}));
  ASSERT_TRUE(facility->press(Chord{platform::kChordAlt, "Escape"}));
  // Plain Escape now belongs to the polish step and gives "escape"; the Alt variant still cancels.
  EXPECT_EQ(actions->seen(), (std::vector<std::string>{"escape", "cancel"}));

  facility->clear_journal();
  shortcuts.unregister_cancel_shortcut();
  ASSERT_TRUE(main.run(1));
  // Escape is absent here because the cancel shortcut never got it. Releasing it as well would
  // break the polish step's key.
  EXPECT_EQ(facility->journal(), (std::vector<std::string>{"unregister Alt+Escape"}));
  EXPECT_TRUE(shortcuts.registered_cancel_hotkeys().empty());
}

// The second text is the cancel key together with the push-to-talk key as a modifier, so that
// cancelling also works while that key is held down.
TEST_F(ShortcutsFixture, CancelShortcutFollowsTheKeySettings) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> keys;
    std::vector<std::string> texts;
  };
  // A blank cancel key counts as Escape. F13 is no modifier and adds no variant, so KeyQ gives
  // just "Q", while Fn is written as F20. Without any settings the result is that of Escape and
  // AltRight.
  const std::vector<Case> cases = {
      {std::pair<std::string, std::string>{"Escape", "AltRight"}, {"Escape", "Alt+Escape"}},
      {std::pair<std::string, std::string>{"  ", "ControlLeft"}, {"Escape", "Control+Escape"}},
      {std::pair<std::string, std::string>{"KeyQ", "F13"}, {"Q"}},
      {std::pair<std::string, std::string>{"Escape", "Fn"}, {"Escape", "F20+Escape"}},
      {std::nullopt, {"Escape", "Alt+Escape"}},
  };
  for (const auto& c : cases) {
    keys = c.keys;
    EXPECT_EQ(shortcuts.cancel_shortcut_candidates(), c.texts);
  }
}

// Cancelling while the push-to-talk key is down must swallow the release that follows, or the
// ended hold would send one more action.
TEST_F(ShortcutsFixture, ACancelShortcutDuringAHoldSuppressesItsRelease) {
  ptt.set_ptt_key("AltRight");
  ASSERT_TRUE(hook->wait_running());
  shortcuts.register_cancel_shortcut();
  ASSERT_TRUE(main.run(1));
  hook->down(165);
  ASSERT_TRUE(facility->press(Chord{platform::kChordAlt, "Escape"}));
  hook->up(165);
  ptt.send(ptt::PttEvent::Toggle);  // anything the release sent would come before this
  // The cancel comes from the facility and the press from the hook, so their order is not fixed
  // and the list is sorted. Had the release got through, it would be among the first three in
  // place of the toggle.
  auto seen = actions->wait_for(3);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"cancel", "press", "toggle"}));
}

TEST_F(ShortcutsFixture, ACancelVariantHeldElsewhereIsLoggedOnceAndEscapeStillCancels) {
  // The window manager holds Alt+Escape for good.
  facility->hold_elsewhere(Chord{platform::kChordAlt, "Escape"});
  test::LogCapture logs;
  // Three rounds of registering and releasing, as for three recordings. Alt+Escape is tried and
  // refused in each, but one failure must not cost the user plain Escape.
  for (int recording = 0; recording < 3; ++recording) {
    shortcuts.register_cancel_shortcut();
    ASSERT_TRUE(main.run(1));
    EXPECT_EQ(shortcuts.registered_cancel_hotkeys(), (std::vector<std::string>{"Escape"}));
    ASSERT_TRUE(facility->press(Chord{0, "Escape"}));
    shortcuts.unregister_cancel_shortcut();
    ASSERT_TRUE(main.run(1));
  }
  EXPECT_EQ(actions->seen(), (std::vector<std::string>{"cancel", "cancel", "cancel"}));
  // Three equal failures make one line: a reason already logged for a shortcut is not logged
  // again.
  EXPECT_EQ(logs.err(), (std::vector<std::string>{
                            "[zerin] failed to register cancel shortcut (Alt+Escape): held by another program"}));
  // A failure for another reason is news again.
  shortcuts.register_preview_keys();
  shortcuts.register_cancel_shortcut();
  ASSERT_TRUE(main.run(2));
  // Alt+Escape is still held elsewhere, but for the reason already logged, so only the line about
  // Escape is new.
  ASSERT_EQ(logs.err().size(), 2u);
  EXPECT_EQ(logs.err()[1], "[zerin] failed to register cancel shortcut (Escape): already registered by this program");
}

TEST_F(ShortcutsFixture, AChangeThatCannotReachTheMainThreadIsDropped) {
  test::LogCapture logs;
  {
    // The flag is set under the loop's mutex because post reads it under the same one.
    std::lock_guard lock(main.m);
    main.gone = true;
  }
  shortcuts.register_cancel_shortcut();
  // The line is logged from another thread, so the test looks for it every 5 ms, for about two
  // seconds at most.
  for (int i = 0; i < 400 && logs.err().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(logs.err(), (std::vector<std::string>{
                            "[zerin] defer_shortcut_op: failed to dispatch to main thread: the event loop is not running"}));
  // A step that cannot be posted is not run on the calling thread instead.
  EXPECT_TRUE(facility->journal().empty());
}

// A desktop that gives no global shortcuts: the settings' combinations are taken and
// kept (the page shows why they do nothing), nothing reaches the facility, no toast
// claims another program holds them, and the reason is logged once.
TEST_F(ShortcutsFixture, OnADesktopWithoutGlobalShortcutsTheReasonIsSaidOnceAndSettingsStillApply) {
  test::LogCapture logs;
  // A second service on the same facility, with the reason as one more dependency. The fixture's
  // own service registers nothing in this test, so any journal entry would come from this one.
  Shortcuts none{Deps{facility, &ptt, actions,
                      [this](std::string m, std::uint64_t d) { toasts.push_back(m + " " + std::to_string(d)); },
                      [this](std::function<void()> w) { return main.post(std::move(w)); }, [this] { return keys; },
                      std::string("no shortcuts here")}};
  // Success here means that the setting was accepted, not that the key works.
  EXPECT_TRUE(none.register_toggle_hotkey("CmdOrCtrl+Shift+Space"));
  EXPECT_TRUE(none.register_polish_hotkey("CmdOrCtrl+Shift+E"));
  auto applied = none.apply_hotkey_settings("Alt+Shift+Z", "AltRight", "Ctrl+Shift+E");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->hotkey, "Alt+Shift+Z");
  // Bad texts are still refused with their own sentence.
  EXPECT_FALSE(none.apply_hotkey_settings("Ctrl+Shift+E", "AltRight", "ctrl+shift+e"));
  none.register_cancel_shortcut();
  none.unregister_cancel_shortcut();
  // The deferred steps are posted and run as usual; they just make no calls on the facility.
  ASSERT_TRUE(main.run(2));
  EXPECT_TRUE(facility->journal().empty());
  EXPECT_TRUE(toasts.empty());
  // Counted over the captured lines of each level, since it does not matter here where the reason
  // is logged, only that the calls above do not repeat it.
  std::size_t said = 0;
  for (const auto& line : logs.lines())
    if (line.second.find("no shortcuts here") != std::string::npos) ++said;
  EXPECT_EQ(said, 1u);
}

}  // namespace
}  // namespace voxkite::shortcuts
