// Insertion into more kinds of window people dictate into, under a window manager: a
// GTK web view, a Qt text field, a target that fetches the clipboard late while a
// real clipboard manager watches it, and a terminal whose paste cannot land.
// display: private
#include "tests/integration/insertion_on_x.hpp"
#include "base/text.hpp"
#include "tests/support/foreign_targets.hpp"
#include "tests/support/late_paste_target.hpp"
#include "tests/support/parcellite.hpp"

#include <webkit2/webkit2.h>

#include <cstring>
#include <set>

namespace voxkite::insertion {
namespace {

// ---------------------------------------------------------------------------
// A target of this test program started again (VOXKITE_APP_TARGET=webview); it
// speaks the protocol of the GTK targets ("WINDOW", "READY", "TEXT <hex>", "CLEAR"
// on standard input).

// webview: a WebKitGTK web view whose text area has the focus; the page puts the text
// area's content into its title. READY once the page is loaded and the window has the
// focus.
struct WebViewState {
  bool loaded = false;
  bool focused = false;
  bool said = false;
  void maybe_ready() {
    if (loaded && focused && !said) {
      said = true;
      test::report("READY");
    }
  }
} g_web;

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const gchar* title = webkit_web_view_get_title(view);
  if (!title) return;
  if (std::strcmp(title, "empty") == 0) {
    g_web.loaded = true;
    g_web.maybe_ready();
  }
  if (std::strncmp(title, "T:", 2) == 0) test::report("TEXT " + test::hex(title + 2));
}

gboolean on_web_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  g_web.focused = true;
  g_web.maybe_ready();
  return FALSE;
}

[[noreturn]] void run_app_target(const std::string& kind) {
  g_set_prgname("voxkite-target");
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), ("target " + kind).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  GtkWidget* field = webkit_web_view_new();
  g_signal_connect(field, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_web_focus_in), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(field),
                            "<html><head><title>loading</title></head><body>"
                            "<textarea autofocus oninput=\"document.title='T:'+this.value\"></textarea>"
                            "<script>document.querySelector('textarea').focus(); document.title='empty';</script>"
                            "</body></html>",
                            nullptr);
  gtk_container_add(GTK_CONTAINER(window), field);
  GIOChannel* commands = g_io_channel_unix_new(0);
  g_io_add_watch(commands, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), test::on_command, field);
  g_signal_connect(window, "destroy", G_CALLBACK(test::on_destroy), nullptr);
  gtk_widget_show_all(window);
  test::report("WINDOW " + std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
  gtk_widget_grab_focus(field);
  gtk_main();
  _exit(0);
}

const bool app_target_mode = [] {
  if (const char* kind = std::getenv("VOXKITE_APP_TARGET")) run_app_target(kind);
  return false;
}();

std::unique_ptr<Process> start_app_target(const std::string& kind) {
  return std::make_unique<Process>(std::vector<std::string>{"/proc/self/exe"},
                                   std::vector<std::string>{"VOXKITE_APP_TARGET=" + kind}, true);
}


using test::Parcellite;

// A clipboard manager fetches every new offer too: its fetch is not the target's, so
// the user's text goes back only once the target has fetched the dictation, however
// late. The manager's history never holds the empty marker.
TEST_F(InsertionOnX, WithAClipboardManagerALateFetchingTargetGetsEveryDictation) {
  if (!Parcellite::installed()) GTEST_SKIP() << "no parcellite";
  Parcellite manager;
  ASSERT_TRUE(manager.started());
  ASSERT_TRUE(manager.record("the user's first text", [&] { ASSERT_TRUE(clipboard->set_text("the user's first text")); }))
      << "the manager records nothing";

  auto target = front(test::start_late_paste_target(), "slowpaste");
  constexpr int kDictations = 20;
  for (int i = 0; i < kDictations; ++i) {
    SCOPED_TRACE("dictation " + std::to_string(i));
    const std::string mine = "the user's text " + std::to_string(i), dictated = "dictation " + std::to_string(i);
    target->command("CLEAR");
    ASSERT_TRUE(pump_until([&] { return target->text().value_or("") == ""; }));
    ASSERT_TRUE(manager.record(mine, [&] { ASSERT_TRUE(clipboard->set_text(mine)); }));
    inserter->capture_dictation_target(app);
    apply(dictated);
    EXPECT_TRUE(pump_until([&] { return target->text() == dictated; })) << target->text().value_or("<none>");
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == mine; }, 10s)) << clipboard_text().value_or("<none>");
    EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "the restore still runs";
  }
  const auto history = manager.history();
  std::set<std::string> known{"the user's first text"};
  int dictations_kept = 0;
  for (int i = 0; i < kDictations; ++i) {
    known.insert("the user's text " + std::to_string(i));
    dictations_kept += manager.holds("dictation " + std::to_string(i));
    known.insert("dictation " + std::to_string(i));
  }
  for (const auto& text : history) EXPECT_TRUE(known.contains(text)) << "the manager kept \"" << text << "\"";
  // parcellite takes no notice of the password-manager hint: what it kept of the
  // dictations is a figure, not a fault of ours.
  RecordProperty("dictations_in_manager_history", dictations_kept);
  std::printf("parcellite kept %d of %d dictations in its history of %zu entries\n", dictations_kept, kDictations,
              history.size());
}

// A WebKitGTK web view (a GTK browser view) with a focused text area. Its page is
// not found through the accessibility layer under the window's process (the web
// process serves it), so the paste goes out undecided.
TEST_F(InsertionOnX, PastesIntoATextAreaOfAGtkWebView) {
  auto target = front(start_app_target("webview"), "webview", false);
  ASSERT_TRUE(clipboard->set_text("the user's earlier text"));
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply("dictated into a web view");
  EXPECT_TRUE(pump_until([&] { return target->text() == "dictated into a web view"; }))
      << target->text().value_or("<none>");
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "the user's earlier text"; }, 5s));
  EXPECT_TRUE(pump_until([&] { return std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\"") == 1; }));
}

// A Qt line edit with Qt's accessibility bridge on: the text lands exactly, and the
// clipboard holds the user's text again afterwards. (The field is found editable
// through the accessibility layer when the test runs alone; after the other targets
// of this file had come and gone it was not found within a minute, and the paste
// went out undecided.)
TEST_F(InsertionOnX, PastesIntoAQtTextField) {
  if (!test::have_pyqt5()) GTEST_SKIP() << "no PyQt5";
  test::TempDir dir;
  const auto script = dir.path() / "qt_target.py";
  std::ofstream(script) << test::kQtLineEditScript;
  auto target = front(std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", script.string()},
                                                test::qt_target_environment(), true),
                      "qt", false);
  ASSERT_TRUE(clipboard->set_text("the user's earlier text"));
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply("dictated into Qt: ünïcode & more");
  EXPECT_TRUE(pump_until([&] { return target->text() == "dictated into Qt: ünïcode & more"; }))
      << target->text().value_or("<none>");
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "the user's earlier text"; }, 5s));
  EXPECT_TRUE(pump_until([&] { return std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\"") == 1; }));
}

// An xterm whose paste key does nothing (its translations take Shift+Insert away):
// the polished selection cannot land, so it stays on the clipboard with the notice.
TEST_F(InsertionOnX, PolishInATerminalThatCannotPasteLeavesTheTextOnTheClipboard) {
  Timings timings;
  timings.restore_limit = 3s;
  use_timings(timings);
  polish_in_terminal(*this,
                     {"xterm", "-geometry", "60x8", "-xrm", "XTerm*VT100.translations: #override Shift<Key>Insert: bell()",
                      "-e"},
                     "XTerm", TerminalPaste::CannotLand);
}

// The two programs that fetch the clipboard through a connection of their own (its
// hidden window names no process): the text lands once, no notice says otherwise,
// and the user's clipboard comes back.
TEST_F(InsertionOnX, AlacrittyReceivesTheTextAndTheClipboardComesBack) {
  if (!std::filesystem::exists("/usr/bin/alacritty")) GTEST_SKIP() << "no alacritty";
  dictate_into_terminal({"alacritty", "-e"}, "Alacritty", "dictated into Alacritty: ünïcode");
}

TEST_F(InsertionOnX, LibreOfficeWriterReceivesTheTextAndTheClipboardComesBack) {
  if (!std::filesystem::exists("/usr/bin/lowriter")) GTEST_SKIP() << "no LibreOffice Writer";
  test::TempDir dir;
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
  ASSERT_TRUE(pump_until([&] {
    auto front = focus->foreground_window();
    return front && focus->window_class(*front) == "libreoffice-writer";
  }, 90s)) << "Writer never came to the front";
  // Writer takes keys a little after its window shows.
  pump_until([] { return false; }, 2s);
  ASSERT_TRUE(clipboard->set_text("the user's earlier text"));
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply("Dictated into Writer: café");
  EXPECT_TRUE(pump_until([&] { return std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\"") == 1; }))
      << testing::PrintToString(log.out());
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "the restore job has ended";
  EXPECT_EQ(clipboard_text(), "the user's earlier text");
  EXPECT_FALSE(session.called("toast")) << journal_text();
  // What the document holds, copied out of Writer by its own keys.
  auto synth = platform::system_key_synth();
  auto session_keys = synth->open_session();
  ASSERT_TRUE(session_keys);
  ASSERT_TRUE((*session_keys)->press(platform::Key::Control));
  ASSERT_TRUE((*session_keys)->click_character(U'a'));
  ASSERT_TRUE((*session_keys)->release(platform::Key::Control));
  session_keys->reset();
  ASSERT_TRUE(send_copy_shortcut(*synth));
  EXPECT_TRUE(pump_until([&] {
    auto text = clipboard_text();
    return text && text::trim(*text) == "Dictated into Writer: café";
  }, 10s)) << clipboard_text().value_or("<none>");
}

// GNU Emacs takes Control+V as "scroll down": the text goes in by Shift+Insert, which
// yanks the clipboard, and that yank is the only command the dictation runs there.
TEST_F(InsertionOnX, GnuEmacsYanksTheTextAndNothingElseHappens) {
  if (!std::filesystem::exists("/usr/bin/emacs")) GTEST_SKIP() << "no emacs";
  test::TempDir dir;
  const auto file = dir.path() / "notes.txt", buffer = dir.path() / "buffer", commands = dir.path() / "commands";
  std::ofstream(file) << "first line\n";
  // The buffer is written to `buffer` after each change and every command's name to
  // `commands` (quietly: a VISIT of 0 writes no message); the command loop's start
  // runs the hook with no command.
  const std::string elisp = fmt::format(
      R"((progn (goto-char (point-max)) )"
      R"((add-hook 'after-change-functions (lambda (&rest _) (write-region nil nil "{0}" nil 0)) nil t) )"
      R"((add-hook 'post-command-hook (lambda () (when this-command (write-region (format "%s\n" this-command) nil "{1}" t 0)))) )"
      R"((write-region nil nil "{0}" nil 0)))",
      buffer.string(), commands.string());
  Process emacs({"emacs", "-Q", file.string(), "--eval", elisp}, {"XDG_CONFIG_HOME=" + dir.path().string()}, false);
  ASSERT_TRUE(pump_until([&] {
    auto front = focus->foreground_window();
    return front && focus->window_class(*front) == "Emacs" && std::filesystem::exists(buffer);
  }, 60s)) << "Emacs never came to the front";
  ASSERT_TRUE(clipboard->set_text("the user's earlier text"));
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply("Dictated into Emacs: ünïcode");
  auto contents = [&] { return voxkite::fs::read_file(buffer).value_or(""); };
  EXPECT_TRUE(pump_until([&] { return contents() == "first line\nDictated into Emacs: ünïcode"; })) << contents();
  EXPECT_THAT(log.out(), Contains("[zerin] FR-D-15a focus: class=Emacs focused_control=true via=class → paste"));
  EXPECT_TRUE(pump_until([&] { return std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\"") == 1; }));
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "the restore job has ended";
  EXPECT_EQ(clipboard_text(), "the user's earlier text");
  EXPECT_FALSE(session.called("toast")) << journal_text();
  EXPECT_EQ(voxkite::fs::read_file(commands).value_or(""), "yank\n");
  EXPECT_EQ(contents(), "first line\nDictated into Emacs: ünïcode");
}

}  // namespace
}  // namespace voxkite::insertion
