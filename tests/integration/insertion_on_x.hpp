// The fixture of the insertion tests on X: the real clipboard, focus, accessibility
// and key synthesis of this display, GTK target windows of a helper process (this
// test program started again in target mode) and the meters the tests read.
#pragma once

#include "src/dictation/insertion.hpp"
#include "src/dictation/selection_polish.hpp"

#include "platform/fake/fake_accessibility.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/foreign_targets.hpp"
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

using namespace std::chrono_literals;
using test::LoopApp;
using test::Process;
using test::pump_until;
using test::start_target;

inline const bool target_mode = test::run_target_if_asked();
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

// Watches the main loop with a 10 ms timer: the longest gap between two ticks, the
// longest such gap less the time the main thread spent waiting for a processor in it
// (the kernel's run-queue delay of the thread: on a loaded machine most of a gap can
// be that, which no program can help), and the deepest main-loop nesting a tick ran
// in (1: never nested).
class StallMeter {
 public:
  StallMeter() {
    last_ = std::chrono::steady_clock::now();
    last_wait_ = run_queue_wait();
    source_ = g_timeout_add(10, &StallMeter::tick, this);
  }
  ~StallMeter() { g_source_remove(source_); }
  std::chrono::milliseconds longest() const { return longest_; }
  std::chrono::milliseconds longest_own() const { return longest_own_; }
  int deepest() const { return deepest_; }
  int ticks() const { return ticks_; }

 private:
  // This thread's time so far waiting on a run queue (the second field of its
  // schedstat); zero where the kernel does not tell.
  static std::chrono::nanoseconds run_queue_wait() {
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long on_cpu = 0, waiting = 0;
    if (!(in >> on_cpu >> waiting)) return {};
    return std::chrono::nanoseconds(waiting);
  }
  static gboolean tick(gpointer self_pointer) {
    auto* self = static_cast<StallMeter*>(self_pointer);
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::now();
    const auto wait = run_queue_wait();
    const auto gap = now - self->last_;
    self->longest_ = std::max(self->longest_, duration_cast<milliseconds>(gap));
    self->longest_own_ = std::max(self->longest_own_, duration_cast<milliseconds>(gap - (wait - self->last_wait_)));
    self->deepest_ = std::max(self->deepest_, g_main_depth());
    self->last_ = now;
    self->last_wait_ = wait;
    ++self->ticks_;
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::chrono::nanoseconds last_wait_{0};
  std::chrono::milliseconds longest_{0};
  std::chrono::milliseconds longest_own_{0};
  int deepest_ = 0;
  int ticks_ = 0;
};

class InsertionOnX : public ::testing::Test {
 public:
  // The program has built its tray menu, and with it the toolkit's settings and
  // theme, long before a dictation; so has this process (their first load took 140 to
  // 200 ms of the main thread on a loaded machine, in whatever first used GTK).
  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    gtk_widget_destroy(gtk_menu_new());
  }

  void SetUp() override {
    focus = platform::system_focus();
    // Another program's answer (the target's copied selection) came later than the
    // program's 2 s on a loaded machine: these tests wait longer for an owner that
    // answers; one that never answers brings its own limit (`use_clipboard_limit`).
    use_clipboard_limit(10s);
    // The clipboard comes back once the target has fetched the text: with a limit far
    // beyond the tests' waits, a restore they see shows that the fetch was noticed.
    Timings timings;
    timings.restore_limit = 60s;
    use_timings(timings);
  }

  // A new clipboard that waits `limit` for the main thread and the owner's answer,
  // and an inserter on it with the timings in use.
  void use_clipboard_limit(std::chrono::milliseconds limit) {
    platform::MainThread main{[this](std::function<void()> work) { return app.run_on_main_thread(std::move(work)).has_value(); },
                              [this] { return app.on_main_thread(); }};
    clipboard = platform::system_clipboard(main, limit);
    if (inserter) use_timings(timings_);
  }

  // A new inserter with these timings (a test of a paste that never lands wants the
  // limit it waits for shorter).
  void use_timings(Timings timings) {
    timings_ = timings;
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
  std::unique_ptr<Process> front_target(const std::string& kind) { return front(start_target(kind), kind); }
  // The same for a target started otherwise that speaks the target's protocol;
  // `accessible` false: its field need not be visible to the accessibility layer.
  std::unique_ptr<Process> front(std::unique_ptr<Process> target, const std::string& kind, bool accessible = true) {
    // A web view's page on a loaded machine took longer than 10 s to load.
    EXPECT_TRUE(pump_until([&] { return target->ready(); }, 60s)) << kind << " never got the focus";
    EXPECT_TRUE(pump_until([&] {
      auto front = focus->foreground_window();
      return front && focus->window_process(*front) == target->pid();
    })) << kind << " is not the active window";
    if (!accessible) return target;
    auto a11y = platform::system_accessibility();
    EXPECT_TRUE(pump_until([&] { return a11y->focused_element(target->pid()).has_value(); }, 20s))
        << kind << " is not visible to the accessibility layer";
    return target;
  }

  // apply_result on a job thread while this thread runs the main loop.
  void apply(std::string text) {
    session.polish_again();
    EXPECT_TRUE(test::beside_main_loop([&] { inserter->apply_result(app, text, std::nullopt, std::nullopt); }));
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
    for (auto& word : test::recording_program(typed)) launch.push_back(std::move(word));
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
    EXPECT_TRUE(pump_until([&] { return std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\"") == 1; }));
    EXPECT_FALSE(session.called("toast")) << journal_text();
  }

  // The selection polish's timings in these tests: the application takes the
  // clipboard once it has copied, which on a loaded machine came later than the
  // program's own bound; with a bound far beyond that, a copy the polish misses shows
  // a fault, not the machine's load.
  static selection_polish::Timings polish_timings() {
    selection_polish::Timings timings;
    timings.copy_wait = 10s;
    return timings;
  }
  // Everything the session was told, for a failure's message.
  std::string journal_text() {
    std::string out;
    for (const auto& call : session.journal()) out += "\n  " + call;
    return out;
  }

  Timings timings_;
  LoopApp app;
  test::InsertionSession session;
  std::shared_ptr<platform::Focus> focus;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<Inserter> inserter;
};

// The session's polish hooks, the text polished by `service` (the maker's API stand-in).
inline selection_polish::PolishHooks polish_hooks_through(InsertionOnX& t, test::ApiHarness& service) {
  auto hooks = t.session.polish_hooks();
  hooks.polish_written_text = [&service](const Profile& profile, const std::string& text) -> api::ApiResult<std::string> {
    auto reply = api::polish_written_text(service.api, profile, text);
    if (!reply) return std::unexpected(reply.error());
    return reply->polished_english;
  };
  return hooks;
}

// The polish shortcut on the selection of a GTK text view, polished by the maker's
// API stand-in. `accessibility` none: the selection is read through AT-SPI; else the
// given layer (one that does not expose the selection sends the copy keys instead).
// `before_polish` runs once the target is in front, `after_polish` once the polish
// has ended (before the target and the service stand-in are stopped); the clipboard
// afterwards is `clipboard_after`.
inline void polish_text_view(InsertionOnX& t, std::shared_ptr<platform::Accessibility> accessibility,
                      std::function<void()> before_polish = {}, std::optional<std::string> clipboard_after = "earlier",
                      std::function<void()> after_polish = {}) {
  test::ApiHarness service;
  service.sign_in();
  service.maker.push_reply("POST", "/v1/polish",
                           test::CannedReply{200, R"({"polished_english":"QUICK BROWN","request_id":"req_1"})"});
  auto inserter = t.inserter;
  if (accessibility)
    inserter = Inserter::create({t.focus, accessibility, platform::system_key_synth(), t.clipboard}, t.session.hooks());
  auto hooks = polish_hooks_through(t, service);
  auto polish = selection_polish::SelectionPolish::create(inserter, hooks, InsertionOnX::polish_timings());

  auto target = t.front_target("textview");
  ASSERT_TRUE(t.clipboard->set_text("earlier"));
  if (before_polish) before_polish();
  ASSERT_TRUE(test::beside_main_loop([&] { polish->polish_selection(t.app); }));
  EXPECT_TRUE(pump_until([&] { return target->text() == "alpha QUICK BROWN omega"; }))
      << target->text().value_or("<none>") << t.journal_text();
  EXPECT_TRUE(pump_until([&] { return t.session.called("close"); }));
  EXPECT_TRUE(std::ranges::any_of(t.session.journal(), [](const std::string& c) {
    return c.starts_with("history ") && c.ends_with(": quick brown -> QUICK BROWN");
  }));
  std::vector<std::string> sent;
  for (const auto& r : service.maker.requests_to("POST", "/v1/polish")) sent.push_back(r.json().value("transcript_native", ""));
  EXPECT_THAT(sent, ::testing::ElementsAre("quick brown"));
  EXPECT_TRUE(pump_until([&] { return t.clipboard_text() == clipboard_after; }, 5s)) << t.clipboard_text().value_or("<none>");
  if (after_polish) after_polish();
}

// Whether a terminal takes the paste keys (a paste that cannot land leaves the
// polished text on the clipboard with the notice that says so).
enum class TerminalPaste { Lands, CannotLand };

// Selection polish in a terminal while its program traps SIGINT: the selection is
// read with no Control+C (xterm: from PRIMARY; VTE: through the accessibility layer
// or Control+Shift+C), and the polished text is pasted into the program, or stays
// on the clipboard when the terminal's paste cannot land.
// `terminal` is the command line before the program, `class_name` its window class.
inline void polish_in_terminal(InsertionOnX& t, std::vector<std::string> terminal, const std::string& class_name,
                               TerminalPaste paste = TerminalPaste::Lands) {
  test::TempDir dir;
  const auto typed = dir.path() / "typed";
  const auto signals = dir.path() / "signals";
  for (auto& word : test::sigint_trapping_program(typed, signals)) terminal.push_back(std::move(word));
  Process process(terminal, {"XDG_CONFIG_HOME=" + dir.path().string()}, false);
  std::optional<platform::WindowId> window;
  ASSERT_TRUE(pump_until([&] {
    window = t.focus->foreground_window();
    return window && t.focus->window_class(*window) == class_name;
  }, 30s));
  // A double click on the first word selects it, as a user would.
  ASSERT_TRUE(pump_until([&] {
    std::this_thread::sleep_for(100ms);  // let the terminal draw its first line
    if (!test::double_click_first_word(*window)) return false;
    auto primary = t.read_selection(platform::Selection::Primary);
    return primary && primary->text == "quick";
  }, 20s));

  test::ApiHarness service;
  service.sign_in();
  service.maker.push_reply("POST", "/v1/polish",
                           test::CannedReply{200, R"({"polished_english":"QUICK","request_id":"req_1"})"});
  auto hooks = polish_hooks_through(t, service);
  auto polish = selection_polish::SelectionPolish::create(t.inserter, hooks, InsertionOnX::polish_timings());
  ASSERT_TRUE(test::beside_main_loop([&] { polish->polish_selection(t.app); }));
  auto read_file = [](const std::filesystem::path& p) { return voxkite::fs::read_file(p).value_or(""); };
  if (paste == TerminalPaste::Lands) {
    EXPECT_TRUE(pump_until([&] { return read_file(typed) == "QUICK"; })) << read_file(typed) << t.journal_text();
  } else {
    EXPECT_TRUE(pump_until([&] { return t.session.called("toast 3200: " + std::string(kCopiedClickField)); }, 30s));
    EXPECT_EQ(t.clipboard_text(), "QUICK");
    EXPECT_EQ(read_file(typed), "");
  }
  std::vector<std::string> sent;
  for (const auto& r : service.maker.requests_to("POST", "/v1/polish")) sent.push_back(r.json().value("transcript_native", ""));
  EXPECT_THAT(sent, ::testing::ElementsAre("quick"));
  EXPECT_FALSE(std::filesystem::exists(signals)) << "the program got SIGINT";
}

}  // namespace voxkite::insertion
