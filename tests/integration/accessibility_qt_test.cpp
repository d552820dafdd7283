// The focused element of a Qt application on the accessibility bus. In a file of its
// own, with a session bus (and so an accessibility bus) of its own: on a bus where a
// GTK program's accessibility had come and gone on another display, nothing of the
// Qt application was found.
// display: private
// bus: private
#include "platform/accessibility.hpp"
#include "tests/support/foreign_targets.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_target.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>

namespace voxkite::platform {
namespace {

// Qt gives the focused state to every widget whose focus proxy has the focus, so the
// container of the focused field says it is focused too (Konsole's terminal sits in
// such containers): the element is the field inside, found editable.
TEST(AccessibilityBus, AQtFieldInsideContainersThatAlsoSayFocusedIsTheElement) {
  if (!test::have_pyqt5()) GTEST_SKIP() << "no PyQt5";
  test::TempDir dir;
  const auto script = dir.path() / "qt_proxy_target.py";
  std::ofstream(script) << R"(
import sys
from PyQt5.QtCore import Qt
from PyQt5.QtWidgets import QApplication, QLineEdit, QVBoxLayout, QWidget
app = QApplication(sys.argv)
window = QWidget()
window.setWindowTitle("qt proxy target")
outer = QWidget(window)
inner = QWidget(outer)
field = QLineEdit(inner)
for box, child in ((window, outer), (outer, inner), (inner, field)):
    QVBoxLayout(box).addWidget(child)
for box in (outer, inner):
    box.setFocusPolicy(Qt.StrongFocus)
    box.setFocusProxy(field)
said = []
def focus_changed(old, new):
    if new is field and not said:
        said.append(True)
        sys.stdout.write("READY\n")
        sys.stdout.flush()
app.focusChanged.connect(focus_changed)
window.show()
window.activateWindow()
field.setFocus()
sys.exit(app.exec_())
)";
  test::Process target({"/usr/bin/python3", script.string()}, test::qt_target_environment(), true);
  ASSERT_TRUE(test::pump_until([&] { return target.ready(); }, std::chrono::seconds(30))) << "the field never got the focus";
  auto a11y = system_accessibility();
  std::optional<FocusedElement> element;
  test::pump_until([&] {
    element = a11y->focused_element(target.pid());
    return element && element->kind == ElementKind::Edit;
  }, std::chrono::seconds(20));
  ASSERT_TRUE(element) << "nothing focused on the accessibility bus";
  EXPECT_EQ(element->kind, ElementKind::Edit);
  EXPECT_EQ(element->read_only, false);
}

}  // namespace
}  // namespace voxkite::platform
