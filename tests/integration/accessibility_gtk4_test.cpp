// The focused element of a GTK 4 application on the accessibility bus, with a session
// bus (and so an accessibility bus) of its own.
// display: private
// bus: private
#include "platform/accessibility.hpp"
#include "tests/support/focused_field.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_target.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace voxkite::platform {
namespace {

// A text view inside boxes, as GTK 4 applications (gnome-text-editor) hold theirs.
// GTK 4.8 says "showing" of the window alone and "visible" of the widgets inside.
constexpr char kGtk4Target[] = R"(
import sys, gi
gi.require_version("Gtk", "4.0")
from gi.repository import Gtk, GLib
window = Gtk.Window(title="gtk4 target")
outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
inner = Gtk.Box()
scroller = Gtk.ScrolledWindow()
view = Gtk.TextView()
scroller.set_child(view)
scroller.set_hexpand(True)
scroller.set_vexpand(True)
inner.append(scroller)
outer.append(inner)
window.set_child(outer)
window.set_default_size(300, 200)
window.present()
def check():
    if window.is_active() and view.has_focus():
        sys.stdout.write("READY\n")
        sys.stdout.flush()
        return False
    view.grab_focus()
    return True
GLib.timeout_add(100, check)
GLib.MainLoop().run()
)";

TEST(AccessibilityBus, AGtk4TextViewInsideBoxesIsTheElement) {
  if (std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"4.0\")' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no GTK 4 for Python";
  test::TempDir dir;
  const auto script = dir.path() / "gtk4_target.py";
  std::ofstream(script) << kGtk4Target;
  test::Process target({"/usr/bin/python3", script.string()}, {"GDK_BACKEND=x11", "GSK_RENDERER=cairo"}, true);
  ASSERT_TRUE(test::pump_until([&] { return target.ready(); }, std::chrono::seconds(30))) << "the view never got the focus";
  auto element = test::await_focused_field(*system_accessibility(), target.pid());
  ASSERT_TRUE(element) << "nothing focused on the accessibility bus";
  EXPECT_EQ(element->kind, ElementKind::Edit);
  EXPECT_EQ(element->read_only, false);
}

}  // namespace
}  // namespace voxkite::platform
