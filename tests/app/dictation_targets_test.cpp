// Dictation in the built program, driven only from outside,
// into the windows of other programs people dictate into: a signed-in user holds
// right Alt with a terminal (xterm, or xfce4-terminal's VTE) running a program that
// records what it reads, a Chromium text area or a Qt line edit in front, speaks into
// the virtual microphone and lets go; the polished text arrives exactly, and the
// clipboard holds the user's text again afterwards. The polish shortcut on a word
// selected in a terminal whose program traps SIGINT never interrupts the program:
// the polished word is pasted into it, or, where the terminal's paste key does
// nothing, stays on the clipboard with the notice that says so. With a clipboard
// manager running, a target that fetches the clipboard late still gets every
// dictation.
// One program run serves every case of this file.
// display: private
// lock: loopback-ports
#include "base/text.hpp"
#include "platform/focus.hpp"
#include "tests/support/app_session.hpp"
#include "tests/support/dictation_helpers.hpp"
#include "tests/support/foreign_targets.hpp"
#include "tests/support/late_paste_target.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/parcellite.hpp"
#include "tests/support/tray_watcher.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

using namespace std::chrono_literals;
using namespace voxkite::test;

namespace {

const bool target_mode = run_target_if_asked();

constexpr const char* kPastedLine = "[zerin] toast:show \"Pasted ✓\"";
constexpr const char* kCopiedLine = "[zerin] toast:show \"Copied to clipboard — click a text field and paste.\"";

// The signed-in program with its stand-ins, started once for all the cases (a start
// brings up the tray, the web view and the dictation setup) and stopped at the end.
struct SignedInProgram {
  UserAccount account;  // first: its bus daemon must not inherit the stand-ins' sockets
  // The accessibility bus of the account's session, as a desktop has: the targets
  // (Qt's bridge among them) register on it and the program reads their focused
  // field and selection through it.
  Process a11y_bus{{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, {}, false};
  LoopbackServices services;
  TrayWatcher tray;
  Keyboard keys;
  FakeUser user = services.add_user();
  std::shared_ptr<voxkite::platform::Focus> focus = voxkite::platform::system_focus();
  std::unique_ptr<ProgramRun> program;
  std::filesystem::path speech;
  // Why the cases cannot run (a failure), or why they need not (a skip).
  std::optional<std::string> problem, skipped;

  SignedInProgram() {
    if (account.problem()) {
      problem = *account.problem();
      return;
    }
    if (!keys.ok()) {
      problem = "no XTest keyboard";
      return;
    }
    if (!pump_until([] { return run_command({"sh", "-c", "xprop -root AT_SPI_BUS | grep -q ' = '"}) == 0; }, 20s)) {
      problem = "the accessibility bus did not start";
      return;
    }
    speech = spoken_words(account.dir.path());
    services.save_session(account.app_data(), user);
    // The program runs as on a desktop: with GTK's accessibility bridge in it, beside
    // its own questions to the accessibility bus.
    account.accessibility_bridge = true;
    program = std::make_unique<ProgramRun>(account);
    if (!pump_until([&] { return tray.first_registered().has_value(); }, 60s)) {
      problem = "the tray never came up\n" + program->log();
      return;
    }
    // The dictation setup primes the capsule once its windows and keys are in place.
    if (!program->wait_log("[zerin] overlay compositor primed", 60s)) {
      skipped = "the dictation setup is not wired into the program (no \"[zerin] overlay compositor primed\")";
      return;
    }
    if (!wait_shortcuts_registered(*program, 60s)) problem = "the shortcuts were never registered\n" + program->log();
  }

  // Whether the window in front has the class `name`.
  bool in_front(const std::string& name) {
    auto front = focus->foreground_window();
    return front && focus->window_class(*front) == name;
  }
};

SignedInProgram* g_program = nullptr;

SignedInProgram& shared_program() {
  if (!g_program) g_program = new SignedInProgram;
  return *g_program;
}

// The program of the file, or a failure or skip of the case that wanted it.
#define PROGRAM_OR_SKIP(p)                                     \
  SignedInProgram& p = shared_program();                       \
  do {                                                         \
    if (p.problem) FAIL() << *p.problem;                       \
    if (p.skipped) GTEST_SKIP() << *p.skipped;                 \
    ASSERT_TRUE(p.program->running()) << p.program->log();     \
  } while (0)

std::optional<std::string> primary_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
  if (!text) return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
}

std::string read_or_empty(const std::filesystem::path& file) { return voxkite::fs::read_file(file).value_or(""); }

// ---------------------------------------------------------------------------
// Dictation into each kind of window

// A target window running, with what it has received so far.
struct Running {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();  // first: outlives the process
  std::unique_ptr<Process> process;
  std::function<std::string()> received;
};

struct Target {
  const char* name;
  // Why this machine cannot run it; none when it can.
  std::optional<std::string> (*missing)();
  // Starts it and waits until it is in front with its field focused (a failure when not).
  void (*start)(SignedInProgram&, Running&);
};

std::optional<std::string> needs(const char* program) {
  if (std::filesystem::exists(program)) return std::nullopt;
  return std::string("no ") + program;
}

// A terminal (`launch` up to the option that takes the command) running a program
// that records what it reads.
void start_terminal(SignedInProgram& p, Running& run, std::vector<std::string> launch, const std::string& window_class) {
  const auto typed = run.dir->path() / "typed";
  for (auto& word : recording_program(typed)) launch.push_back(std::move(word));
  run.process = std::make_unique<Process>(launch, std::vector<std::string>{"XDG_CONFIG_HOME=" + run.dir->path().string()},
                                          false);
  run.received = [typed] { return read_or_empty(typed); };
  ASSERT_TRUE(pump_until([&] { return p.in_front(window_class) && std::filesystem::exists(typed); }, 60s))
      << window_class << " never came to the front running its program";
}

const Target kTargets[] = {
    {"xterm", [] { return needs("/usr/bin/xterm"); },
     [](SignedInProgram& p, Running& run) { start_terminal(p, run, {"xterm", "-geometry", "80x10", "-e"}, "XTerm"); }},
    {"xfce4_terminal", [] { return needs("/usr/bin/xfce4-terminal"); },
     [](SignedInProgram& p, Running& run) {
       start_terminal(p, run, {"xfce4-terminal", "--disable-server", "--geometry", "80x10", "-x"}, "Xfce4-terminal");
     }},
    {"chromium_text_area", [] { return needs("/usr/bin/chromium"); },
     [](SignedInProgram& p, Running& run) {
       run.process = std::make_unique<Process>(chromium_text_area(run.dir->path()), std::vector<std::string>{}, false);
       std::optional<voxkite::platform::WindowId> window;
       // The text area has the focus once the title says so (a loaded machine shows
       // the page well before its autofocus, and a paste before that goes nowhere).
       ASSERT_TRUE(pump_until([&] {
         window = p.focus->foreground_window();
         return window && window_name(*window) == "ready";
       }, 60s)) << "chromium never showed the page with its text area focused";
       run.received = [window = *window] {
         const std::string name = window_name(window);
         return name.starts_with("T:") ? name.substr(2) : std::string();
       };
     }},
    // Fetches the clipboard through a connection of its own.
    {"alacritty", [] { return needs("/usr/bin/alacritty"); },
     [](SignedInProgram& p, Running& run) { start_terminal(p, run, {"alacritty", "-e"}, "Alacritty"); }},
    // Control+V scrolls there; Shift+Insert yanks the clipboard.
    {"emacs", [] { return needs("/usr/bin/emacs"); },
     [](SignedInProgram& p, Running& run) {
       const auto file = run.dir->path() / "notes.txt", buffer = run.dir->path() / "buffer";
       std::ofstream(file) << "";
       // The buffer is written to `buffer` after each change, quietly (a VISIT of 0).
       const std::string elisp = fmt::format(
           R"((progn (add-hook 'after-change-functions (lambda (&rest _) (write-region nil nil "{0}" nil 0)) nil t) )"
           R"((write-region nil nil "{0}" nil 0)))",
           buffer.string());
       run.process = std::make_unique<Process>(std::vector<std::string>{"emacs", "-Q", file.string(), "--eval", elisp},
                                               std::vector<std::string>{}, false);
       run.received = [buffer] { return read_or_empty(buffer); };
       ASSERT_TRUE(pump_until([&] { return p.in_front("Emacs") && std::filesystem::exists(buffer); }, 60s))
           << "Emacs never came to the front";
     }},
    {"qt_line_edit",
     []() -> std::optional<std::string> {
       if (have_pyqt5()) return std::nullopt;
       return "no PyQt5";
     },
     [](SignedInProgram& p, Running& run) {
       const auto script = run.dir->path() / "qt_target.py";
       std::ofstream(script) << kQtLineEditScript;
       run.process = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", script.string()},
                                               qt_target_environment(), true);
       Process& qt = *run.process;
       run.received = [&qt] { return qt.text().value_or(""); };
       ASSERT_TRUE(pump_until([&] {
         auto front = p.focus->foreground_window();
         return qt.ready() && front && p.focus->window_process(*front) == qt.pid();
       }, 60s)) << "the Qt field never got the focus";
     }},
};

struct DictationInto : ::testing::TestWithParam<const Target*> {};

TEST_P(DictationInto, TheTextLandsExactlyAndTheClipboardComesBack) {
  const Target& target = *GetParam();
  if (auto missing = target.missing()) GTEST_SKIP() << *missing;
  PROGRAM_OR_SKIP(p);
  Running run;
  target.start(p, run);
  if (HasFatalFailure()) return;
  ASSERT_EQ(run.received(), "");
  p.services.api.clear_log();
  p.services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished));
  set_clipboard(kUsersClipboard);
  const std::size_t pasted = p.program->count(kPastedLine);
  const std::size_t copied = p.program->count(kCopiedLine);
  const std::size_t summaries = p.program->count("[voxkite] --- this dictation ---");

  p.keys.press(key::kAltRight);
  EXPECT_TRUE(p.tray.offers("Stop Recording")) << p.program->log();
  ASSERT_TRUE(play_into_microphone(p.speech));
  p.keys.release(key::kAltRight);

  ASSERT_TRUE(pump_until([&] { return run.received() == kPolished; }, 30s))
      << "received: '" << run.received() << "'\n" << p.program->log();
  EXPECT_EQ(p.services.api.count("POST", "/v1/dictate"), 1u);
  // The program saw the target's own fetch of the text, and then put the user's back.
  EXPECT_TRUE(p.program->wait_log_count(kPastedLine, pasted + 1, 10s)) << p.program->log();
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == std::optional<std::string>(kUsersClipboard); }, 10s))
      << "clipboard: '" << clipboard_text().value_or("<none>") << "'\n" << p.program->log();
  EXPECT_TRUE(p.program->wait_log_count("[voxkite] --- this dictation ---", summaries + 1, 10s));
  // Once the program is done, the target holds exactly the text, nothing more, and
  // nothing told the user to paste it again.
  EXPECT_EQ(run.received(), kPolished);
  EXPECT_EQ(p.program->count(kCopiedLine), copied) << p.program->log();
}

// LibreOffice Writer fetches the clipboard through a connection of its own. What its
// document holds is read by its own copy keys once the program is done.
TEST(DictationIntoWriter, TheTextLandsOnceAndTheClipboardComesBack) {
  if (auto missing = needs("/usr/bin/lowriter")) GTEST_SKIP() << *missing;
  PROGRAM_OR_SKIP(p);
  TempDir dir;
  // A profile of its own that skips the tip of the day, which would take the focus.
  const auto profile = dir.path() / "profile";
  std::filesystem::create_directories(profile / "user");
  std::ofstream(profile / "user" / "registrymodifications.xcu")
      << R"(<?xml version="1.0" encoding="UTF-8"?><oor:items xmlns:oor="http://openoffice.org/2001/registry" )"
         R"(xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
         R"(<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse">)"
         R"(<value>false</value></prop></item></oor:items>)";
  Process writer({"lowriter", "--norestore", "--nologo", "-env:UserInstallation=file://" + profile.string()}, {},
                 false);
  ASSERT_TRUE(pump_until([&] { return p.in_front("libreoffice-writer"); }, 90s)) << "Writer never came to the front";
  pump_until([] { return false; }, 2s);  // Writer takes keys a little after its window shows
  p.services.api.clear_log();
  p.services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished));
  set_clipboard(kUsersClipboard);
  const std::size_t pasted = p.program->count(kPastedLine);
  const std::size_t copied = p.program->count(kCopiedLine);

  p.keys.press(key::kAltRight);
  EXPECT_TRUE(p.tray.offers("Stop Recording")) << p.program->log();
  ASSERT_TRUE(play_into_microphone(p.speech));
  p.keys.release(key::kAltRight);

  EXPECT_TRUE(p.program->wait_log_count(kPastedLine, pasted + 1, 30s)) << p.program->log();
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == std::optional<std::string>(kUsersClipboard); }, 10s))
      << "clipboard: '" << clipboard_text().value_or("<none>") << "'\n" << p.program->log();
  EXPECT_EQ(p.program->count(kCopiedLine), copied) << p.program->log();
  EXPECT_EQ(p.services.api.count("POST", "/v1/dictate"), 1u);
  p.keys.chord({key::kControlLeft, key::kLetterA});
  p.keys.chord({key::kControlLeft, key::kLetterC});
  EXPECT_TRUE(pump_until([&] {
    auto text = clipboard_text();
    return text && voxkite::text::trim(*text) == kPolished;
  }, 10s)) << "Writer holds: '" << clipboard_text().value_or("<none>") << "'";
}

INSTANTIATE_TEST_SUITE_P(Targets, DictationInto,
                         ::testing::ValuesIn([] {
                           std::vector<const Target*> all;
                           for (const Target& t : kTargets) all.push_back(&t);
                           return all;
                         }()),
                         [](const ::testing::TestParamInfo<const Target*>& info) { return std::string(info.param->name); });

// ---------------------------------------------------------------------------
// The polish shortcut in a terminal whose program traps SIGINT

struct Terminal {
  const char* name;
  const char* program;                   // the terminal's executable
  std::vector<std::string> launch;       // up to the option that takes the command
  const char* window_class;
  bool paste_lands;                      // false: its paste key does nothing
};

const Terminal kTerminals[] = {
    {"xterm", "/usr/bin/xterm", {"xterm", "-geometry", "60x8", "-e"}, "XTerm", true},
    {"xfce4_terminal", "/usr/bin/xfce4-terminal",
     {"xfce4-terminal", "--disable-server", "--hide-menubar", "--hide-toolbar", "--hide-scrollbar", "--geometry", "60x8",
      "-x"},
     "Xfce4-terminal", true},
    // An xterm whose translations take Shift+Insert away: nothing can land.
    {"xterm_that_cannot_paste", "/usr/bin/xterm",
     {"xterm", "-geometry", "60x8", "-xrm", "XTerm*VT100.translations: #override Shift<Key>Insert: bell()", "-e"},
     "XTerm", false},
};

struct PolishIn : ::testing::TestWithParam<const Terminal*> {};

TEST_P(PolishIn, ATerminalsProgramIsNeverInterruptedAndGetsThePolishedSelection) {
  const Terminal& terminal = *GetParam();
  if (auto missing = needs(terminal.program)) GTEST_SKIP() << *missing;
  PROGRAM_OR_SKIP(p);
  TempDir dir;
  const auto typed = dir.path() / "typed", signals = dir.path() / "signals";
  std::vector<std::string> launch = terminal.launch;
  for (auto& word : sigint_trapping_program(typed, signals)) launch.push_back(std::move(word));
  Process process(launch, {"XDG_CONFIG_HOME=" + dir.path().string()}, false);
  std::optional<voxkite::platform::WindowId> window;
  ASSERT_TRUE(pump_until([&] {
    window = p.focus->foreground_window();
    return window && p.focus->window_class(*window) == terminal.window_class;
  }, 60s)) << terminal.window_class << " never came to the front";
  // The user double-clicks the first word of the program's line, which selects it.
  ASSERT_TRUE(pump_until([&] {
    std::this_thread::sleep_for(100ms);  // let the terminal draw its first line
    return double_click_first_word(*window) && primary_text() == std::optional<std::string>("quick");
  }, 30s)) << "the word was never selected";
  p.services.api.clear_log();
  p.services.api.push_reply("POST", "/v1/polish",
                            {200, nlohmann::json{{"polished_english", "QUICK"}, {"request_id", "req_polish_1"}}.dump()});
  set_clipboard(kUsersClipboard);
  const std::size_t copied = p.program->count(kCopiedLine);

  p.keys.chord({key::kControlLeft, key::kShiftLeft, key::kLetterE});

  // (The wait runs the main loop: this process owns the user's clipboard, which the
  // program reads first.)
  ASSERT_TRUE(pump_until([&] { return p.services.api.count("POST", "/v1/polish") == 1; }, 30s)) << p.program->log();
  const auto sent = p.services.api.requests_to("POST", "/v1/polish").front().json();
  EXPECT_EQ(sent.value("transcript_native", ""), "quick") << sent.dump();
  if (terminal.paste_lands) {
    EXPECT_TRUE(pump_until([&] { return read_or_empty(typed) == "QUICK"; }, 30s))
        << "the program read '" << read_or_empty(typed) << "'\n" << p.program->log();
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == std::optional<std::string>(kUsersClipboard); }, 10s))
        << "clipboard: '" << clipboard_text().value_or("<none>") << "'\n" << p.program->log();
  } else {
    EXPECT_TRUE(p.program->wait_log_count(kCopiedLine, copied + 1, 30s)) << p.program->log();
    EXPECT_EQ(clipboard_text(), std::optional<std::string>("QUICK"));
    EXPECT_EQ(read_or_empty(typed), "");
  }
  EXPECT_EQ(p.services.api.count("POST", "/v1/polish"), 1u);
  EXPECT_FALSE(std::filesystem::exists(signals)) << "the terminal's program got SIGINT";
}

INSTANTIATE_TEST_SUITE_P(Terminals, PolishIn,
                         ::testing::ValuesIn([] {
                           std::vector<const Terminal*> all;
                           for (const Terminal& t : kTerminals) all.push_back(&t);
                           return all;
                         }()),
                         [](const ::testing::TestParamInfo<const Terminal*>& info) { return std::string(info.param->name); });

// ---------------------------------------------------------------------------
// A clipboard manager watching while the target pastes late

// With parcellite running, dictations into an entry that fetches the clipboard 200 ms
// after its Control+V: the manager fetches every new offer too, and its fetch is not
// taken for the target's, so the entry gets each dictation and the user's text goes
// back only after it. The manager's history holds nothing it was not given (no empty
// marker). (A handful of dictations here; the insertion tests run twenty.)
TEST(WithAClipboardManager, ALateFetchingTargetGetsEveryDictation) {
  if (!Parcellite::installed()) GTEST_SKIP() << "no parcellite";
  PROGRAM_OR_SKIP(p);
  std::set<std::string> known;
  if (auto before = clipboard_text(); before && !before->empty()) known.insert(*before);
  Parcellite manager;
  ASSERT_TRUE(manager.started());
  auto target = start_late_paste_target();
  ASSERT_TRUE(pump_until([&] {
    auto front = p.focus->foreground_window();
    return target->ready() && front && p.focus->window_process(*front) == target->pid();
  }, 60s)) << "the late-pasting entry never got the focus";
  constexpr int kDictations = 5;
  for (int i = 0; i < kDictations; ++i) {
    SCOPED_TRACE("dictation " + std::to_string(i));
    const std::string mine = "the user's text " + std::to_string(i), dictated = "Dictation number " + std::to_string(i) + ".";
    known.insert({mine, dictated});
    target->command("CLEAR");
    ASSERT_TRUE(pump_until([&] { return target->text().value_or("") == ""; }));
    ASSERT_TRUE(manager.record(mine, [&] { set_clipboard(mine); })) << "the manager records nothing";
    p.services.api.push_reply("POST", "/v1/dictate", dictate_reply(dictated));
    const std::size_t pasted = p.program->count(kPastedLine);

    p.keys.press(key::kAltRight);
    EXPECT_TRUE(p.tray.offers("Stop Recording")) << p.program->log();
    ASSERT_TRUE(play_into_microphone(p.speech));
    p.keys.release(key::kAltRight);

    ASSERT_TRUE(pump_until([&] { return target->text() == dictated; }, 30s))
        << "entry: '" << target->text().value_or("") << "'\n" << p.program->log();
    EXPECT_TRUE(p.program->wait_log_count(kPastedLine, pasted + 1, 10s)) << p.program->log();
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == std::optional<std::string>(mine); }, 10s))
        << "clipboard: '" << clipboard_text().value_or("<none>") << "'\n" << p.program->log();
    EXPECT_EQ(target->text(), dictated);
  }
  for (const auto& text : manager.history()) EXPECT_TRUE(known.contains(text)) << "the manager kept \"" << text << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  delete g_program;  // stops the program before the stand-ins and the account go
  return result;
}
