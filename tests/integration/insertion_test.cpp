// Insertion and selection polish against real applications under a window manager:
// GTK windows of a helper process (this test program started again in target mode,
// visible to the accessibility layer) and xterm.
// display: private
#include "src/dictation/insertion.hpp"
#include "src/dictation/selection_polish.hpp"

#include "platform/fake/fake_accessibility.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_target.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Raw Xlib, declared here: its header's macros (None, Status, Bool) clash with the
// test libraries' names.
extern "C" {
void* XOpenDisplay(const char*);
int XCloseDisplay(void*);
unsigned long XInternAtom(void*, const char*, int);
unsigned long XDefaultRootWindow(void*);
unsigned long XCreateSimpleWindow(void*, unsigned long, int, int, unsigned, unsigned, unsigned, unsigned long,
                                  unsigned long);
int XSetSelectionOwner(void*, unsigned long, unsigned long, unsigned long);
int XSync(void*, int);
}

namespace voxkite::insertion {
namespace {

using namespace std::chrono_literals;
using test::LoopApp;
using test::Process;
using test::pump_until;
using test::start_target;

const bool target_mode = test::run_target_if_asked();
using ::testing::Contains;
using ::testing::HasSubstr;

// An owner of CLIPBOARD that never answers: a connection of its own that takes the
// selection and never reads its events (the requests wait in its queue).
class MuteOwner {
 public:
  MuteOwner() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    const unsigned long window = XCreateSimpleWindow(display_, XDefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", 0), window, 0);
    XSync(display_, 0);
  }
  ~MuteOwner() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  void* display_;
};

// Watches the main loop with a 10 ms timer: the longest gap between two ticks and
// the deepest main-loop nesting a tick ran in (1: never nested).
class StallMeter {
 public:
  StallMeter() {
    last_ = std::chrono::steady_clock::now();
    source_ = g_timeout_add(10, &StallMeter::tick, this);
  }
  ~StallMeter() { g_source_remove(source_); }
  std::chrono::milliseconds longest() const { return longest_; }
  int deepest() const { return deepest_; }
  int ticks() const { return ticks_; }

 private:
  static gboolean tick(gpointer self_pointer) {
    auto* self = static_cast<StallMeter*>(self_pointer);
    const auto now = std::chrono::steady_clock::now();
    self->longest_ = std::max(self->longest_, std::chrono::duration_cast<std::chrono::milliseconds>(now - self->last_));
    self->deepest_ = std::max(self->deepest_, g_main_depth());
    self->last_ = now;
    ++self->ticks_;
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::chrono::milliseconds longest_{0};
  int deepest_ = 0;
  int ticks_ = 0;
};

class InsertionOnX : public ::testing::Test {
 public:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

  void SetUp() override {
    platform::MainThread main{[this](std::function<void()> work) { return app.run_on_main_thread(std::move(work)).has_value(); },
                              [this] { return app.on_main_thread(); }};
    focus = platform::system_focus();
    clipboard = platform::system_clipboard(main);
    // The clipboard comes back once the target has fetched the text: with a limit far
    // beyond the tests' waits, a restore they see shows that the fetch was noticed.
    Timings timings;
    timings.restore_limit = 60s;
    inserter = Inserter::create({focus, platform::system_accessibility(), platform::system_key_synth(), clipboard},
                                session.hooks(), timings);
  }

  // The restore after a paste runs on past the test's own checks and posts to this
  // fixture's main loop: wait until every thread has let the inserter go.
  void TearDown() override {
    EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "a job of the inserter still runs";
  }

  // Starts a GTK target and waits until it is in front, has the focus and its
  // focused field is visible to the accessibility layer.
  std::unique_ptr<Process> front_target(const std::string& kind) {
    auto target = start_target(kind);
    EXPECT_TRUE(pump_until([&] { return target->ready(); })) << kind << " never got the focus";
    EXPECT_TRUE(pump_until([&] {
      auto front = focus->foreground_window();
      return front && focus->window_process(*front) == target->pid();
    })) << kind << " is not the active window";
    auto a11y = platform::system_accessibility();
    EXPECT_TRUE(pump_until([&] { return a11y->focused_element(target->pid()).has_value(); }, 20s))
        << kind << " is not visible to the accessibility layer";
    return target;
  }

  // apply_result on a job thread while this thread runs the main loop.
  void apply(std::string text) {
    session.polish_again();
    std::atomic<bool> done{false};
    std::thread job([&] {
      inserter->apply_result(app, text, std::nullopt, std::nullopt);
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    job.join();
  }

  // A read of the selection on a thread of its own while this thread runs the main
  // loop (the main thread never waits for another program's answer).
  std::expected<platform::ClipboardContent, std::string> read_selection(
      platform::Selection which = platform::Selection::Clipboard) {
    std::optional<std::expected<platform::ClipboardContent, std::string>> answer;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      answer = clipboard->read(which);
      done = true;
    });
    pump_until([&] { return done.load(); }, 15s);
    reader.join();
    return *answer;
  }
  std::optional<std::string> clipboard_text() {
    auto content = read_selection();
    return content ? content->text : std::nullopt;
  }

  // Starts a terminal (`launch` up to the option that takes the command) running a
  // program that records what it reads, dictates `text` into it, and checks that the
  // text arrived whole by the terminal's own paste key and the clipboard came back.
  void dictate_into_terminal(std::vector<std::string> launch, const std::string& window_class,
                             const std::string& text) {
    test::TempDir dir;
    const auto typed = dir.path() / "typed";
    launch.insert(launch.end(), {"sh", "-c", "stty -icanon -echo; exec cat > '" + typed.string() + "'"});
    Process terminal(launch, {"XDG_CONFIG_HOME=" + dir.path().string()}, false);
    ASSERT_TRUE(pump_until([&] {
      auto front = focus->foreground_window();
      return front && focus->window_class(*front) == window_class && std::filesystem::exists(typed);
    }, 30s));
    ASSERT_TRUE(clipboard->set_text("earlier"));
    inserter->capture_dictation_target(app);
    test::LogCapture log;
    apply(text);
    auto contents = [&] { return voxkite::fs::read_file(typed).value_or(""); };
    EXPECT_TRUE(pump_until([&] { return contents() == text; })) << contents();
    EXPECT_THAT(log.out(),
                Contains("[zerin] FR-D-15a focus: class=" + window_class + " focused_control=true via=class → paste"));
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == "earlier"; }, 5s));
  }

  LoopApp app;
  test::InsertionSession session;
  std::shared_ptr<platform::Focus> focus;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<Inserter> inserter;
};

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

TEST_F(InsertionOnX, AnImageOnTheClipboardIsNotedAndTheTextStays) {
  auto target = front_target("entry");
  target->command("IMAGE");
  ASSERT_TRUE(pump_until([&] {
    auto content = read_selection();
    return content && content->other_formats && !content->text;
  }));
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply("dictated words");
  EXPECT_TRUE(pump_until([&] { return target->text() == "dictated words"; }));
  EXPECT_THAT(log.out(), Contains(HasSubstr("[zerin] FR-D-15 the clipboard held content that is not text")));
  pump_until([] { return false; }, 300ms);  // the restore has nothing to put back
  EXPECT_EQ(clipboard_text(), "dictated words");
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

// The polish shortcut on the selection of a GTK text view, polished by the maker's
// API stand-in. `accessibility` none: the selection is read through AT-SPI; else the
// given layer (one that does not expose the selection sends the copy keys instead).
// `before_polish` runs once the target is in front; the clipboard afterwards is
// `clipboard_after`.
void polish_text_view(InsertionOnX& t, std::shared_ptr<platform::Accessibility> accessibility,
                      std::function<void()> before_polish = {}, std::optional<std::string> clipboard_after = "earlier") {
  test::ApiHarness service;
  service.sign_in();
  service.maker.push_reply("POST", "/v1/polish",
                           test::CannedReply{200, R"({"polished_english":"QUICK BROWN","request_id":"req_1"})"});
  auto inserter = t.inserter;
  if (accessibility)
    inserter = Inserter::create({t.focus, accessibility, platform::system_key_synth(), t.clipboard}, t.session.hooks());
  auto hooks = t.session.polish_hooks();
  hooks.polish_written_text = [&](const Profile& profile, const std::string& text) -> api::ApiResult<std::string> {
    auto reply = api::polish_written_text(service.api, profile, text);
    if (!reply) return std::unexpected(reply.error());
    return reply->polished_english;
  };
  auto polish = selection_polish::SelectionPolish::create(inserter, hooks);

  auto target = t.front_target("textview");
  ASSERT_TRUE(t.clipboard->set_text("earlier"));
  if (before_polish) before_polish();
  std::atomic<bool> started{false};
  std::thread worker([&] {
    polish->polish_selection(t.app);
    started = true;
  });
  ASSERT_TRUE(pump_until([&] { return started.load(); }));
  worker.join();
  EXPECT_TRUE(pump_until([&] { return target->text() == "alpha QUICK BROWN omega"; }))
      << target->text().value_or("<none>");
  EXPECT_TRUE(pump_until([&] { return t.session.called("close"); }));
  EXPECT_TRUE(std::ranges::any_of(t.session.journal(), [](const std::string& c) {
    return c.starts_with("history ") && c.ends_with(": quick brown -> QUICK BROWN");
  }));
  std::vector<std::string> sent;
  for (const auto& r : service.maker.requests_to("POST", "/v1/polish")) sent.push_back(r.json().value("transcript_native", ""));
  EXPECT_THAT(sent, ::testing::ElementsAre("quick brown"));
  EXPECT_TRUE(pump_until([&] { return t.clipboard_text() == clipboard_after; }, 5s)) << t.clipboard_text().value_or("<none>");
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
  std::chrono::milliseconds longest{0};
  {
    auto target = front_target("entry");
    MuteOwner mute;
    ASSERT_TRUE(mute.ok());
    inserter->capture_dictation_target(app);
    StallMeter meter;
    apply("dictated words");
    EXPECT_TRUE(pump_until([&] { return target->text() == "dictated words"; })) << target->text().value_or("<none>");
    EXPECT_EQ(meter.deepest(), 1) << "the main loop ran nested";
    EXPECT_GT(meter.ticks(), 50) << "the dictation waited about 2 s for the owner's answer";
    longest = meter.longest();
  }
  {
    auto a11y = std::make_shared<platform::fake::FakeAccessibility>();
    a11y->set_element(platform::FocusedElement{platform::ElementKind::Edit, false});
    std::unique_ptr<MuteOwner> mute;
    std::unique_ptr<StallMeter> meter;
    // The copy road: the owner is asked for the clipboard before the marker goes up;
    // nothing could be saved, so the polished text is what stays.
    polish_text_view(*this, a11y, [&] {
      mute = std::make_unique<MuteOwner>();
      meter = std::make_unique<StallMeter>();
    }, "QUICK BROWN");
    ASSERT_TRUE(meter);
    EXPECT_EQ(meter->deepest(), 1) << "the main loop ran nested";
    longest = std::max(longest, meter->longest());
  }
  // The same meter over an idle main loop: what the machine's load alone costs.
  std::chrono::milliseconds idle{0};
  {
    StallMeter meter;
    pump_until([] { return false; }, 2s);
    idle = meter.longest();
  }
  RecordProperty("longest_main_thread_stall_ms", static_cast<int>(longest.count()));
  RecordProperty("longest_idle_stall_ms", static_cast<int>(idle.count()));
  std::printf("longest main-thread stall: %d ms (idle main loop: %d ms)\n", static_cast<int>(longest.count()),
              static_cast<int>(idle.count()));
}

// Selection polish in a terminal while its program traps SIGINT: the selection is
// read with no Control+C (xterm: from PRIMARY; VTE: through the accessibility layer
// or Control+Shift+C), and the polished text is pasted into the program.
// `terminal` is the command line before the program, `class_name` its window class.
void polish_in_terminal(InsertionOnX& t, std::vector<std::string> terminal, const std::string& class_name) {
  test::TempDir dir;
  const auto typed = dir.path() / "typed";
  const auto signals = dir.path() / "signals";
  const std::string script = "trap 'echo INT >> \"" + signals.string() + "\"' INT; printf 'quick brown\\n'; "
                             "stty -icanon -echo; while :; do cat >> '" + typed.string() + "'; done";
  for (auto word : {"sh", "-c"}) terminal.push_back(word);
  terminal.push_back(script);
  Process process(terminal, {"XDG_CONFIG_HOME=" + dir.path().string()}, false);
  std::optional<platform::WindowId> window;
  ASSERT_TRUE(pump_until([&] {
    window = t.focus->foreground_window();
    return window && t.focus->window_class(*window) == class_name;
  }, 30s));
  // A double click on the first word selects it, as a user would.
  ASSERT_TRUE(pump_until([&] {
    std::this_thread::sleep_for(100ms);  // let the terminal draw its first line
    const std::string click = "xdotool mousemove --window " + std::to_string(*window) +
                              " 10 8 click --repeat 2 --delay 80 1 >/dev/null 2>&1";
    if (std::system(click.c_str()) != 0) return false;
    auto primary = t.read_selection(platform::Selection::Primary);
    return primary && primary->text == "quick";
  }, 20s));

  test::ApiHarness service;
  service.sign_in();
  service.maker.push_reply("POST", "/v1/polish",
                           test::CannedReply{200, R"({"polished_english":"QUICK","request_id":"req_1"})"});
  auto hooks = t.session.polish_hooks();
  hooks.polish_written_text = [&](const Profile& profile, const std::string& text) -> api::ApiResult<std::string> {
    auto reply = api::polish_written_text(service.api, profile, text);
    if (!reply) return std::unexpected(reply.error());
    return reply->polished_english;
  };
  auto polish = selection_polish::SelectionPolish::create(t.inserter, hooks);
  std::atomic<bool> started{false};
  std::thread worker([&] {
    polish->polish_selection(t.app);
    started = true;
  });
  ASSERT_TRUE(pump_until([&] { return started.load(); }));
  worker.join();
  auto read_file = [](const std::filesystem::path& p) { return voxkite::fs::read_file(p).value_or(""); };
  EXPECT_TRUE(pump_until([&] { return read_file(typed) == "QUICK"; })) << read_file(typed);
  std::vector<std::string> sent;
  for (const auto& r : service.maker.requests_to("POST", "/v1/polish")) sent.push_back(r.json().value("transcript_native", ""));
  EXPECT_THAT(sent, ::testing::ElementsAre("quick"));
  EXPECT_FALSE(std::filesystem::exists(signals)) << "the program got SIGINT";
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

// The name of X window `window` (xdotool), empty when it has none.
std::string window_name(platform::WindowId window) {
  std::string out;
  if (FILE* p = popen(("xdotool getwindowname " + std::to_string(window) + " 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Debian's Chromium on the test display, showing a text area that has the focus;
// the page puts the text area's content into its title, which the window's name shows
// ("ready" once the text area has the focus).
// Chromium asks for the clipboard more than once per paste and drops the paste when
// the clipboard changes in between: the restore waits until it has stopped asking.
TEST_F(InsertionOnX, PastesIntoAChromiumTextArea) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  test::TempDir profile;
  const std::string page =
      "data:text/html,<title>empty</title><textarea autofocus onfocus=\"document.title='ready'\" "
      "oninput=\"document.title='T:'+this.value\"></textarea>";
  Process chromium({"chromium", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--password-store=basic", "--user-data-dir=" + profile.path().string(), "--app=" + page},
                   {}, false);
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
