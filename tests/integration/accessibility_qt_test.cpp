// The focused element of a Qt application on the accessibility bus. In a file of its
// own, with a session bus (and so an accessibility bus) of its own, and one Qt
// application for all its cases: a Qt application started after another program's
// accessibility had come and gone on the same bus was not found there.
// display: private
// bus: private
#include "platform/accessibility.hpp"
#include "tests/support/focused_field.hpp"
#include "tests/support/foreign_targets.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_target.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace voxkite::platform {
namespace {

// Qt gives the focused state to every widget whose focus proxy has the focus, so the
// containers of the focused field say they are focused too (Konsole's terminal sits
// inside such containers), and to a text editor's viewport inside the editor
// (FeatherPad's): the element is the field, found editable.
// Both fields in one application (an application started after another had come and
// gone on the same accessibility bus was not found there): "FOCUS <class>" on its
// standard input moves the focus, "TEXT <hex of the class>" says it moved.
constexpr char kQtProxyTarget[] = R"(
import sys
from PyQt5.QtCore import QSocketNotifier, Qt
from PyQt5.QtWidgets import QApplication, QLineEdit, QPlainTextEdit, QVBoxLayout, QWidget
app = QApplication(sys.argv)
window = QWidget()
window.setWindowTitle("qt proxy target")
column = QVBoxLayout(window)
fields = {}
for kind in (QLineEdit, QPlainTextEdit):
    outer = QWidget(window)
    inner = QWidget(outer)
    field = kind(inner)
    QVBoxLayout(outer).addWidget(inner)
    QVBoxLayout(inner).addWidget(field)
    column.addWidget(outer)
    for box in (outer, inner):
        box.setFocusPolicy(Qt.StrongFocus)
        box.setFocusProxy(field)
    fields[kind.__name__] = field
def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
def focus_changed(old, new):
    for name, field in fields.items():
        if new is field:
            say("READY")
            say("TEXT " + name.encode().hex())
app.focusChanged.connect(focus_changed)
def command():
    words = sys.stdin.readline().split()
    if len(words) == 2 and words[0] == "FOCUS":
        fields[words[1]].setFocus()
notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
notifier.activated.connect(command)
window.show()
window.activateWindow()
sys.exit(app.exec_())
)";

TEST(AccessibilityBus, AQtFieldInsideContainersThatAlsoSayFocusedIsTheElement) {
  if (!test::have_pyqt5()) GTEST_SKIP() << "no PyQt5";
  test::TempDir dir;
  const auto script = dir.path() / "qt_proxy_target.py";
  std::ofstream(script) << kQtProxyTarget;
  auto a11y = system_accessibility();
  test::Process target({"/usr/bin/python3", script.string()}, test::qt_target_environment(), true);
  for (const char* field : {"QLineEdit", "QPlainTextEdit"}) {
    SCOPED_TRACE(field);
    ASSERT_TRUE(test::pump_until([&] {
      target.command(std::string("FOCUS ") + field);
      return test::pump_until([&] { return target.text() == field; }, std::chrono::seconds(2));
    }, std::chrono::seconds(30))) << "the field never got the focus";
    auto element = test::await_focused_field(*a11y, target.pid());
    ASSERT_TRUE(element) << "nothing focused on the accessibility bus";
    EXPECT_EQ(element->kind, ElementKind::Edit);
    EXPECT_EQ(element->read_only, false);
  }
}

}  // namespace
}  // namespace voxkite::platform
