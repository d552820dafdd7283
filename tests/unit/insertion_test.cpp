// link: voxkite_shell
#include "src/dictation/insertion.hpp"

#include "platform/fake/fake_accessibility.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_focus.hpp"
#include "platform/fake/fake_key_synth.hpp"
#include "src/speech/polish.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace voxkite::insertion {
namespace {

using platform::ClassMeaning;
using platform::ClassTraits;
using platform::ClipboardContent;
using platform::ElementKind;
using platform::FocusedElement;
using platform::PasteKeys;
using platform::Selection;
using platform::fake::FakeWindow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The ids are arbitrary but distinct. What ties them together is the process the harness gives
// each one: kTarget and kTargetFocus share process 42, so a fetch made by the focus window can be
// credited to the target window.
constexpr platform::WindowId kTarget = 0x100;
constexpr platform::WindowId kTargetFocus = 0x101;
constexpr platform::WindowId kOther = 0x200;
constexpr platform::WindowId kOwn = 0x300;
constexpr platform::WindowId kManager = 0x400;  // a clipboard manager's hidden window
// The harness does not register this id with the focus fake, so no process can be looked up for
// it. A fetch under it is neither clearly the target's nor clearly a stranger's.
constexpr platform::WindowId kNobodys = 0x500;  // a window whose process cannot be told (a remote client)
constexpr std::int64_t kOwnProcess = 1000;

using Session = test::InsertionSession;
using test::eventually;

// The fakes are held by shared pointer so that a test and the inserter work on the same objects:
// the test scripts them before or during a call and reads their journals afterwards. The captured
// target lives in the session, not in the inserter, so it survives when make() builds another
// inserter.
struct Harness {
  std::shared_ptr<platform::fake::FakeFocus> focus = std::make_shared<platform::fake::FakeFocus>();
  std::shared_ptr<platform::fake::FakeAccessibility> a11y = std::make_shared<platform::fake::FakeAccessibility>();
  std::shared_ptr<platform::fake::FakeKeySynth> keys = std::make_shared<platform::fake::FakeKeySynth>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  Session session;
  test::FakeApp app;
  // Handed over when make() creates the inserter, so a test changes its limits before calling
  // make() or capture().
  Timings timings;
  // Null until make() or capture() has run. A running restore job holds a reference of its own,
  // which lets a test see from the use count when the job has ended.
  std::shared_ptr<Inserter> inserter;

  Harness() {
    focus->own_process = kOwnProcess;
    // The target has two levels, a top window and the window inside it that holds the input focus.
    // Both carry a class name, and the tests that want another kind of target replace only the
    // inner one.
    focus->add(kTarget, FakeWindow{.process = 42, .class_name = "Gedit", .focus = std::optional(kTargetFocus)});
    focus->add(kTargetFocus, FakeWindow{.process = 42, .class_name = "Gedit"});
    focus->add(kOther, FakeWindow{.process = 43, .class_name = "Firefox"});
    focus->add(kOwn, FakeWindow{.process = kOwnProcess, .class_name = "VoxKite"});
    focus->add(kManager, FakeWindow{.process = 77, .class_name = "Parcellite"});
    // The keys are in lower case while the windows report names such as "Gedit", so a match
    // depends on the lookup ignoring case. Firefox and Parcellite have no entry, which makes them
    // windows whose class decides nothing.
    focus->traits["gedit"] = {ClassMeaning::TextField, PasteKeys::ControlV};
    focus->traits["xfce4-panel"] = {ClassMeaning::NotText, PasteKeys::ControlV};
    focus->traits["gnome-terminal"] = {ClassMeaning::TextField, PasteKeys::ControlShiftV};
    focus->traits["xterm"] = {ClassMeaning::TextField, PasteKeys::ShiftInsertPrimary};
    focus->set_foreground(kTarget);
    // The target fetches the clipboard (or PRIMARY for Shift+Insert) when it sees the
    // paste keys, from its focus window.
    keys->on_click = [this](const std::string& click) {
      // The fetch hangs on the click, not on the modifiers, so a shortcut that fails before its
      // click leaves the offer unfetched. Tests that replace this hook have to do the fetch
      // themselves, or the restore job waits out its limit.
      if (click == "click v" || click == "click Insert")
        clipboard->fetch(click == "click Insert" ? Selection::Primary : Selection::Clipboard, kTargetFocus);
    };
    // How long the restore job waits for the target's fetch. Tests that expect no fetch shorten
    // it, and tests that must not be ended by it raise it to 60 s.
    timings.restore_limit = 3000ms;
    // The fake accessibility layer answers at once, but from a thread of the probe's own,
    // which a loaded machine can start later than the program's 400 ms: a test of the
    // limit sets its own.
    timings.probe_limit = 60s;
  }
  // Each call replaces the inserter with a new one on the same fakes and session. With
  // fetchers_are_windows false, the window id given with a fetch means nothing, and any fetch
  // after the keys has to do as evidence of the paste.
  Inserter& make(bool with_keys = true, bool fetchers_are_windows = true) {
    // A null key synthesizer is how a desktop without a key road is expressed; it differs from one
    // that exists but refuses to open, which the tests set through open_error.
    inserter = Inserter::create({focus, a11y, with_keys ? keys : nullptr, clipboard, fetchers_are_windows},
                                session.hooks(), timings);
    return *inserter;
  }
  // Builds a fresh inserter with the default arguments first, so a test that needs make(false) or
  // make(true, false) has to call make() and capture_dictation_target() itself.
  void capture() { make().capture_dictation_target(app); }
  // Empty when the selection holds no text, which covers both an empty clipboard and one that
  // holds only an image.
  std::optional<std::string> clipboard_text(Selection s = Selection::Clipboard) { return clipboard->content(s).text; }
  // "dictated" offered on the clipboard in place of the user's "earlier", as a paste leaves it.
  PastedOffer dictated_offer() {
    // Lets a test run the restore job alone, without apply_result. The fake clipboard does not
    // hold "earlier" at this point; only the offer carries it, so when it shows up on the
    // clipboard the job must have put it there. The target is left for the caller to fill in.
    PastedOffer offer;
    offer.text = "dictated";
    offer.saved = ClipboardContent{"earlier"};
    // "ours" identifies the offer on the clipboard and "pasted" the one the paste keys read from.
    // With Control+V they are the same; the Shift+Insert cases point "pasted" at the PRIMARY offer
    // instead.
    offer.ours = offer.pasted = *clipboard->set_text("dictated", Selection::Clipboard, platform::Offer::Transient);
    return offer;
  }
};

TEST(Insertion, CaptureRemembersTheWindowInFrontAndItsFocus) {
  Harness h;
  h.capture();
  EXPECT_EQ(h.session.target, (FocusToken{kTarget, kTargetFocus}));

  // A failed focus query does not fail the capture: the window in front is still worth
  // remembering, and the token just lacks its focus part.
  h.focus->set_focus(kOther, std::unexpected(std::string("no reply")));
  h.focus->set_foreground(kOther);
  h.capture();
  EXPECT_EQ(h.session.target, (FocusToken{kOther, std::nullopt}));

  // The capture must overwrite the target with nothing. Were the old value kept, the token for
  // kOther from the step above would still be there and the text would go to a window that is no
  // longer in front.
  h.focus->set_foreground(std::nullopt);
  h.capture();
  EXPECT_EQ(h.session.target, std::nullopt);
}

TEST(Insertion, OurOwnWindowIsNeverTheTarget) {
  // A recording begun while one of our windows (the error chip) holds the focus is
  // for the window the chip took it from.
  struct Case {
    const char* name;
    // Returned as it stands by the window_behind_own hook, including when the window no longer
    // exists or is one of ours, so the inserter has to check the answer before it uses it.
    std::optional<platform::WindowId> behind;  // the window our window took the focus from
    bool behind_gone;
    std::optional<FocusToken> target;
  };
  const Case cases[] = {
      {"the window behind the chip", kTarget, false, FocusToken{kTarget, kTargetFocus}},
      {"nothing behind it", std::nullopt, false, std::nullopt},
      {"the window behind it has closed", kOther, true, std::nullopt},
      {"behind it is our own window too", kOwn, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The hook goes on naming kOther after this, as a shell would that has not noticed the window
    // closing. The other cases do not use kOther.
    if (c.behind_gone) h.focus->remove(kOther);
    h.focus->set_foreground(kOwn);
    auto hooks = h.session.hooks();
    hooks.window_behind_own = [&] { return c.behind; };
    // The hooks have to be changed before the inserter is created with them, which is why this
    // test does not go through capture().
    Inserter::create({h.focus, h.a11y, h.keys, h.clipboard}, hooks, h.timings)->capture_dictation_target(h.app);
    EXPECT_EQ(h.session.target, c.target);
  }
  // Without anyone to say what is behind it, our window is no target either.
  Harness h;
  h.focus->set_foreground(kOwn);
  h.capture();
  EXPECT_EQ(h.session.target, std::nullopt);
}

// The evidence is taken in a fixed order: our own window or none in front, then the window class,
// then the accessibility element, and last whether there is a focus window at all. The first that
// gives an answer ends the search, and each case is built so that a later source would not be
// reached or would say something else.
TEST(Insertion, FocusDecisionTable) {
  using Focus = std::expected<std::optional<platform::WindowId>, std::string>;
  struct Case {
    std::string name;
    std::optional<platform::WindowId> front;
    // Three states: an error when the focus cannot be asked, an empty value when the window
    // reports no focus inside it, and an id when it does. The error counts as a possible focus,
    // the empty value does not.
    Focus focus;
    std::optional<std::string> class_name;
    // Empty when accessibility cannot tell what has the focus, which is different from an element
    // that is known and is not a text field.
    std::optional<FocusedElement> element;
    FocusDecision expected;
    std::string line;  // the decision line on stdout
    // Whether accessibility may be asked at all. The probe runs on another thread and can take up
    // to its limit, so a verdict by class must come without it.
    bool probed;
  };
  // The second value says whether the element is read-only. An empty one means its states could
  // not be read, and an Edit element then still gets the paste.
  const auto editable = FocusedElement{ElementKind::Edit, false};
  // Compare the last two cases. When the focus query fails, the class is reported as unknown even
  // though the window is a Gedit, and focused_control stays true. A window without a class whose
  // focus query answers "none" gives focused_control=false. Both fall through to accessibility,
  // where the editable element decides for paste.
  const std::vector<Case> cases = {
      {"own window", kOwn, std::optional<platform::WindowId>(), "VoxKite", editable, FocusDecision::Copy,
       "[zerin] FR-D-15a focus: VoxKite itself is foreground → copy", false},
      {"nothing in front", std::nullopt, std::optional<platform::WindowId>(), "x", editable, FocusDecision::Copy,
       "[zerin] FR-D-15a focus: no foreground window → copy", false},
      {"text-field class, any letter case", kTarget, std::optional(kTargetFocus), "GEDIT", std::nullopt,
       FocusDecision::Paste, "[zerin] FR-D-15a focus: class=GEDIT focused_control=true via=class → paste", false},
      {"panel class", kTarget, std::optional(kTargetFocus), "Xfce4-panel", editable, FocusDecision::Copy,
       "[zerin] FR-D-15a focus: class=Xfce4-panel focused_control=true via=class → copy", false},
      {"unknown class, editable field", kTarget, std::optional(kTargetFocus), "Firefox", editable,
       FocusDecision::Paste, "[zerin] FR-D-15a focus: class=Firefox focused_control=true via=uia → paste", true},
      {"unknown class, read-only document", kTarget, std::optional(kTargetFocus), "Evince",
       FocusedElement{ElementKind::Document, true}, FocusDecision::Copy,
       "[zerin] FR-D-15a focus: class=Evince focused_control=true via=uia → copy", true},
      {"unknown class, field whose states cannot be read", kTarget, std::optional(kTargetFocus), "App",
       FocusedElement{ElementKind::Edit, std::nullopt}, FocusDecision::Paste,
       "[zerin] FR-D-15a focus: class=App focused_control=true via=uia → paste", true},
      {"unknown class, a button", kTarget, std::optional(kTargetFocus), "App", FocusedElement{ElementKind::Other, false},
       FocusDecision::Copy, "[zerin] FR-D-15a focus: class=App focused_control=true via=uia → copy", true},
      {"undetermined with a focus window", kTarget, std::optional(kTargetFocus), "App", std::nullopt,
       FocusDecision::PasteUndecidable,
       "[zerin] FR-D-15a focus: class=App focused_control=true via=ambiguous → paste (undecidable; report this if "
       "nothing pasted)",
       true},
      {"undetermined without a focus window", kTarget, std::optional<platform::WindowId>(), "App", std::nullopt,
       FocusDecision::Copy, "[zerin] FR-D-15a focus: class=App focused_control=false via=no-focused-control → copy",
       true},
      {"focus could not be read", kTarget, std::unexpected(std::string("no reply")), "Gedit", editable,
       FocusDecision::Paste, "[zerin] FR-D-15a focus: class=<unknown> focused_control=true via=uia → paste", true},
      {"window without a class", kTarget, std::optional<platform::WindowId>(), std::nullopt, editable,
       FocusDecision::Paste, "[zerin] FR-D-15a focus: class=<unknown> focused_control=false via=uia → paste", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // add() replaces the harness's entry for the same id, so the case's class and focus take the
    // place of Gedit's. Our own window keeps its entry, because its process is what makes it ours.
    if (c.front && *c.front != kOwn) {
      h.focus->add(*c.front, FakeWindow{.process = 42, .class_name = c.class_name, .focus = c.focus});
      // The class is judged on the focus window where there is one, so it needs the case's class
      // as well. The first test is for a query that worked, the second for an id inside it.
      if (c.focus && c.focus->has_value())
        h.focus->add(**c.focus, FakeWindow{.process = 42, .class_name = c.class_name});
    }
    h.focus->set_foreground(c.front);
    h.a11y->set_element(c.element);
    test::LogCapture log;
    auto verdict = h.make().focus_decision();
    EXPECT_EQ(verdict.decision, c.expected);
    // Exactly one line per decision, also when several sources were consulted, so that a user's
    // log shows one verdict per insertion.
    EXPECT_THAT(log.out(), ElementsAre(c.line));
    EXPECT_TRUE(log.err().empty());
    EXPECT_EQ(h.a11y->element_calls > 0, c.probed);
    if (c.probed) {
      // The probe has to be limited to the process of the window in front; the element reported
      // could otherwise belong to a different program.
      EXPECT_EQ(h.a11y->last_process, std::optional<std::int64_t>(42));
    }
  }
}

TEST(Insertion, HungAccessibilityTimesOutAndFallsBackByTheFocusWindow) {
  // With a focus window the text is pasted on the chance that it is a field; without one there is
  // nowhere for the keys to go, and copying is the better guess.
  for (bool focused : {true, false}) {
    Harness h;
    h.focus->add(kTarget, FakeWindow{.process = 42,
                                     .class_name = "App",
                                     .focus = focused ? std::optional(kTargetFocus) : std::nullopt});
    h.focus->add(kTargetFocus, FakeWindow{.process = 42, .class_name = "App"});
    h.timings.probe_limit = 100ms;
    // The element would lead to a plain Paste if it arrived. The result expected below is
    // PasteUndecidable or Copy, so it can only come from the fallback after the limit.
    h.a11y->set_element(FocusedElement{ElementKind::Edit, false});
    h.a11y->hold();
    test::LogCapture log;
    auto verdict = h.make().focus_decision();
    EXPECT_EQ(verdict.decision, focused ? FocusDecision::PasteUndecidable : FocusDecision::Copy);
    EXPECT_THAT(log.err(), ElementsAre("[zerin] FR-D-15a UIA focus query timed out; falling back"));
    EXPECT_THAT(log.out().at(0), HasSubstr(focused ? "via=ambiguous" : "via=no-focused-control"));
    h.a11y->release();  // the abandoned probe finishes on its own
  }
}

TEST(Insertion, PasteKeysPerKindAndFailuresNeverLeaveKeysHeld) {
  struct Case {
    PasteKeys keys;
    // Names the step the fake refuses, in the words of its journal. The refused step is not
    // recorded, so the journal ends with what had really happened before it.
    std::string fail_at;
    std::string error;  // empty: success
    // Entries with "(session end)" are modifiers let go by closing the key session instead of by
    // an explicit release. With "click v" refused, Control was pressed, no v went out, and the
    // closing session releases Control. If the first press fails, nothing is held and the journal
    // stays empty.
    std::vector<std::string> journal;
  };
  const std::vector<Case> cases = {
      {PasteKeys::ControlV, "", "", {"press Control", "click v", "release Control"}},
      {PasteKeys::ControlShiftV,
       "",
       "",
       {"press Control", "press Shift", "click v", "release Shift", "release Control"}},
      {PasteKeys::ShiftInsertPrimary, "", "", {"press Shift", "click Insert", "release Shift"}},
      {PasteKeys::ShiftInsert, "", "", {"press Shift", "click Insert", "release Shift"}},
      {PasteKeys::ControlV, "press Control", "modifier press: synthetic failure", {}},
      {PasteKeys::ControlV, "click v", "v click: synthetic failure", {"press Control", "release Control (session end)"}},
      {PasteKeys::ControlShiftV,
       "release Shift",
       "modifier release: synthetic failure",
       {"press Control", "press Shift", "click v", "release Shift (session end)", "release Control (session end)"}},
      {PasteKeys::ShiftInsertPrimary,
       "click Insert",
       "Insert click: synthetic failure",
       {"press Shift", "release Shift (session end)"}},
  };
  for (const auto& c : cases) {
    // A fresh synthesizer for each case, since its journal and its held modifiers would otherwise
    // carry over.
    platform::fake::FakeKeySynth synth;
    synth.fail_at = c.fail_at;
    auto r = send_paste_shortcut(synth, c.keys);
    EXPECT_EQ(r ? "" : r.error(), c.error);
    EXPECT_EQ(synth.journal(), c.journal);
  }
  platform::fake::FakeKeySynth closed;
  // A session that cannot be opened fails before any modifier goes down, and the reason is passed
  // on behind a prefix that tells it from a failed key.
  closed.open_error = "cannot open display";
  EXPECT_EQ(send_paste_shortcut(closed, PasteKeys::ControlV).error(), "key synthesis: cannot open display");
  // The copy keys: terminals never get Control+C (it interrupts their program).
  const std::vector<std::pair<PasteKeys, std::vector<std::string>>> copies = {
      {PasteKeys::ControlV, {"press Control", "click c", "release Control"}},
      {PasteKeys::ControlShiftV, {"press Control", "press Shift", "click c", "release Shift", "release Control"}},
      {PasteKeys::ShiftInsertPrimary, {}},
      {PasteKeys::ShiftInsert, {"press Control", "click Insert", "release Control"}},
  };
  for (const auto& [keys, journal] : copies) {
    platform::fake::FakeKeySynth copy;
    auto r = send_copy_shortcut(copy, keys);
    // An empty list in the table means that this kind of window gets no copy keys. The call must
    // then report an error, because a caller told of success would go on to read a clipboard that
    // nobody has filled.
    EXPECT_EQ(r.has_value(), !journal.empty());
    EXPECT_EQ(copy.journal(), journal);
  }
}

TEST(Insertion, RestoreBringsTheTargetBackWithinEightChecks) {
  {
    Harness h;
    h.focus->set_foreground(kOther);
    // The request is recorded but the foreground stays where it was, as with a window manager that
    // refuses or is slow.
    h.focus->activation_sticks = false;
    // The window manager answers on the third look.
    h.focus->on_foreground_query = [&](int n) {
      // The first look happens before the activation, to see whether the target is in front
      // already. The third is therefore the second of the eight checks that follow the request.
      if (n == 3) h.focus->set_foreground(kTarget);
    };
    EXPECT_TRUE(h.make().restore_target_foreground({kTarget, kTargetFocus}));
    // One request only: the later checks wait for its effect and do not repeat it.
    EXPECT_THAT(h.focus->activations(), ElementsAre(kTarget));
  }
  {
    Harness h;
    h.focus->set_foreground(kOther);
    h.focus->activation_sticks = false;
    test::LogCapture log;
    EXPECT_FALSE(h.make().restore_target_foreground({kTarget, kTargetFocus}));
    // One look before the activation and eight after it, then the inserter gives up.
    EXPECT_EQ(h.focus->foreground_queries(), 1 + 8);
    EXPECT_THAT(log.err(),
                ElementsAre("[zerin] FR-D-16 Windows restore: SetForegroundWindow did not stick (fg still elsewhere)"));
  }
  {
    Harness h;  // already in front: nothing to do
    EXPECT_TRUE(h.make().restore_target_foreground({kTarget, kTargetFocus}));
    EXPECT_TRUE(h.focus->activations().empty());
    // A target that has closed also gives false, but without a log line here. The caller reports
    // that case in words of its own.
    h.focus->remove(kTarget);
    test::LogCapture log;
    EXPECT_FALSE(h.inserter->restore_target_foreground({kTarget, kTargetFocus}));
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(Insertion, WaitForTheTargetNeedsAFocusWindowWhenTheTokenHadOne) {
  struct Case {
    std::string name;
    // The second part decides how strict the wait is: a token captured with a focus window demands
    // that some focus is reported inside the target, while one without it is content with the
    // target being in front.
    FocusToken token;
    // What the target reports while the wait runs. An id ends the wait even if it is not the
    // token's own: a token with focus 0x999 and a present focus of kTargetFocus goes through,
    // because keys follow the current focus.
    std::expected<std::optional<platform::WindowId>, std::string> focus_now;
    bool times_out;
  };
  const std::vector<Case> cases = {
      {"in front, focus reported", {kTarget, kTargetFocus}, kTargetFocus, false},
      {"in front, no focus yet", {kTarget, kTargetFocus}, std::nullopt, true},
      {"token without focus", {kTarget, std::nullopt}, std::nullopt, false},
      // Keys go where the input focus is, whichever window had it at the start.
      {"token's focus window gone, the focus elsewhere", {kTarget, 0x999}, std::nullopt, true},
      {"token's focus window gone, another one focused", {kTarget, 0x999}, kTargetFocus, false},
      {"the focus cannot be asked: the front decides", {kTarget, kTargetFocus}, std::unexpected(std::string("no reply")),
       false},
      {"not in front", {kOther, std::nullopt}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Bounds the cases that are meant to run out. The others return as soon as their condition
    // holds and do not use it up.
    h.timings.target_wait = 100ms;
    h.focus->set_focus(kTarget, c.focus_now);
    test::LogCapture log;
    h.make().wait_target_foreground(c.token);
    // The wait's outcome is read from the log alone, since the insertion goes on after a timeout
    // and checks the focus again before it sends keys.
    EXPECT_EQ(!log.err().empty(), c.times_out);
    if (c.times_out) {
      EXPECT_THAT(log.err(), ElementsAre("[zerin] FR-D-15a Windows focus token did not become foreground within 400ms"));
    }
  }
}

// After the error chip, a busy window manager names the target active again late, and
// moves the input focus back later still: the paste keys wait for both, past the
// short wait for the front, and are never sent while the focus is elsewhere.
TEST(Insertion, ThePasteKeysWaitUntilTheFocusIsBackInTheTarget) {
  struct Case {
    const char* name;
    bool chip_in_front;      // the chip is still handing the focus back when the text is ready
    std::optional<platform::WindowId> front;  // in front meanwhile (with the chip)
    // Counted in foreground queries and not in milliseconds, so the moment of the hand-over does
    // not depend on how fast the machine is.
    int handed_back_after;   // foreground checks after the start of the paste; 0: never
    std::vector<std::string> keys;
    std::vector<std::string> session_calls;
    // "earlier" where the paste went through and was undone afterwards, "dictated" where the text
    // had to be left for the user.
    std::optional<std::string> clipboard;
    std::string err_line;    // one of the stderr lines, empty: none required
  };
  const std::vector<std::string> pasted = {"span open", "span end", "cue", "summary", "close"};
  const std::vector<std::string> ctrl_v = {"press Control", "click v", "release Control"};
  const std::string not_back =
      "[zerin] FR-D-15a the target did not take the keyboard focus within 200 ms; clipboard fallback";
  const std::string click_field = "toast 3200: " + std::string(kCopiedClickField);
  // The two cases without a hand-over differ in their session calls. With the target in front the
  // paste has begun, so "span open" and "span end" appear before the fallback. With the chip in
  // front the wait ends before any paste is begun, and the journal starts at the cue. Both end
  // with the same notice and the text on the clipboard.
  const Case cases[] = {
      {"in front, the focus comes back late", false, {}, 12, ctrl_v, pasted, "earlier", ""},
      {"in front, the focus never comes back", false, {}, 0, {},
       {"span open", "span end", "cue", click_field, "summary", "close"}, "dictated", not_back},
      {"the chip still in front, then the target", true, kOwn, 30, ctrl_v, pasted, "earlier", ""},
      {"nothing in front yet, then the target", true, std::nullopt, 30, ctrl_v, pasted, "earlier", ""},
      {"the chip stays in front", true, kOwn, 0, {}, {"cue", click_field, "summary", "close"}, "dictated", not_back},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.timings.target_wait = 0ms;  // the front's wait gives up at once and the insertion goes on
    h.timings.target_poll = 1ms;
    h.timings.restore_check_interval = 1ms;
    // Where the focus does come back, the limit is long enough not to matter. Where it does not,
    // the test has to sit it out, so it is short; the 200 ms also appear in the expected log line,
    // and the two must change together.
    h.timings.focus_wait = c.handed_back_after ? 60s : 200ms;
    h.clipboard->put(ClipboardContent{"earlier", false});
    auto hooks = h.session.hooks();
    hooks.window_behind_own = [&]() -> std::optional<platform::WindowId> {
      // Stands for the shell's knowledge that the chip took the focus from the target. Once the
      // target is in front there is nothing behind a window of ours to report, so the hook falls
      // silent.
      if (c.chip_in_front && h.focus->foreground_window() != kTarget) return kTarget;
      return std::nullopt;
    };
    h.inserter = Inserter::create({h.focus, h.a11y, h.keys, h.clipboard}, hooks, h.timings);
    h.inserter->capture_dictation_target(h.app);
    // Must come after the capture. The token then holds kTargetFocus and requires a focus window;
    // had the focus been empty at the capture, the wait would accept the target being in front
    // without one.
    h.focus->set_focus(kTarget, std::nullopt);  // still on the chip
    if (c.chip_in_front) {
      h.focus->set_foreground(c.front);
      // A request for activation must not bring the target back early; only the scripted hand-over
      // below may do that.
      h.focus->activation_sticks = false;
    }
    // The capture has already asked for the foreground, so the count starts from here. With
    // handed_back_after at 12, the hand-over happens at query start + 12.
    const int start = h.focus->foreground_queries();
    h.focus->on_foreground_query = [&](int n) {
      // Compared for equality, so the hand-over happens once, and not at all when the case says 0.
      if (!c.handed_back_after || n != start + c.handed_back_after) return;
      h.focus->set_foreground(kTarget);
      h.focus->set_focus(kTarget, kTargetFocus);
    };
    std::vector<bool> focused_at_keys;
    h.keys->on_click = [&](const std::string& click) {
      auto inside = h.focus->focus_inside(kTarget);
      // Taken at the very moment of the click. A look after the call would prove nothing, because
      // by then the focus may have come back. The query must have worked and must also name a
      // window.
      focused_at_keys.push_back(inside && inside->has_value());
      // This hook replaces the harness's, so the target's fetch has to be repeated here; without
      // it the restore would not bring "earlier" back.
      if (click == "click v") h.clipboard->fetch(Selection::Clipboard, kTargetFocus);
    };
    test::LogCapture log;
    h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
    EXPECT_EQ(h.keys->journal(), c.keys);
    // Each() accepts an empty list, so in the cases where no key may go out it is the journal
    // check above that proves it.
    EXPECT_THAT(focused_at_keys, ::testing::Each(true)) << "a key went out before the focus was back";
    EXPECT_EQ(h.session.journal(), c.session_calls);
    // The clipboard is put back by a job that may still be running when apply_result returns,
    // hence the polling.
    EXPECT_TRUE(eventually([&] { return h.clipboard_text() == c.clipboard; })) << h.clipboard_text().value_or("<none>");
    const bool sent = !c.keys.empty();
    EXPECT_TRUE(eventually([&] { return std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\"") == (sent ? 1 : 0); }));
    // Counted without polling: this line is written when the keys have gone out, before
    // apply_result returns, whereas the "Pasted ✓" line has to wait for the fetch.
    EXPECT_EQ(std::ranges::count(log.out(), "[zerin] paste sent"), sent ? 1 : 0);
    if (!c.err_line.empty()) EXPECT_THAT(log.err(), ::testing::Contains(c.err_line));
  }
}

// One insertion from the finished job to the clipboard afterwards.
TEST(Insertion, ApplyResultRoads) {
  struct Case {
    std::string name;
    // Runs after the capture and before apply_result, so a case describes what changed between the
    // start of the recording and the finished text.
    std::function<void(Harness&)> setup;
    std::optional<std::string> instructions;
    std::vector<std::string> keys;           // what was typed
    // The full journal in order. The "span" entries enclose a paste attempt; a road that decides
    // to copy does not open one. The cue comes only once the text is somewhere the user can get at
    // it, so a failed clipboard gives an error and no cue.
    std::vector<std::string> session_calls;  // in order
    std::string err_line;                    // one of the stderr lines, empty: none
    std::optional<std::string> clipboard;    // afterwards (after the restore)
  };
  // Built by the function the program itself uses, so rewording the notice does not break this
  // test. The notice takes the place of the copy notice when both would be due.
  const std::string language_notice = polish::language_unavailable_message("Write in Klingon.");
  const std::vector<std::string> pasted_calls = {"span open", "span end", "cue", "summary", "close"};
  // Where the text ends up follows from how far the paste got. If "click v" fails, the text is
  // already on the clipboard and stays there with a notice. If the clipboard refuses "dictated",
  // the paste fails and so does the fallback copy, so the case ends in an error and the user's
  // "earlier" has not been displaced.
  const std::vector<Case> cases = {
      {"paste into the target, the earlier text comes back",
       [](Harness&) {},
       std::nullopt,
       {"press Control", "click v", "release Control"},
       pasted_calls,
       "",
       "earlier"},
      {"paste with instructions shows the language notice",
       [](Harness&) {},
       "Write in Klingon.",
       {"press Control", "click v", "release Control"},
       {"span open", "span end", "cue", "toast 3200: " + language_notice, "summary", "close"},
       "",
       "earlier"},
      {"a terminal gets Control+Shift+V",
       [](Harness& h) { h.focus->add(kTargetFocus, FakeWindow{.process = 42, .class_name = "Gnome-terminal"}); },
       std::nullopt,
       {"press Control", "press Shift", "click v", "release Shift", "release Control"},
       pasted_calls,
       "",
       "earlier"},
      {"no target was captured",
       [](Harness& h) { h.session.target.reset(); },
       std::nullopt,
       {},
       {"cue", "toast 3200: " + std::string(kCopiedWindowClosed), "summary", "close"},
       "[zerin] FR-D-16 no previous focus token",
       "dictated"},
      {"the user left the target",
       [](Harness& h) { h.focus->set_foreground(kOther); },
       std::nullopt,
       {},
       {"cue", "toast 3200: " + std::string(kCopiedClickField), "summary", "close"},
       "[zerin] FR-D-15a Windows: user left dictation target; clipboard fallback",
       "dictated"},
      {"the target was closed",
       [](Harness& h) { h.focus->remove(kTarget); },
       std::nullopt,
       {},
       {"cue", "toast 3200: " + std::string(kCopiedWindowClosed), "summary", "close"},
       "[zerin] FR-D-16 previous window no longer exists",
       "dictated"},
      {"no text field has the focus",
       [](Harness& h) {
         // Only the inner window changes. Its class has no entry in the traits, so the decision
         // moves on to accessibility, although the top window is still a Gedit.
         h.focus->add(kTargetFocus, FakeWindow{.process = 42, .class_name = "App"});
         // An Edit element that is read-only: the kind alone would allow a paste, the flag forbids
         // it.
         h.a11y->set_element(FocusedElement{ElementKind::Edit, true});
       },
       std::nullopt,
       {},
       {"cue", "toast 3200: " + std::string(kCopiedClickField), "summary", "close"},
       "",
       "dictated"},
      {"copy instead of paste",
       [](Harness& h) { h.session.copy_instead = true; },
       std::nullopt,
       {},
       {"cue", "toast 3200: " + std::string(kCopied), "summary", "close"},
       "",
       "dictated"},
      {"copy instead of paste with instructions",
       [](Harness& h) { h.session.copy_instead = true; },
       "Write in Klingon.",
       {},
       {"cue", "toast 3200: " + language_notice, "summary", "close"},
       "",
       "dictated"},
      {"copy instead of paste, the clipboard refuses",
       [](Harness& h) {
         h.session.copy_instead = true;
         // Refuses each text, unlike fail_set_of, which refuses one given text and would let the
         // earlier content be put back.
         h.clipboard->set_error = "no owner";
       },
       std::nullopt,
       {},
       {"error: " + std::string(kSomethingWentWrong)},
       "[zerin] FR-D-17 clipboard set failed: clipboard set: no owner",
       "earlier"},
      {"a copy road whose clipboard refuses reports the failure",
       [](Harness& h) {
         // Leads to the copy through the user having left, not through the setting. The failure
         // must reach the user in the same way, though the log names the road it happened on.
         h.focus->set_foreground(kOther);
         h.clipboard->set_error = "no owner";
       },
       std::nullopt,
       {},
       {"error: " + std::string(kSomethingWentWrong)},
       "[zerin] FR-D-15a clipboard fallback failed: clipboard set: no owner",
       "earlier"},
      {"the paste keys fail",
       [](Harness& h) { h.keys->fail_at = "click v"; },
       std::nullopt,
       {"press Control", "release Control (session end)"},
       {"span open", "span end", "report: v click: synthetic failure", "cue",
        "toast 3200: " + std::string(kCopiedClickField), "summary", "close"},
       "[zerin] FR-D-15 paste failed: v click: synthetic failure",
       "dictated"},
      {"the clipboard cannot be set for the paste",
       [](Harness& h) { h.clipboard->fail_set_of = "dictated"; },
       std::nullopt,
       {},
       {"span open", "span end", "report: clipboard set: refused", "error: " + std::string(kSomethingWentWrong)},
       "[zerin] FR-D-15 paste failed: clipboard set: refused",
       "earlier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.clipboard->put(ClipboardContent{"earlier", false});
    h.capture();
    c.setup(h);
    test::LogCapture log;
    h.inserter->apply_result(h.app, "dictated", std::nullopt, c.instructions);
    EXPECT_EQ(h.keys->journal(), c.keys);
    EXPECT_EQ(h.session.journal(), c.session_calls);
    if (!c.err_line.empty()) {
      EXPECT_THAT(log.err(), ::testing::Contains(c.err_line));
    } else {
      // The message is evaluated only when the check fails, and then there is a first line to
      // show.
      EXPECT_TRUE(log.err().empty()) << log.err().front();
    }
    EXPECT_EQ(h.keys->awaits > 0, !c.keys.empty()) << "held modifiers are waited for before any key";
    // A journal with keys in it is not yet a paste: in the case where "click v" fails, Control was
    // pressed and let go again. Such a case must give neither "paste sent" nor "Pasted ✓".
    const bool pasted = !c.keys.empty() && h.keys->fail_at.empty();
    EXPECT_TRUE(eventually([&] { return h.clipboard_text() == c.clipboard; })) << h.clipboard_text().value_or("<none>");
    // "Pasted ✓" only once the target's fetch has been seen; "paste sent" when the keys went out.
    EXPECT_TRUE(eventually([&] { return std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\"") == (pasted ? 1 : 0); }));
    EXPECT_EQ(std::ranges::count(log.out(), "[zerin] paste sent"), pasted ? 1 : 0);
    // The session has to be free for the next dictation whichever road was taken, the failing ones
    // included.
    EXPECT_FALSE(h.session.polishing);
  }
}

TEST(Insertion, WithoutAKeyRoadTheTextGoesInThroughAccessibility) {
  struct Case {
    std::string name;
    // False means there is no synthesizer at all. The refusing cases need true, because a refusal
    // shows only when the key session is opened, after the text has been put on the clipboard.
    bool with_keys;
    std::function<void(Harness&)> setup;
    std::vector<std::string> inserted;
    std::vector<std::string> session_calls;
    std::optional<std::string> clipboard;
    std::string err_line;  // one of the stderr lines, empty: none
  };
  // No "span" entries: without keys there is no clipboard paste to enclose, and the text goes
  // straight into the element.
  const std::vector<std::string> done = {"cue", "summary", "close"};
  // The road taken sets what the clipboard must hold. Without keys it is not touched if the
  // insertion works. With refused keys "dictated" has already replaced the content, so it has to
  // be undone. If the insertion fails, the text is put there on purpose, and the notice depends on
  // whether it can have arrived: asking for a paste after an insertion that did land would double
  // the text.
  const std::vector<Case> cases = {
      {"no key road: inserted, the clipboard untouched", false, [](Harness&) {}, {"dictated"}, done, "earlier", ""},
      {"the keys are refused: inserted, the user's clipboard back at once", true,
       [](Harness& h) { h.keys->open_error = "the user refused"; }, {"dictated"},
       {"span open", "span end", "cue", "summary", "close"}, "earlier",
       "[zerin] FR-D-15 paste keys refused (key synthesis: the user refused); inserting through accessibility"},
      {"the keys are refused and the clipboard held nothing: nothing is left there", true,
       [](Harness& h) {
         h.keys->open_error = "the user refused";
         // An empty clipboard must be empty again afterwards, which is why the case expects no
         // text instead of an empty one or "dictated".
         h.clipboard->put(ClipboardContent{});
       },
       {"dictated"}, {"span open", "span end", "cue", "summary", "close"}, std::nullopt, ""},
      {"the element went away: the text stays on the clipboard for the user", false,
       [](Harness& h) { h.a11y->insert_error = "the focused element went away"; }, {},
       {"cue", "toast 3200: " + std::string(kCopiedClickField), "summary", "close"}, "dictated",
       "[zerin] FR-D-15 accessibility insertion failed: the focused element went away"},
      {"no answer in time: it may have landed, so no request to paste", false,
       [](Harness& h) { h.a11y->insert_error = std::string(platform::kNoAnswer); }, {},
       {"cue", "toast 3200: " + std::string(kCopied), "summary", "close"}, "dictated", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.clipboard->put(ClipboardContent{"earlier", false});
    // Not capture(), which would build the inserter with keys in every case.
    h.make(c.with_keys);
    h.inserter->capture_dictation_target(h.app);
    c.setup(h);
    test::LogCapture log;
    h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
    EXPECT_EQ(h.a11y->inserted, c.inserted);
    // Gedit's class settles the focus decision without a probe, so a process recorded here comes
    // from the insertion itself. It is recorded also where the insertion fails.
    EXPECT_EQ(h.a11y->last_process, 42) << "the element is looked for in the target's process";
    EXPECT_EQ(h.session.journal(), c.session_calls);
    // Checked without polling. On this road no target has to fetch anything, so the clipboard is
    // in its final state when apply_result returns.
    EXPECT_EQ(h.clipboard_text(), c.clipboard);
    EXPECT_EQ(std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\""), c.inserted.empty() ? 0 : 1);
    if (!c.err_line.empty()) EXPECT_THAT(log.err(), ::testing::Contains(c.err_line));
  }
}

// The user's no to the keys is theirs: the text is not put in by another road.
TEST(Insertion, KeysTheUserRefusedLeaveTheTextOnTheClipboardWithTheNotice) {
  Harness h;
  h.clipboard->put(ClipboardContent{"earlier", false});
  h.make(true);
  h.inserter->capture_dictation_target(h.app);
  // The wording matters: an error that begins with kKeysRefused is taken as the user's decision,
  // while other failures to open the keys, such as those in the test above, lead on to
  // accessibility.
  h.keys->open_error = std::string(platform::kKeysRefused) + " through the desktop portal";
  h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
  EXPECT_TRUE(h.a11y->inserted.empty());
  // Covers both uses of accessibility, the probe for the focused element and the insertion.
  // Neither may happen here; the class alone has already answered the focus question.
  EXPECT_FALSE(h.a11y->last_process) << "the accessibility road is not asked";
  EXPECT_EQ(h.session.journal(), (std::vector<std::string>{"span open", "span end", "cue",
                                                           "toast 3200: " + std::string(kCopiedClickField), "summary",
                                                           "close"}));
  EXPECT_EQ(h.clipboard_text(), "dictated");
}

TEST(Insertion, WhereFetchersAreNotWindowsAFetchAfterTheKeysCountsWithoutAClaim) {
  for (bool fetched : {true, false}) {
    SCOPED_TRACE(fetched ? "fetched" : "never fetched");
    Harness h;
    h.timings.restore_limit = 300ms;
    // The pause after a fetch before the clipboard is put back. It has to be well below the limit,
    // so that the fetched case ends through the fetch and not by running out.
    h.timings.restore_settle = 50ms;
    auto& ins = h.make(true, false);
    PastedOffer offer = h.dictated_offer();
    offer.target = kTarget;
    test::LogCapture log;
    // The job blocks until it has seen a fetch or reached its limit, so it gets a thread and the
    // test plays the other programs. The fetch below may come before the job first looks, and it
    // has to count in that order too.
    std::thread job([&] { ins.restore_clipboard_job(offer); });
    // Window 0 names nobody. Where fetchers are windows such a fetch is ignored, but here it is
    // the only evidence there can be, so it is enough to put the clipboard back.
    if (fetched) h.clipboard->fetch(Selection::Clipboard, 0);
    job.join();
    EXPECT_EQ(h.clipboard_text(), fetched ? "earlier" : "dictated");
    // The fetch could have been a clipboard manager's, so the program must not say that the text
    // was pasted, though it acts as if it was.
    EXPECT_EQ(std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\""), 0);
    EXPECT_EQ(std::ranges::count(log.out(), "[zerin] FR-D-15 the pasted text was fetched (the compositor does not say by whom)"),
              fetched ? 1 : 0);
    // With a fetch the user is told nothing, since neither success nor failure is certain. Without
    // one, the text was surely not taken from the clipboard, and the notice asks the user to paste
    // it.
    EXPECT_EQ(h.session.journal(),
              fetched ? std::vector<std::string>{} : std::vector<std::string>{"toast 3200: " + std::string(kCopiedClickField)});
  }
}

TEST(Insertion, AnXtermLikeTargetPastesFromPrimaryWithShiftInsert) {
  Harness h;
  h.focus->add(kTargetFocus, FakeWindow{.process = 42, .class_name = "XTerm"});
  h.clipboard->put(ClipboardContent{"earlier", false});
  // Shift+Insert makes the inserter overwrite PRIMARY as well, so the user has two contents to
  // lose. They are given different texts here to show that each returns to its own selection.
  h.clipboard->put(ClipboardContent{"selected earlier", false}, Selection::Primary);
  std::optional<std::string> fetched;
  h.keys->on_click = [&](const std::string& click) {
    // Keeps what the target received. The check on it proves that the dictated text was on PRIMARY
    // when the keys arrived, which the state after the restore can no longer show.
    if (click == "click Insert") fetched = h.clipboard->fetch(Selection::Primary, kTargetFocus);
  };
  h.capture();
  h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
  EXPECT_THAT(h.keys->journal(), ElementsAre("press Shift", "click Insert", "release Shift"));
  EXPECT_EQ(fetched, "dictated");
  EXPECT_TRUE(eventually([&] { return h.clipboard_text() == "earlier"; }));
  EXPECT_TRUE(eventually([&] { return h.clipboard_text(Selection::Primary) == "selected earlier"; }));
}

TEST(Insertion, ACancelledOrSupersededJobChangesNothing) {
  Harness h;
  h.clipboard->put(ClipboardContent{"earlier", false});
  h.capture();
  // Cleared between the capture and the result, as a cancel or a newer job does. apply_result has
  // to look at this before it touches anything.
  h.session.polishing = false;
  auto [tx, rx] = channel::make_channel<Warmed>();
  test::LogCapture log;
  // The receiver is moved in, so it belongs to the call and must be gone when the call returns,
  // also on this early way out. Otherwise the warm-up's sender would believe that someone still
  // waits for it.
  h.inserter->apply_result(h.app, "dictated", std::move(rx), std::nullopt);
  EXPECT_TRUE(h.keys->journal().empty());
  EXPECT_TRUE(h.session.journal().empty());
  EXPECT_TRUE(h.clipboard->sets().empty());
  EXPECT_TRUE(log.lines().empty());
  // The target is left alone, because the job that took this one's place may still need it.
  EXPECT_EQ(h.session.target, (FocusToken{kTarget, kTargetFocus}));
  EXPECT_FALSE(tx.send(Warmed{})) << "the warm-up receiver is dropped";
}

// The restore after the paste keys, with the target, clipboard managers and the user
// acting on the selections meanwhile.
TEST(Insertion, ClipboardRestoreWaitsForTheTargetsFetch) {
  struct Case {
    std::string name;
    // Selects which selection the keys read from, and with it which fetch counts. The clipboard is
    // offered and put back on this road too.
    bool primary;  // the Shift+Insert road
    // Acts while the restore job waits (the fetches of other programs, copies).
    std::function<void(Harness&, std::uint64_t pasted)> meanwhile;
    std::optional<std::string> clipboard;  // afterwards
    std::optional<std::string> primary_after;
    std::vector<std::string> session_calls;
    std::string out_line;  // one of the stdout lines
  };
  // The selection is captured by value, because the returned function outlives this call and runs
  // later from the table.
  const auto target_fetch = [](Selection s) {
    return [s](Harness& h, std::uint64_t) { h.clipboard->fetch(s, kTargetFocus); };
  };
  // A fetch is judged by the process of its window. kTargetFocus has process 42, the target's, and
  // counts as a paste. kManager has 77 and is ignored. Window 0 is this program itself. kNobodys
  // has no known process, so the clipboard is put back but no paste is claimed. Content is judged
  // by its text: another program offering "dictated" is treated as our offer still standing,
  // anything else is newer and must survive.
  const std::vector<Case> cases = {
      {"the target fetches: the earlier text comes back", false, target_fetch(Selection::Clipboard), "earlier",
       std::nullopt, {}, "[zerin] toast:show \"Pasted ✓\""},
      {"only a clipboard manager fetches: the text stays, with the notice", false,
       [](Harness& h, std::uint64_t) { h.clipboard->fetch(Selection::Clipboard, kManager); }, "dictated", std::nullopt,
       {"toast 3200: " + std::string(kCopiedClickField)},
       "[zerin] paste sent but not fetched within 300 ms; the text stays on the clipboard"},
      {"a manager fetches first, then the target", false,
       [](Harness& h, std::uint64_t) {
         // This fetch comes first on purpose: it must neither end the wait nor spoil the target's
         // fetch that follows.
         h.clipboard->fetch(Selection::Clipboard, kManager);
         h.clipboard->fetch(Selection::Clipboard, kTargetFocus);
       },
       "earlier", std::nullopt, {}, "[zerin] toast:show \"Pasted ✓\""},
      {"a fetch from inside this program counts for nobody", false,
       [](Harness& h, std::uint64_t) { h.clipboard->fetch(Selection::Clipboard, 0); }, "dictated", std::nullopt,
       {"toast 3200: " + std::string(kCopiedClickField)}, "[zerin] paste sent but not fetched within 300 ms; the text stays on the clipboard"},
      {"only a program that cannot be told apart from the target fetches: put back, no paste notice", false,
       [](Harness& h, std::uint64_t) { h.clipboard->fetch(Selection::Clipboard, kNobodys); }, "earlier", std::nullopt,
       {}, "[zerin] paste sent; fetched only by a program that cannot be told apart from the target; the clipboard is "
           "put back"},
      {"the user copies something meanwhile: kept", false,
       [](Harness& h, std::uint64_t) { h.clipboard->put(ClipboardContent{"the user's new copy", false}); },
       "the user's new copy", std::nullopt, {}, "[zerin] FR-D-15 clipboard changed since the paste; the new content is kept"},
      {"a manager takes the clipboard with our text: put back after the limit", false,
       [](Harness& h, std::uint64_t) { h.clipboard->put(ClipboardContent{"dictated", false}); }, "earlier",
       std::nullopt, {}, ""},
      {"Shift+Insert: PRIMARY and the clipboard come back", true, target_fetch(Selection::Primary), "earlier",
       "earlier selection", {}, "[zerin] toast:show \"Pasted ✓\""},
      {"Shift+Insert: a selection made meanwhile is kept", true,
       [](Harness& h, std::uint64_t) {
         h.clipboard->fetch(Selection::Primary, kTargetFocus);
         // Replaces our PRIMARY offer after the target has taken it. The two selections are judged
         // apart: PRIMARY keeps "new selection" while the clipboard still goes back to "earlier".
         h.clipboard->put(ClipboardContent{"new selection", false}, Selection::Primary);
       },
       "earlier", "new selection", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Long enough for the actions on this thread, short enough for the cases that have to run it
    // out. The number is part of the expected "not fetched within 300 ms" line.
    h.timings.restore_limit = 300ms;
    auto& ins = h.make();
    // Put there before the offer is made, so that the offer replaces it in the Shift+Insert cases.
    h.clipboard->put(ClipboardContent{"earlier selection", false}, Selection::Primary);
    PastedOffer offer = h.dictated_offer();
    if (c.primary) {
      offer.saved_primary = ClipboardContent{"earlier selection"};
      // From here on "ours" still names the clipboard offer and "pasted" the PRIMARY one. A fetch
      // of PRIMARY is what the job must wait for, and both selections have to be put back.
      offer.primary = offer.pasted = *h.clipboard->set_text("dictated", Selection::Primary, platform::Offer::Transient);
    }
    offer.target = kTarget;
    test::LogCapture log;
    std::thread job([&] { ins.restore_clipboard_job(offer); });
    c.meanwhile(h, offer.pasted);
    // Nothing may be read before the join: the job may be in the middle of its restore, or about
    // to log the line that is looked for.
    job.join();
    EXPECT_EQ(h.clipboard_text(), c.clipboard);
    if (c.primary) {
      EXPECT_EQ(h.clipboard_text(Selection::Primary), c.primary_after);
    }
    EXPECT_EQ(h.session.journal(), c.session_calls);
    if (!c.out_line.empty()) {
      EXPECT_THAT(log.out(), ::testing::Contains(c.out_line));
    }
  }
}

TEST(Insertion, TheRestoreWaitsUntilTheTargetHasFetched) {
  Harness h;
  // Far beyond the length of the test, so the job can end in good time only because it has
  // recognised the target's fetch.
  h.timings.restore_limit = 60s;
  auto& ins = h.make();
  PastedOffer offer = h.dictated_offer();
  offer.target = kTarget;
  std::atomic<bool> done{false};
  std::thread job([&] {
    ins.restore_clipboard_job(offer);
    done = true;
  });
  // However long the target takes (a manager's fetches meanwhile do not count), the
  // dictated text is there when it fetches.
  for (int i = 0; i < 5; ++i) {
    // Each of these fetches must get the dictated text and must leave the job waiting. A job that
    // took the first one for the target's would put "earlier" back before the real target came.
    EXPECT_EQ(h.clipboard->fetch(Selection::Clipboard, kManager), "dictated");
    std::this_thread::sleep_for(20ms);
  }
  // At least 100 ms and five fetches have passed by now, so a job misled by the manager has had
  // time to finish.
  EXPECT_FALSE(done.load());
  EXPECT_EQ(h.clipboard->fetch(Selection::Clipboard, kTargetFocus), "dictated");
  job.join();
  EXPECT_EQ(h.clipboard_text(), "earlier");
}

// A target that asks for the clipboard again after its fetch (Chromium does, and
// drops the paste when the clipboard changed meanwhile) keeps the text until it
// has stopped asking; a clipboard manager's questions do not hold the restore up.
TEST(Insertion, TheRestoreWaitsUntilTheTargetStopsAsking) {
  Harness h;
  h.timings.restore_limit = 60s;
  // The quiet time required after the target's last question. It is far longer than the gaps
  // between the questions below, so a slow machine does not make one of them look like the end.
  h.timings.restore_settle = 2s;
  auto& ins = h.make();
  PastedOffer offer = h.dictated_offer();
  offer.target = kTarget;
  std::atomic<bool> done{false};
  std::thread job([&] {
    ins.restore_clipboard_job(offer);
    done = true;
  });
  ASSERT_EQ(h.clipboard->fetch(Selection::Clipboard, kTargetFocus), "dictated");
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(20ms);
    // Asking is not fetching: the target only inquires about the clipboard here. Each question
    // from its process has to keep our offer in place.
    h.clipboard->ask(Selection::Clipboard, kTargetFocus);
  }
  EXPECT_EQ(h.clipboard->fetch(Selection::Clipboard, kTargetFocus), "dictated") << "put back while the target asked";
  EXPECT_FALSE(done.load());
  job.join();
  EXPECT_EQ(h.clipboard_text(), "earlier");

  // Only a manager asks after the target's fetch: put back after one settle pause.
  Harness m;
  m.timings.restore_limit = 60s;
  // Short this time, because the pause is expected to run its course. The manager asks about every
  // 10 ms, so a job that counted those questions would hardly find 100 quiet milliseconds.
  m.timings.restore_settle = 100ms;
  auto& ins2 = m.make();
  // The offer from the first half is used again for its saved text and its target. The identifiers
  // must be renewed, since they have to belong to this harness's clipboard.
  offer.ours = offer.pasted = *m.clipboard->set_text("dictated", Selection::Clipboard, platform::Offer::Transient);
  std::thread job2([&] { ins2.restore_clipboard_job(offer); });
  m.clipboard->fetch(Selection::Clipboard, kTargetFocus);
  std::atomic<bool> stop{false};
  std::thread manager([&] {
    while (!stop) {
      m.clipboard->ask(Selection::Clipboard, kManager);
      std::this_thread::sleep_for(10ms);
    }
  });
  // Joined before the manager is stopped, so the questions go on during the whole restore. Had
  // they held it up, this would last until the 60 s limit.
  job2.join();
  stop = true;
  manager.join();
  EXPECT_EQ(m.clipboard_text(), "earlier");
}

TEST(Insertion, OffersMadeOnlyForThePasteAreMarkedTransient) {
  Harness h;
  h.clipboard->put(ClipboardContent{"earlier", false});
  h.capture();
  h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
  // The lists below include the restore's own offer, so the restore must have happened before they
  // are read.
  ASSERT_TRUE(eventually([&] { return h.clipboard_text() == "earlier"; }));
  // put() stands for another program's copy and is not listed; these are the inserter's own
  // offers. The one that puts "earlier" back is not transient, because it is the user's content
  // and managers should go on treating it as such.
  EXPECT_THAT(h.clipboard->sets(), ElementsAre("dictated", "earlier"));
  EXPECT_THAT(h.clipboard->transient_sets(), ElementsAre("dictated"));

  // A copy left for the user to paste is kept by managers.
  Harness copy;
  copy.session.copy_instead = true;
  copy.capture();
  copy.inserter->apply_result(copy.app, "dictated", std::nullopt, std::nullopt);
  EXPECT_THAT(copy.clipboard->sets(), ElementsAre("dictated"));
  EXPECT_TRUE(copy.clipboard->transient_sets().empty());
}

TEST(Insertion, ATerminalKnownOnlyByItsAccessibilityRolePastesWithControlShiftV) {
  Harness h;
  h.focus->add(kTargetFocus, FakeWindow{.process = 42, .class_name = "com.mitchellh.ghostty"});
  // Read-only, and yet the text is pasted: a terminal reports its screen as not editable but takes
  // input all the same. The flag that turns an Edit or a Document into a copy must not count here.
  // The role also selects the keys, as the class has no entry that could.
  h.a11y->set_element(FocusedElement{ElementKind::Terminal, true});
  h.clipboard->put(ClipboardContent{"earlier", false});
  h.capture();
  test::LogCapture log;
  h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
  EXPECT_THAT(h.keys->journal(), ElementsAre("press Control", "press Shift", "click v", "release Shift", "release Control"));
  EXPECT_THAT(log.out(), ::testing::Contains(HasSubstr("via=uia → paste")));
  EXPECT_TRUE(eventually([&] { return h.clipboard_text() == "earlier"; }));
}

// What the clipboard holds after the paste, by what it held before: every format
// comes back; content that cannot be kept whole comes back as its text, with a notice.
TEST(Insertion, TheClipboardComesBackWithEveryFormat) {
  // The length is given because the data contains a zero byte, at which a string built from the
  // pointer alone would end. It also shows that the formats are kept as bytes and not as C
  // strings.
  const std::vector<platform::ClipboardFormat> image{{"image/png", std::string("\x89PNG\0\x01", 6)}};
  // Several formats of one copy, among them the hint that tells managers to leave it alone. Losing
  // the hint in the restore would put the content into their history.
  const std::vector<platform::ClipboardFormat> page{
      {"text/html", "<b>earlier</b>"}, {"UTF8_STRING", "earlier"}, {"x-kde-passwordManagerHint", "secret"}};
  struct Case {
    std::string name;
    ClipboardContent before;
    // Makes the fake report that the content cannot be saved whole, so the case needs no really
    // large data.
    bool over_cap;
    bool copy_instead;
    // Only the text and the formats are compared. A value such as {"earlier"} therefore also
    // demands an empty list of formats.
    ClipboardContent after;  // its text and formats
    std::string note;        // a stdout line; empty: none
    // Only the notices where the text is pasted, the full journal where it is copied.
    std::vector<std::string> session_calls;
  };
  // If nothing was there before, there is nothing to put back and the dictated text simply stays,
  // without a notice. If the content cannot be kept whole, its text is the next best thing; an
  // image has none, so the dictated text stays and the user is told. An empty clipboard and a lost
  // one end alike, but only the loss is announced.
  const std::vector<Case> cases = {
      {"an image", {std::nullopt, true, image}, false, false, {std::nullopt, true, image}, "", {}},
      {"HTML beside the text, and a manager hint", {"earlier", true, page}, false, false, {"earlier", true, page}, "", {}},
      {"nothing", {}, false, false, {"dictated"}, "", {}},
      {"not kept whole, with text", {"earlier", true, page}, true, false, {"earlier"},
       "[zerin] FR-D-15 the clipboard cannot be kept whole (too large, or its owner too slow); only its text comes back",
       {"toast 3200: " + std::string(kClipboardTextOnly)}},
      {"not kept whole, an image", {std::nullopt, true, image}, true, false, {"dictated"},
       "[zerin] FR-D-15 the clipboard cannot be kept whole (too large, or its owner too slow); the dictated text stays on it",
       {"toast 3200: " + std::string(kClipboardNotKept)}},
      // Left for the user to paste: the clipboard is theirs to use, what it held is gone.
      {"an image, copy instead", {std::nullopt, true, image}, false, true, {"dictated"},
       "[zerin] FR-D-17 the clipboard held content that is not text (an image or files); it is replaced and cannot be "
       "put back",
       {"cue", "toast 3200: " + std::string(kCopied), "summary", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.session.copy_instead = c.copy_instead;
    h.clipboard->over_cap = c.over_cap;
    h.clipboard->put(c.before);
    h.capture();
    test::LogCapture log;
    h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
    if (!c.copy_instead) {
      // Waiting for a text would not do here: in some cases "dictated" is both what the job finds
      // and what it leaves. The count falls to one, the harness's own reference, when the job has
      // let go of the inserter.
      ASSERT_TRUE(eventually([&] { return h.inserter.use_count() == 1; })) << "the restore job has ended";
      EXPECT_THAT(log.out(), ::testing::Contains("[zerin] toast:show \"Pasted ✓\""));
    }
    // With no note expected, this asks that no empty line was logged, which holds in any case; the
    // wording matters only for the cases that name one.
    EXPECT_EQ(std::ranges::count(log.out(), c.note), c.note.empty() ? 0 : 1);
    EXPECT_EQ(h.clipboard->content().text, c.after.text);
    EXPECT_EQ(h.clipboard->content().formats, c.after.formats);
    std::vector<std::string> calls;
    // The cue, span, summary and close entries of the paste road are left out, as they are the
    // same as in the tests above.
    for (auto& call : h.session.journal())
      if (call.starts_with("toast") || c.copy_instead) calls.push_back(call);
    EXPECT_EQ(calls, c.session_calls);
  }
}

TEST(Insertion, WarmUpHidesThePreviewAndBringsTheTargetBack) {
  Harness h;
  // The inserter finds the preview by this name.
  auto& preview = h.app.add_window("preview");
  ASSERT_TRUE(preview.show());
  h.capture();
  // The target has been captured but is no longer in front, so the warm-up has something to bring
  // back.
  h.focus->set_foreground(kOther);
  auto warm = h.inserter->start_paste_warmup(h.app);
  // The message arrives when the warm-up is through, so the preview and the foreground can be
  // checked without polling after it.
  ASSERT_TRUE(warm.recv_for(2s).has_value());
  EXPECT_FALSE(preview.is_visible());
  EXPECT_THAT(h.focus->activations(), ElementsAre(kTarget));
  EXPECT_EQ(h.focus->foreground_window(), kTarget);

  // Warmed: apply_result pastes at once, without hiding again.
  h.clipboard->put(ClipboardContent{"earlier", false});
  h.app.journal.clear();
  auto warm2 = h.inserter->start_paste_warmup(h.app);
  // The receiver goes to apply_result without being read here, so the call has to cope with a
  // warm-up that may not have reported yet.
  h.inserter->apply_result(h.app, "dictated", std::move(warm2), std::nullopt);
  EXPECT_THAT(h.keys->journal(), ElementsAre("press Control", "click v", "release Control"));
}

TEST(Insertion, AUserWhoSwitchesAfterTheWarmUpGetsTheCopyNotice) {
  Harness h;
  h.capture();
  h.focus->set_foreground(kOther);
  auto warm = h.inserter->start_paste_warmup(h.app);
  // Wait until the warm-up has taken the foreground back, then switch away again.
  ASSERT_TRUE(eventually([&] { return !h.focus->activations().empty(); }));
  // Gives the warm-up time to see the target in front and report before the user switches again.
  // If the switch came at once, its checks could still find the other window, and the test would
  // be about a warm-up that did not succeed.
  std::this_thread::sleep_for(100ms);
  h.focus->set_foreground(kOther);
  // The warm-up reports success, but that is old news. The foreground has to be checked again
  // here, or the keys would go to the window the user has just turned to.
  h.inserter->apply_result(h.app, "dictated", std::move(warm), std::nullopt);
  EXPECT_TRUE(h.keys->journal().empty());
  EXPECT_THAT(h.session.journal(), ::testing::Contains("toast 3200: " + std::string(kCopiedClickField)));
  EXPECT_EQ(h.clipboard_text(), "dictated");
}

TEST(Insertion, NoWarmUpHidesAVisiblePreviewBeforeThePaste) {
  Harness h;
  auto& preview = h.app.add_window("preview");
  ASSERT_TRUE(preview.show());
  h.capture();
  // Without a warm-up the call has to hide the preview itself, and must do so before the keys, as
  // a window of ours could otherwise keep the target from receiving them.
  h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
  EXPECT_FALSE(preview.is_visible());
  EXPECT_FALSE(h.keys->journal().empty());
}

TEST(Insertion, PasteFailsWhenTheMainThreadIsGone) {
  Harness h;
  // The key step runs on the main thread; this makes handing it over fail as it does when the
  // event loop has ended.
  h.app.fail_dispatch = true;
  h.capture();
  test::LogCapture log;
  h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
  EXPECT_THAT(log.err(), ElementsAre("[zerin] FR-D-15 paste failed: main thread dispatch: event loop gone"));
  // The failure comes after the text was offered or is followed by the fallback copy; either way
  // the dictation has to remain within the user's reach.
  EXPECT_EQ(h.clipboard_text(), "dictated");
}

// A desktop whose focus road sees only some windows (the accessibility bus): a window
// it does not name is where the user is, not a closed one. The text goes there by
// Shift+Insert with CLIPBOARD and PRIMARY both holding it, and both come back.
TEST(Insertion, AWindowNoRoadNamesIsPastedIntoByAKeySafeInAnyWindow) {
  Harness h;
  // The focus fake now admits that it cannot see all windows. An empty answer about the foreground
  // then means "not known" and gives a token marked unknown, not an empty target.
  h.focus->every_window = false;
  h.focus->set_foreground(std::nullopt);
  h.clipboard->put(ClipboardContent{"earlier"});
  h.clipboard->put(ClipboardContent{"earlier selection"}, Selection::Primary);
  h.capture();
  ASSERT_TRUE(h.session.target);
  EXPECT_TRUE(h.session.target->unknown);
  std::optional<std::string> clipboard_at_keys;
  h.keys->on_click = [&](const std::string& click) {
    if (click != "click Insert") return;
    // Which selection Shift+Insert reads depends on the program: xterm-like ones take PRIMARY,
    // many toolkits the clipboard. The target's kind is unknown, so both must hold the text when
    // the key arrives. The clipboard is looked at here because it is put back soon afterwards.
    clipboard_at_keys = h.clipboard_text();
    // Window 0 is enough as the fetcher, since the inserter made below is told that fetchers are
    // not windows.
    h.clipboard->fetch(Selection::Primary, 0);
  };
  test::LogCapture log;
  // Replaces the inserter that capture() made with one for this kind of desktop. The captured
  // target is in the session and is not lost.
  h.make(true, false);
  h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
  EXPECT_EQ(h.keys->journal(), (std::vector<std::string>{"press Shift", "click Insert", "release Shift"}));
  EXPECT_EQ(clipboard_at_keys, "dictated");
  EXPECT_THAT(log.out(), ::testing::Contains("[zerin] FR-D-15a focus: class=<unknown> focused_control=true "
                                             "via=unknown-target → paste (undecidable; report this if nothing pasted)"));
  EXPECT_FALSE(h.session.called("toast")) << "never the window-closed notice";
  // Not a confirmed paste: the keys went out and something fetched the text, but nobody can say
  // that it was the target.
  EXPECT_EQ(h.session.landing, Landing::KeysSent);
  EXPECT_TRUE(eventually([&] { return h.clipboard_text() == "earlier"; })) << h.clipboard_text().value_or("<none>");
  EXPECT_TRUE(eventually([&] { return h.clipboard_text(Selection::Primary) == "earlier selection"; }));

  // A window the road names but whose kind nobody can tell, on such a desktop: the same key.
  Harness named;
  named.focus->every_window = false;
  // The window is its own focus window, and its class has no entry in the traits. No element is
  // set either, so nothing is left that could tell its kind.
  named.focus->add(kOther, FakeWindow{.process = 43, .class_name = "org.example.App", .focus = std::optional(kOther)});
  named.focus->set_foreground(kOther);
  auto verdict = named.make().focus_decision();
  EXPECT_EQ(verdict.decision, FocusDecision::PasteUndecidable);
  // On a desktop that sees every window the same verdict comes with the class's usual keys. Here
  // Control+V could mean something else to a terminal that was not recognised, so the choice falls
  // on the key that does no harm there.
  EXPECT_EQ(verdict.keys, PasteKeys::ShiftInsertPrimary);

  // Where the road sees every window, nothing in front is nothing: no target.
  Harness x11;
  x11.focus->set_foreground(std::nullopt);
  x11.capture();
  EXPECT_EQ(x11.session.target, std::nullopt);
}

// Another program takes the clipboard between our offer and the paste keys: a paste
// now would insert its content (or nothing). No key is sent; the text is left on the
// clipboard with the notice, and the summary does not say "pasted".
TEST(Insertion, NoPasteKeyWhileTheClipboardDoesNotHoldTheDictation) {
  Harness h;
  h.clipboard->put(ClipboardContent{"earlier"});
  h.capture();
  bool taken = false;
  h.clipboard->on_set = [&](Selection which, std::uint64_t) {
    // Acts on the first clipboard offer only. The fallback makes a second one, which has to stand:
    // if it were replaced as well, "dictated" could not be on the clipboard at the end.
    if (which != Selection::Clipboard || taken) return;
    taken = true;
    // The order is: our offer, this replacement, the check before the keys, which finds foreign
    // content, and then the fallback, which offers the text again.
    h.clipboard->put(ClipboardContent{"someone else's"});
  };
  test::LogCapture log;
  h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
  EXPECT_TRUE(h.keys->journal().empty());
  EXPECT_THAT(h.session.journal(), ::testing::Contains("toast 3200: " + std::string(kCopiedClickField)));
  EXPECT_EQ(h.clipboard_text(), "dictated");
  EXPECT_EQ(h.session.landing, Landing::Copied);
  EXPECT_EQ(std::ranges::count(log.out(), "[zerin] paste sent"), 0);
}


// The desktop's question, asked again because this dictation needs the keys, opens a
// dialog over the target: the text waits for the answer, then for the focus to come
// back from the dialog, and lands once; without the consent wait the dialog's window
// in front would read as the user having left.
TEST(Insertion, ADictationThatAsksTheDesktopAgainLandsOnceAllowed) {
  constexpr platform::WindowId kDialog = 0x600;
  for (bool asks : {true, false}) {
    SCOPED_TRACE(asks ? "asked again" : "nothing to ask");
    Harness h;
    h.focus->add(kDialog, FakeWindow{.process = 55, .class_name = "Gnome-shell"});
    // Generous, because the focus comes back only after some more foreground checks; the short
    // polling interval keeps the test quick all the same.
    h.timings.focus_wait = 60s;
    h.timings.target_poll = 1ms;
    h.clipboard->put(ClipboardContent{"earlier", false});
    h.capture();
    // Negative until the question has been answered. The foreground hook ignores each query before
    // that, so nothing is handed back too early.
    int answered_at = -1;
    // Until the user answers, no key session opens.
    if (asks) h.keys->open_error = "the desktop is still asking whether VoxKite may send keys";
    h.keys->consent = [&] {
      // False means that nothing was asked, and the paste goes on without waiting for an answer.
      if (!asks) return false;
      // The dialog has the focus while the user reads it; allowed, the desktop hands
      // the focus back to the target a little later.
      h.keys->open_error.reset();
      h.focus->set_foreground(kDialog);
      // The target remains open but has lost its focus window, so being in front again would not
      // be enough: the keys have to wait for the focus as well.
      h.focus->set_focus(kTarget, std::nullopt);
      answered_at = h.focus->foreground_queries();
      return true;
    };
    h.focus->on_foreground_query = [&](int n) {
      // Five foreground checks after the answer, the dialog is gone and the target has front and
      // focus again. Until then the inserter sees a foreign window in front and must not conclude
      // that the user has left.
      if (answered_at >= 0 && n == answered_at + 5) {
        h.focus->set_foreground(kTarget);
        h.focus->set_focus(kTarget, kTargetFocus);
      }
    };
    test::LogCapture log;
    h.inserter->apply_result(h.app, "dictated", std::nullopt, std::nullopt);
    // One complete shortcut in both cases: the refused first state must not lead to a second
    // attempt that would insert the text twice.
    EXPECT_EQ(h.keys->journal(), (std::vector<std::string>{"press Control", "click v", "release Control"}));
    EXPECT_EQ(std::ranges::count(log.out(), "[zerin] paste sent"), 1);
    EXPECT_TRUE(eventually([&] { return h.clipboard_text() == "earlier"; })) << h.clipboard_text().value_or("<none>");
    // A notice would tell the user to paste by hand a text that has already landed.
    EXPECT_THAT(h.session.journal(), ::testing::Not(::testing::Contains(::testing::HasSubstr("toast"))));
  }
}

}  // namespace
}  // namespace voxkite::insertion
