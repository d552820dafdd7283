// The accessibility layer without a reachable accessibility bus answers "could not
// be determined" instead of ending the process; asked from other threads while GTK's
// accessibility bridge works on the main thread of the same process, it never runs
// the bridge's or GTK's code on those threads; and the class table that picks each
// terminal's paste keys.
// display: private
#include "platform/accessibility.hpp"
#include "platform/focus.hpp"
#include "tests/support/text_target.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace voxkite::platform {
namespace {

const bool target_mode = voxkite::test::run_target_if_asked();

TEST(AccessibilityBus, MissingBusIsUndeterminedAndTheProcessLives) {
  struct Case {
    const char* name;
    const char* session_bus;  // DBUS_SESSION_BUS_ADDRESS
    const char* a11y_bus;     // AT_SPI_BUS_ADDRESS, null: unset
  };
  const Case cases[] = {
      {"no session bus", "unix:path=/nonexistent/bus", nullptr},
      {"the named accessibility bus is gone", "unix:path=/nonexistent/bus", "unix:path=/nonexistent/a11y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("DBUS_SESSION_BUS_ADDRESS", c.session_bus, 1);
      if (c.a11y_bus) setenv("AT_SPI_BUS_ADDRESS", c.a11y_bus, 1); else unsetenv("AT_SPI_BUS_ADDRESS");
      unsetenv("DISPLAY");
      auto a11y = system_accessibility();
      const bool none = !a11y->focused_element(std::nullopt) && !a11y->focused_selection(std::nullopt);
      _exit(none ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A program as on a desktop: GTK with its accessibility bridge, whose windows come
// and go (as the dictation capsule's do) while threads ask the accessibility layer
// for the focused element of an entry in another process, by its process and
// without one, and of the program itself (never asked: none), and another program
// asks about the program's own windows. The bridge
// must answer the bus on the main thread only: GTK's code run on another thread
// shows as GTK's criticals on half-destroyed widgets, made fatal here, or as a
// crash. Every answer about the entry's process names the entry.
TEST(AccessibilityBus, QuestionsBesideGtksBridgeNeverRunGtkOffTheMainThread) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(840);  // a hang ends as a failure, never as a stuck run (inside the test's time limit)
    unsetenv("NO_AT_BRIDGE");
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    if (!gtk_init_check(nullptr, nullptr)) _exit(3);
    auto target = voxkite::test::start_target("entry");
    if (!voxkite::test::pump_until([&] { return target->ready(); }, std::chrono::seconds(60))) _exit(4);
    const std::int64_t target_pid = target->pid();
    auto a11y = system_accessibility();
    // The entry is visible to the accessibility layer before the churn starts.
    if (!voxkite::test::pump_until([&] { return a11y->focused_element(target_pid).has_value(); }, std::chrono::seconds(30)))
      _exit(5);

    // Popups take no focus from the entry: they come and go with fields whose text
    // changes and is selected, each change an event the bridge sends.
    static GtkWidget* popup = nullptr;
    const guint churn = g_timeout_add(5, [](gpointer) -> gboolean {
      if (popup) {
        gtk_widget_destroy(popup);
        popup = nullptr;
        return G_SOURCE_CONTINUE;
      }
      popup = gtk_window_new(GTK_WINDOW_POPUP);
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
      for (int i = 0; i < 4; ++i) gtk_container_add(GTK_CONTAINER(box), gtk_label_new("capsule"));
      GtkWidget* field = gtk_entry_new();
      gtk_container_add(GTK_CONTAINER(box), field);
      gtk_container_add(GTK_CONTAINER(popup), box);
      gtk_widget_show_all(popup);
      gtk_entry_set_text(GTK_ENTRY(field), "listening");
      gtk_editable_select_region(GTK_EDITABLE(field), 0, 4);
      return G_SOURCE_CONTINUE;
    }, nullptr);

    constexpr int kQuestions = 300;
    const std::int64_t self = getpid();
    std::atomic<int> finished{0}, asked{0}, answers{0}, wrong{0};
    std::vector<std::thread> askers;
    for (const std::optional<std::int64_t> process : {std::optional<std::int64_t>(target_pid), std::optional<std::int64_t>(), std::optional<std::int64_t>(self)})
      askers.emplace_back([&, process] {
        for (int i = 0; i < kQuestions; ++i) {
          auto element = a11y->focused_element(process);
          // Without a process the answer may name another test's window on the bus.
          if (element && process == target_pid) {
            ++answers;
            if (element->kind != ElementKind::Edit || element->read_only != std::optional<bool>(false)) ++wrong;
          }
          // This process is never asked: its main thread, which answers, may be the
          // one waiting for the question.
          if (element && process == self) ++wrong;
          (void)a11y->focused_selection(process);
          ++asked;
        }
        ++finished;
      });
    // Every question makes many round trips through the bus and two other processes:
    // a loaded machine makes them slow (a whole run of the suite beside other load:
    // over 200 s), not stop. So the wait ends when the questions do, and fails only on
    // a stall: no question finished for a minute.
    int seen = -1;
    auto moved = std::chrono::steady_clock::now();
    bool stalled = false;
    const bool done = voxkite::test::pump_until([&] {
      if (finished == 3) return true;
      const auto now = std::chrono::steady_clock::now();
      if (asked != seen) {
        seen = asked;
        moved = now;
      } else if (now - moved > std::chrono::minutes(1)) {
        stalled = true;
      }
      return stalled;
    }, std::chrono::seconds(800));
    g_source_remove(churn);
    if (!done || stalled) _exit(6);
    for (auto& t : askers) t.join();
    target.reset();
    _exit(answers > 0 && wrong == 0 ? 0 : 7);
  }
  // Meanwhile this process asks about the program's own windows, as other programs
  // on a desktop do: the bridge searches them for the one that has the focus.
  auto a11y = system_accessibility();
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0) {
    (void)a11y->focused_element(child);
    (void)a11y->focused_selection(child);
  }
  ASSERT_EQ(ended, child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (SIGTRAP: a GTK critical)";
  const int code = WEXITSTATUS(status);
  EXPECT_NE(code, 3) << "GTK could not start";
  EXPECT_NE(code, 4) << "the entry never got the focus";
  EXPECT_NE(code, 5) << "the entry is not visible to the accessibility layer";
  EXPECT_NE(code, 6) << "the questions stalled";
  EXPECT_NE(code, 7) << "the answers did not name the entry";
  EXPECT_EQ(code, 0);
}

TEST(WindowClasses, TerminalsPasteByTheirOwnKeysAndTheDesktopIsNoTextField) {
  struct Case {
    const char* class_name;
    ClassMeaning meaning;
    PasteKeys keys;
  };
  const Case cases[] = {
      {"XTerm", ClassMeaning::TextField, PasteKeys::ShiftInsertPrimary},
      {"URxvt", ClassMeaning::TextField, PasteKeys::ShiftInsertPrimary},
      {"Gnome-terminal", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"konsole", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"Alacritty", ClassMeaning::TextField, PasteKeys::ControlShiftV},
      {"Xfce4-panel", ClassMeaning::NotText, PasteKeys::ControlV},
      {"Xfdesktop", ClassMeaning::NotText, PasteKeys::ControlV},
      {"Plank", ClassMeaning::NotText, PasteKeys::ControlV},
      {"Gedit", ClassMeaning::Unknown, PasteKeys::ControlV},
      {"", ClassMeaning::Unknown, PasteKeys::ControlV},
  };
  auto focus = system_focus();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.class_name);
    auto traits = focus->class_traits(c.class_name);
    EXPECT_EQ(traits.meaning, c.meaning);
    EXPECT_EQ(traits.paste, c.keys);
  }
}

}  // namespace
}  // namespace voxkite::platform
