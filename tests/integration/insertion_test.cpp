// Insertion and selection polish against real applications under a window manager:
// GTK windows of a helper process (this test program started again in target mode,
// visible to the accessibility layer) and xterm.
// display: private
#include "tests/integration/insertion_on_x.hpp"

namespace voxkite::insertion {
namespace {


TEST_F(InsertionOnX, PastesIntoTheFocusedGtkEntryAndPutsTheEarlierClipboardBack) {
  auto target = front_target("entry");
  ASSERT_TRUE(clipboard->set_text("the user's earlier text"));
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply("dictated words");
  EXPECT_TRUE(pump_until([&] { return target->text() == "dictated words"; })) << target->text().value_or("<none>");
  EXPECT_THAT(log.out(), Contains(HasSubstr("focused_control=true via=uia → paste")));
  EXPECT_TRUE(pump_until([&] { return std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\"") == 1; }));
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "the user's earlier text"; }, 5s));
  EXPECT_TRUE(session.called("close"));
}

// Another program (plain Xlib, tests/support/selection_owner.py) on CLIPBOARD with the
// formats given; `dump_selection` reads back what the selection's owner offers.
struct Format {
  std::string target;
  std::string bytes;
  bool operator==(const Format&) const = default;
};
std::filesystem::path selection_tool() {
  const char* data = std::getenv("VOXKITE_TEST_DATA");  // CTest gives it
  return std::filesystem::path(data ? data : "tests/data").parent_path() / "support" / "selection_owner.py";
}
// `unanswered`: formats it lists but never answers.
std::unique_ptr<Process> own_clipboard(const test::TempDir& dir, const std::vector<Format>& formats,
                                       const std::vector<std::string>& unanswered = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", selection_tool().string(), "own", "CLIPBOARD"};
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const auto file = dir.path() / ("format" + std::to_string(i));
    std::ofstream(file, std::ios::binary) << formats[i].bytes;
    argv.push_back(formats[i].target + "=" + file.string());
  }
  for (const auto& target : unanswered) argv.push_back(target + "=-");
  return std::make_unique<Process>(argv, std::vector<std::string>{}, true);
}
// Run while this thread pumps the main loop (the offer may be this process's own).
std::optional<std::vector<Format>> dump_selection(const test::TempDir& dir) {
  const auto out = dir.path() / "dump";
  std::filesystem::remove_all(out);
  const std::string command = "/usr/bin/python3 " + selection_tool().string() + " dump CLIPBOARD " + out.string();
  std::atomic<bool> done{false};
  int status = -1;
  std::thread reader([&] {
    status = std::system(command.c_str());
    done = true;
  });
  pump_until([&] { return done.load(); }, 30s);
  reader.join();
  if (status != 0) return std::nullopt;
  std::vector<Format> formats;
  std::ifstream list(out / "list");
  for (std::string line; std::getline(list, line);) {
    const std::string target = line.substr(0, line.find('\t'));
    formats.push_back({target, fs::read_file(out / std::to_string(formats.size())).value_or("<unreadable>")});
  }
  return formats;
}

TEST_F(InsertionOnX, EveryFormatOfTheClipboardComesBackWithItsBytes) {
  std::string image(3 << 20, '\0');  // more than one request holds: it travels in INCR pieces both ways
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Case {
    const char* name;
    std::vector<Format> formats;
  };
  const Case cases[] = {
      {"an image", {{"image/png", image}}},
      {"a page's HTML beside its text",
       {{"text/html", "<meta charset=utf-8><p>Caf\xc3\xa9 <b>bold</b></p>"},
        {"text/plain;charset=utf-8", "Caf\xc3\xa9 bold"},
        {"UTF8_STRING", "Caf\xc3\xa9 bold"}}},
      {"a file manager's copied files",
       {{"x-special/gnome-copied-files", "copy\nfile:///tmp/a%20b.txt"},
        {"text/uri-list", "file:///tmp/a%20b.txt\r\n"},
        {"UTF8_STRING", "/tmp/a b.txt"}}},
  };
  auto target = front_target("entry");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto owner = own_clipboard(dir, c.formats);
    ASSERT_TRUE(pump_until([&] { return owner->ready(); }, 20s));
    target->command("CLEAR");
    ASSERT_TRUE(pump_until([&] { return target->text().value_or("") == ""; }));
    inserter->capture_dictation_target(app);
    test::LogCapture log;
    apply("dictated words");
    EXPECT_TRUE(pump_until([&] { return target->text() == "dictated words"; })) << target->text().value_or("<none>");
    EXPECT_TRUE(pump_until([&] { return std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\"") == 1; }));
    // The restore job has ended: what is offered now is what will stay.
    EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s));
    EXPECT_EQ(dump_selection(dir), c.formats);
    EXPECT_FALSE(session.called("toast")) << journal_text();
  }
}

// An owner that lists a format it never answers: the formats are given up within the
// program's limit, the text comes back alone, and the notice says so.
TEST_F(InsertionOnX, AFormatTheOwnerNeverAnswersLeavesOnlyTheTextToComeBack) {
  use_clipboard_limit(2s);  // the program's own
  auto target = front_target("entry");
  test::TempDir dir;
  auto owner = own_clipboard(dir, {{"UTF8_STRING", "the user's text"}}, {"image/png"});
  ASSERT_TRUE(pump_until([&] { return owner->ready(); }, 20s));
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply("dictated words");
  EXPECT_TRUE(pump_until([&] { return target->text() == "dictated words"; })) << target->text().value_or("<none>");
  EXPECT_THAT(log.out(), Contains("[zerin] FR-D-15 the clipboard cannot be kept whole (too large, or its owner too slow); only its text comes back"));
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s));
  EXPECT_EQ(clipboard_text(), "the user's text");
  EXPECT_TRUE(session.called("toast 3200: " + std::string(kClipboardTextOnly))) << journal_text();
}

TEST_F(InsertionOnX, SwitchingToAnotherWindowLeavesTheTextOnTheClipboard) {
  auto first = front_target("entry");
  inserter->capture_dictation_target(app);
  auto second = front_target("entry");
  test::LogCapture log;
  apply("dictated words");
  EXPECT_TRUE(session.called("toast 3200: Copied to clipboard — click a text field and paste."));
  EXPECT_THAT(log.err(), Contains("[zerin] FR-D-15a Windows: user left dictation target; clipboard fallback"));
  EXPECT_EQ(clipboard_text(), "dictated words");
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(first->text(), std::nullopt);
  EXPECT_EQ(second->text(), std::nullopt);
}

TEST_F(InsertionOnX, AReadOnlyFieldGetsTheCopyNotice) {
  auto target = front_target("readonly");
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply("dictated words");
  EXPECT_THAT(log.out(), Contains(HasSubstr("via=uia → copy")));
  EXPECT_TRUE(session.called("toast 3200: Copied to clipboard — click a text field and paste."));
  EXPECT_EQ(clipboard_text(), "dictated words");
  EXPECT_EQ(target->text(), std::nullopt);
}

TEST_F(InsertionOnX, AnXtermReceivesTheTextByItsOwnPasteKey) {
  dictate_into_terminal({"xterm", "-geometry", "80x10", "-e"}, "XTerm", "dictated into xterm");
}

TEST_F(InsertionOnX, PolishShortcutReplacesTheSelectionInAGtkTextView) { polish_text_view(*this, nullptr); }

TEST_F(InsertionOnX, PolishReadsTheSelectionByTheCopyKeysWhenAccessibilityShowsNone) {
  auto a11y = std::make_shared<platform::fake::FakeAccessibility>();
  a11y->set_element(platform::FocusedElement{platform::ElementKind::Edit, false});
  polish_text_view(*this, a11y);
  EXPECT_GT(a11y->selection_calls, 0);
}

// A clipboard owner that never answers costs a dictation and a selection polish
// their earlier clipboard (it cannot be read), never the main thread: it goes on
// running its timers, and never inside a nested loop.
TEST_F(InsertionOnX, AClipboardOwnerThatNeverAnswersNeverHoldsUpTheMainThread) {
  use_clipboard_limit(2s);  // the program's own
  // The longest gap and the longest gap less the wait for a processor, of the
  // dictation, the polish and an idle main loop.
  struct Figures {
    std::chrono::milliseconds longest{0}, own{0};
  } dictation, polish, idle;
  {
    auto target = front_target("entry");
    MuteOwner mute;
    ASSERT_TRUE(mute.ok());
    inserter->capture_dictation_target(app);
    StallMeter meter;
    apply("dictated words");
    EXPECT_TRUE(pump_until([&] { return target->text() == "dictated words"; })) << target->text().value_or("<none>");
    EXPECT_EQ(meter.deepest(), 1) << "the main loop ran nested";
    // The dictation waited 2 s for the owner's answer: a main thread held up by that
    // wait ticks once or twice in it, one left running about 200 times (45 seen at a
    // load average of 33 on two cores).
    EXPECT_GT(meter.ticks(), 10) << "the main loop stood still while the dictation waited for the owner";
    dictation = {meter.longest(), meter.longest_own()};
  }
  {
    auto a11y = std::make_shared<platform::fake::FakeAccessibility>();
    a11y->set_element(platform::FocusedElement{platform::ElementKind::Edit, false});
    std::unique_ptr<MuteOwner> mute;
    std::unique_ptr<StallMeter> meter;
    // The copy road: the owner is asked for the clipboard before the marker goes up;
    // nothing could be saved, so the polished text is what stays. The meter is read
    // once the polish has ended: stopping the target and the stand-in after it is
    // the test's own work.
    bool measured = false;
    polish_text_view(
        *this, a11y,
        [&] {
          mute = std::make_unique<MuteOwner>();
          meter = std::make_unique<StallMeter>();
        },
        "QUICK BROWN",
        [&] {
          EXPECT_EQ(meter->deepest(), 1) << "the main loop ran nested";
          polish = {meter->longest(), meter->longest_own()};
          measured = true;
        });
    EXPECT_TRUE(measured);
  }
  // The same meter over an idle main loop: what the machine's load alone costs.
  {
    StallMeter meter;
    pump_until([] { return false; }, 2s);
    idle = {meter.longest(), meter.longest_own()};
  }
  auto ms = [](std::chrono::milliseconds m) { return static_cast<int>(m.count()); };
  RecordProperty("longest_main_thread_stall_ms", ms(std::max(dictation.longest, polish.longest)));
  RecordProperty("longest_main_thread_stall_less_run_queue_ms", ms(std::max(dictation.own, polish.own)));
  RecordProperty("longest_idle_stall_ms", ms(idle.longest));
  std::printf("longest main-thread stall (less its wait for a processor): dictation %d ms (%d ms), polish %d ms (%d ms), "
              "idle main loop %d ms (%d ms)\n",
              ms(dictation.longest), ms(dictation.own), ms(polish.longest), ms(polish.own), ms(idle.longest),
              ms(idle.own));
}

TEST_F(InsertionOnX, PolishInAnXtermNeverInterruptsItsProgram) {
  polish_in_terminal(*this, {"xterm", "-geometry", "60x8", "-e"}, "XTerm");
}

TEST_F(InsertionOnX, PolishInAVteTerminalNeverInterruptsItsProgram) {
  if (!std::filesystem::exists("/usr/bin/xfce4-terminal")) GTEST_SKIP() << "no xfce4-terminal";
  polish_in_terminal(*this,
                     {"xfce4-terminal", "--disable-server", "--hide-menubar", "--hide-toolbar", "--hide-scrollbar",
                      "--geometry", "60x8", "-x"},
                     "Xfce4-terminal");
}

using test::window_name;

// Debian's Chromium on the test display, showing a text area that has the focus;
// the page puts the text area's content into its title, which the window's name shows
// ("ready" once the text area has the focus).
// Chromium asks for the clipboard more than once per paste and drops the paste when
// the clipboard changes in between: the restore waits until it has stopped asking.
TEST_F(InsertionOnX, PastesIntoAChromiumTextArea) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  test::TempDir profile;
  Process chromium(test::chromium_text_area(profile.path()), {}, false);
  std::optional<platform::WindowId> window;
  ASSERT_TRUE(pump_until([&] {
    window = focus->foreground_window();
    // The text area has the focus (a loaded machine shows the page well before its
    // autofocus, and a paste before that goes nowhere).
    return window && window_name(*window) == "ready";
  }, 60s)) << "chromium never showed the page with its text area focused";
  ASSERT_TRUE(clipboard->set_text("the user's earlier text"));
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply("dictated into chromium");
  EXPECT_TRUE(pump_until([&] { return window_name(*window) == "T:dictated into chromium"; }, 10s))
      << window_name(*window);
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "the user's earlier text"; }, 5s));
  EXPECT_TRUE(pump_until([&] { return std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\"") == 1; }));
}

// A VTE terminal (xfce4-terminal) running a program that records what it reads: the
// text arrives by Control+Shift+V (Control+V would go to the program).
TEST_F(InsertionOnX, AVteTerminalReceivesTheTextByControlShiftV) {
  if (!std::filesystem::exists("/usr/bin/xfce4-terminal")) GTEST_SKIP() << "no xfce4-terminal";
  dictate_into_terminal({"xfce4-terminal", "--disable-server", "--geometry", "80x10", "-x"}, "Xfce4-terminal",
                        "dictated into vte");
}

}  // namespace
}  // namespace voxkite::insertion
