// link: voxkite_shell
#include "src/dictation/selection_polish.hpp"

#include "platform/fake/fake_accessibility.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_focus.hpp"
#include "platform/fake/fake_key_synth.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace voxkite::selection_polish {
namespace {

using insertion::InsertionHooks;
using platform::ClassMeaning;
using platform::ClipboardContent;
using platform::PasteKeys;
using platform::Selection;
using platform::fake::FakeWindow;
using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The window in front when a Harness is made; its process, 42, is the one the accessibility layer
// should be asked about.
constexpr platform::WindowId kEditor = 0x100;
constexpr platform::WindowId kOther = 0x200;

using test::eventually;

// The session stand-in with the account, the settings and the service of these tests.
struct World : test::InsertionSession {
  // The hooks read these members at the moment they are called, so a test can change them after
  // the Harness has been built.
  bool busy = false;
  bool signed_in = true;
  std::vector<std::string> sent;  // texts sent to the service
  std::function<api::ApiResult<std::string>(const std::string&)> service =
      [](const std::string& t) { return "Polished: " + t; };

  World() { polishing = false; }

  // Takes the session's hooks and replaces those for the account, the settings, the profile and
  // the service. The new ones keep a pointer to this World, so it must not move and must outlive
  // the polisher.
  selection_polish::PolishHooks polish_hooks() {
    auto h = InsertionSession::polish_hooks();
    h.recording_busy = [this] { return busy; };
    h.has_saved_session = [this] { return signed_in; };
    h.open_settings_with_notice = [this](std::string kind, std::string m) { note("settings " + kind + ": " + m); };
    h.active_profile = [] {
      Profile p;
      p.name = "Formal";
      return p;
    };
    h.polish_written_text = [this](const Profile&, const std::string& t) {
      {
        // The lock covers only the note of the text. A service may block until the test lets it
        // go, and the test needs the same mutex to fetch the job's token meanwhile; holding it
        // across the call would leave both waiting.
        std::lock_guard lock(mutex);
        sent.push_back(t);
      }
      return service(t);
    };
    return h;
  }
};

// Puts a real Inserter and SelectionPolish on top of fake windows, keys and clipboard. The fakes
// are shared pointers, so a test can change them and read them while the objects under test use
// them.
struct Harness {
  std::shared_ptr<platform::fake::FakeFocus> focus = std::make_shared<platform::fake::FakeFocus>();
  std::shared_ptr<platform::fake::FakeAccessibility> a11y = std::make_shared<platform::fake::FakeAccessibility>();
  std::shared_ptr<platform::fake::FakeKeySynth> keys = std::make_shared<platform::fake::FakeKeySynth>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  World world;
  test::FakeApp app;
  std::shared_ptr<insertion::Inserter> inserter;
  std::shared_ptr<SelectionPolish> polish;
  // What the application in front copies on Control+C; none: it has no selection.
  std::optional<std::string> app_selection;

  explicit Harness(bool primary_first = false) {
    focus->add(kEditor, FakeWindow{.process = 42, .class_name = "Editor", .focus = std::optional(kEditor)});
    focus->add(kOther, FakeWindow{.process = 43, .class_name = "Other", .focus = std::optional(kOther)});
    focus->traits["editor"] = {ClassMeaning::TextField, PasteKeys::ControlV};
    focus->set_foreground(kEditor);
    // Plays the application in front. On "click c" it copies its selection, or leaves the
    // clipboard as it is if it has none; on "click v" it reads the clipboard as a paste target
    // would.
    keys->on_click = [this](const std::string& click) {
      if (click == "click c" && app_selection) clipboard->put(ClipboardContent{app_selection, false});
      if (click == "click v") clipboard->fetch(platform::Selection::Clipboard, kEditor);
    };
    insertion::Timings t;
    t.restore_limit = 500ms;
    inserter = insertion::Inserter::create(
        {.focus = focus, .accessibility = a11y, .keys = keys, .clipboard = clipboard, .primary_first = primary_first},
        world.hooks(), t);
    polish = SelectionPolish::create(inserter, world.polish_hooks());
  }
  // A polish job and the paste warm-up run on threads of their own and hold the polisher
  // and the inserter until they end; the fakes they call must outlive them.
  ~Harness() {
    // The order matters: the polisher holds the inserter, so the inserter's count can fall to one
    // only after the polisher has been released.
    eventually([&] { return polish.use_count() == 1; });
    polish.reset();
    eventually([&] { return inserter.use_count() == 1; });
  }
  // Gives nothing for an empty clipboard and for one that holds only an image.
  std::optional<std::string> clipboard_text() { return clipboard->content().text; }
};

// Follows both ways to the selected text. The accessibility layer is asked first; if its answer is
// missing or blank, a marker is put on the clipboard, the copy keys are sent, and whatever has
// replaced the marker is the selection. In the cases below an earlier text comes back on either
// way, also after a failure.
TEST(SelectionPolish, CaptureRoadsAndTheClipboardAfterwards) {
  struct Case {
    std::string name;
    std::optional<std::string> automation;       // the accessibility layer's selection
    std::optional<std::string> app_selection;    // what Control+C copies
    std::optional<std::string> before;  // the clipboard's text before
    bool image;                         // the clipboard held an image before
    std::string fail_at;                         // a failing key step
    bool refuse_marker = false;
    std::string expected;
    std::optional<std::string> clipboard_after;
    bool copy_keys_sent;
  };
  // If nothing is selected, the copy changes nothing and the marker is still there, so the result
  // is empty and not the "earlier" text. With no text saved, neither the marker nor the copied
  // words may stay behind, which is why those cases expect no text afterwards.
  const std::vector<Case> cases = {
      {"read through accessibility", "chosen words", "x", "earlier", false, "", false, "chosen words", "earlier", false},
      {"blank accessibility answer falls back to copying", " \n", "copied words", "earlier", false, "", false,
       "copied words", "earlier", true},
      {"copied, the earlier text comes back", std::nullopt, "copied words", "earlier", false, "", false,
       "copied words", "earlier", true},
      {"nothing selected: the marker comes back unchanged", std::nullopt, std::nullopt, "earlier", false, "", false,
       "", "earlier", true},
      {"copied, the clipboard held an image", std::nullopt, "copied words", std::nullopt, true, "", false,
       "copied words", std::nullopt, true},
      {"copied, the clipboard was empty: it is left empty", std::nullopt, "copied words", std::nullopt, false, "",
       false, "copied words", std::nullopt, true},
      {"copy keys fail with a saved text", std::nullopt, "copied words", "earlier", false, "click c", false, "",
       "earlier", true},
      {"copy keys fail with nothing saved: no marker stays", std::nullopt, "copied words", std::nullopt, false, "click c", false, "",
       std::nullopt, true},
      {"the marker cannot be set", std::nullopt, "copied words", "earlier", false, "", true, "", "earlier", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.a11y->set_selection(c.automation);
    h.app_selection = c.app_selection;
    h.clipboard->put(ClipboardContent{c.before, c.image});
    h.keys->fail_at = c.fail_at;
    h.clipboard->fail_marker = c.refuse_marker;
    EXPECT_EQ(h.polish->capture_selection(h.app), c.expected);
    EXPECT_EQ(h.clipboard_text(), c.clipboard_after);
    // If the marker cannot be set, no key may be sent: an unchanged clipboard could then not be
    // told from a fresh copy.
    EXPECT_EQ(!h.keys->journal().empty(), c.copy_keys_sent);
    EXPECT_EQ(h.keys->awaits > 0, c.copy_keys_sent);
    // Holds in every case, also where the answer is missing or blank: the accessibility layer is
    // asked first, and about the process of the window in front.
    EXPECT_EQ(h.a11y->last_process, std::optional<std::int64_t>(42));
  }
}

// Control+C interrupts the program running in a terminal: terminals get their own
// copy keys, or none at all.
TEST(SelectionPolish, TerminalsNeverGetControlC) {
  struct Case {
    std::string name;
    std::string class_name;
    std::optional<platform::ElementKind> role;  // the focused object's, when asked
    std::vector<std::string> keys;
    std::string expected;
  };
  const std::vector<std::string> control_shift_c = {"press Control", "press Shift", "click c", "release Shift",
                                                    "release Control"};
  // The class decides first: a terminal that pastes from PRIMARY is read there, one that pastes
  // with Control+Shift+V is sent Control+Shift+C. Only the two classes without traits need the
  // focused object's role, which turns plain Control+C into the terminal's keys for one and leaves
  // it for the other.
  const std::vector<Case> cases = {
      {"the xterm family: PRIMARY, no key", "XTerm", std::nullopt, {}, "primary words"},
      {"a clipboard terminal by class", "Xfce4-terminal", std::nullopt, control_shift_c, "copied words"},
      {"an unknown class whose focused object is a terminal", "com.mitchellh.ghostty", platform::ElementKind::Terminal,
       control_shift_c, "copied words"},
      {"an unknown class with a text field", "App", platform::ElementKind::Edit,
       {"press Control", "click c", "release Control"}, "copied words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Traits are entered in lower case although the windows report "XTerm" and "Xfce4-terminal";
    // the lookup has to match them regardless of case.
    h.focus->traits["xterm"] = {ClassMeaning::TextField, PasteKeys::ShiftInsertPrimary};
    h.focus->traits["xfce4-terminal"] = {ClassMeaning::TextField, PasteKeys::ControlShiftV};
    // Uses the id of the window already in front, so the foreground stays where it is and only the
    // class changes.
    h.focus->add(kEditor, FakeWindow{.process = 42, .class_name = c.class_name, .focus = std::optional(kEditor)});
    if (c.role) h.a11y->set_element(platform::FocusedElement{*c.role, false});
    h.app_selection = "copied words";
    h.clipboard->put(ClipboardContent{"earlier", false});
    // The two clipboards and the application hold different texts, so the result alone tells which
    // way was taken.
    h.clipboard->put(ClipboardContent{"primary words", false}, Selection::Primary);
    EXPECT_EQ(h.polish->capture_selection(h.app), c.expected);
    EXPECT_EQ(h.keys->journal(), c.keys);
    EXPECT_EQ(h.clipboard_text(), "earlier");
    // The marker offers no text: a clipboard manager has nothing to record.
    for (const auto& set : h.clipboard->sets()) EXPECT_EQ(set.find("voxkite-sel"), std::string::npos) << set;
  }
}

// On Wayland a terminal's selection is in PRIMARY: with PRIMARY empty nothing is
// selected, and the copy key would reach the program inside (Konsole passes it on).
TEST(SelectionPolish, OnWaylandATerminalIsReadFromPrimaryAndGetsNoCopyKey) {
  for (const std::optional<std::string> primary : {std::optional<std::string>("primary words"), std::optional<std::string>()}) {
    SCOPED_TRACE(primary.value_or("<empty PRIMARY>"));
    Harness h(/*primary_first=*/true);
    h.focus->traits["org.kde.konsole"] = {ClassMeaning::TextField, PasteKeys::ControlShiftV};
    h.focus->add(kEditor, FakeWindow{.process = 42, .class_name = "org.kde.konsole", .focus = std::optional(kEditor)});
    // Present as a trap: if a copy key were sent while PRIMARY is empty, "copied words" would come
    // back instead of the expected empty text.
    h.app_selection = "copied words";
    h.clipboard->put(ClipboardContent{"earlier", false});
    h.clipboard->put(ClipboardContent{primary, false}, Selection::Primary);
    EXPECT_EQ(h.polish->capture_selection(h.app), primary.value_or(""));
    EXPECT_TRUE(h.keys->journal().empty());
    EXPECT_EQ(h.clipboard_text(), "earlier");
  }
}

TEST(SelectionPolish, ShortcutRefusals) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::vector<std::string> calls;
  };
  const std::string spaces = "   ";
  // The first two refusals are silent, the others tell the user why. The length is measured after
  // trimming: 8,001 letters with three blanks on each side make 8,007 characters, of which 8,001
  // count, one more than allowed.
  const std::vector<Case> cases = {
      {"a recording is under way", [](Harness& h) { h.world.busy = true; }, {}},
      {"a dictation is being transcribed",
       [](Harness& h) {
         h.world.idle = false;
         h.world.written = false;
       },
       {}},
      {"not signed in", [](Harness& h) { h.world.signed_in = false; }, {"settings auth: Sign in to use VoxKite."}},
      {"nothing selected", [](Harness& h) { h.app_selection.reset(); }, {"toast 3200: " + std::string(kSelectText)}},
      {"only white space selected", [](Harness& h) { h.a11y->set_selection(" \t\n"); h.app_selection = " \t "; },
       {"toast 3200: " + std::string(kSelectText)}},
      {"one character too long",
       [spaces](Harness& h) { h.a11y->set_selection(spaces + std::string(8001, 'a') + spaces); },
       {"toast 3200: " + std::string(kTooLong)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // A usable selection is there before the setup runs, so a refusal can come only from what the
    // case changes.
    h.app_selection = "words";
    c.setup(h);
    h.polish->polish_selection(h.app);
    EXPECT_EQ(h.world.journal(), c.calls);
    EXPECT_TRUE(h.world.sent.empty());
  }
}

TEST(SelectionPolish, PolishedTextReplacesTheSelectionAndIsRecorded) {
  Harness h;
  const std::string selection = "  " + std::string(8000, 'b') + " ";  // 8,000 after trimming: allowed
  h.a11y->set_selection(selection);
  h.clipboard->put(ClipboardContent{"earlier", false});
  h.polish->polish_selection(h.app);
  // The work goes on in a thread of its own after polish_selection returns, so the closing of the
  // preview is awaited before anything is compared.
  ASSERT_TRUE(h.world.saw("close"));
  EXPECT_THAT(h.world.sent, ElementsAre(selection)) << "sent as captured, untrimmed";
  auto calls = h.world.journal();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "begin: " + selection);
  EXPECT_EQ(calls[1], "show polishing");
  // The history entry directly follows the preview, so the polished text is recorded before the
  // paste and is kept even if the paste goes wrong.
  EXPECT_EQ(calls[2], "history Formal: " + selection + " -> Polished: " + selection);
  EXPECT_EQ(h.world.target, std::nullopt) << "the insertion took the target";
  // Only the paste keys appear: the accessibility layer gave the selection, so no copy was needed.
  EXPECT_THAT(h.keys->journal(), ElementsAre("press Control", "click v", "release Control"));
  // The earlier clipboard text may come back after the preview has closed, so this is polled.
  EXPECT_TRUE(eventually([&] { return h.clipboard_text() == "earlier"; }));
}

TEST(SelectionPolish, FailuresGoToThePreviewOrToTheSettings) {
  struct Case {
    ApiFailure failure;
    std::string call;
    std::vector<std::string> err;
  };
  // The error's actions choose between the retry and the plain form in the preview. UNAUTHORIZED
  // goes to the settings instead, although it carries the same Ok action as the validation error.
  const std::vector<Case> cases = {
      {{"The service is busy. Try again.", std::nullopt, ErrorActions::RetryCancel}, "polish error retry: The service is busy. Try again.", {}},
      {{"Too long.", "VALIDATION_ERROR", ErrorActions::Ok}, "polish error ok: Too long.", {}},
      {{"Please sign in again.", "UNAUTHORIZED", ErrorActions::Ok},
       "settings auth: Please sign in again.",
       {"[zerin] routing error to Settings (Auth, code Some(\"UNAUTHORIZED\")): Please sign in again."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Harness h;
    h.a11y->set_selection("words");
    h.world.service = [&](const std::string&) { return std::unexpected(c.failure); };
    test::LogCapture log;
    h.polish->polish_selection(h.app);
    ASSERT_TRUE(h.world.saw(c.call));
    // Compares the whole error output, so failures shown in the preview must log nothing. The
    // routing line has to be written before the settings are opened, since it is read as soon as
    // that call is seen.
    EXPECT_EQ(log.err(), c.err);
    EXPECT_TRUE(h.keys->journal().empty());
  }
}

TEST(SelectionPolish, CancelledDuringTheRequestInsertsNothing) {
  Harness h;
  h.a11y->set_selection("words");
  std::mutex gate;
  std::condition_variable opened;
  bool release = false, in_flight = false;
  // Reports that the request has begun and then blocks, which gives the test a fixed point in the
  // middle of the request at which to cancel.
  h.world.service = [&](const std::string& t) -> api::ApiResult<std::string> {
    std::unique_lock lock(gate);
    in_flight = true;
    opened.notify_all();
    opened.wait(lock, [&] { return release; });
    return "Polished: " + t;
  };
  h.polish->polish_selection(h.app);
  {
    std::unique_lock lock(gate);
    ASSERT_TRUE(opened.wait_for(lock, 3s, [&] { return in_flight; }));
  }
  // The token is a handle to a shared flag: the copy is taken under the lock, and setting it
  // reaches the job that is waiting in the service.
  CancelToken job;
  {
    std::lock_guard lock(h.world.mutex);
    job = h.world.token;
  }
  job->store(true);  // Escape closed the preview
  {
    std::lock_guard lock(gate);
    release = true;
  }
  opened.notify_all();
  // A job that drops its result leaves no sign that could be awaited, so it gets a fixed time in
  // which a wrong insertion would show.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(h.world.journal(), ElementsAre("begin: words", "show polishing"));
  EXPECT_TRUE(h.keys->journal().empty());
  // Not even the clipboard was touched: the cancel is noticed before the insertion prepares its
  // paste.
  EXPECT_TRUE(h.clipboard->sets().empty());
}

TEST(SelectionPolish, PressedAgainWhileShowingAnErrorPolishesThePreviousWindowAgain) {
  Harness h;
  h.a11y->set_selection("words");
  h.world.service = [](const std::string&) { return std::unexpected(ApiFailure{"Busy.", std::nullopt, ErrorActions::RetryCancel}); };
  h.polish->polish_selection(h.app);
  ASSERT_TRUE(h.world.saw("polish error retry: Busy."));
  {
    std::lock_guard lock(h.world.mutex);
    h.world.polishing = false;  // the error state: not idle, written polish
  }
  h.world.service = [](const std::string& t) { return "Polished: " + t; };
  h.focus->set_foreground(kOther);
  h.polish->polish_selection(h.app);
  ASSERT_TRUE(h.world.saw("close"));
  // The other window is in front at the second press, yet the editor is activated again: a retry
  // belongs to the window the text came from, not to the one the user has moved to.
  EXPECT_THAT(h.focus->activations(), Contains(kEditor));
  EXPECT_FALSE(h.keys->journal().empty());
}

}  // namespace
}  // namespace voxkite::selection_polish
