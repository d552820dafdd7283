// Other applications' windows to insert into, as the insertion and app tests start
// them: Debian's Chromium showing a focused text area, a PyQt5 line edit, and the
// shell programs a terminal runs that record what they read (one of them trapping
// SIGINT), plus the name of an X window (where the page shows what it received).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace voxkite::test {

// Chromium's command line for a page whose text area takes the focus; the page puts
// "ready" into its title once the text area has the focus and "T:<its content>" after
// each change, and the window's name follows the title. `profile` is a fresh folder.
inline std::vector<std::string> chromium_text_area(const std::filesystem::path& profile) {
  const std::string page =
      "data:text/html,<title>empty</title><textarea autofocus onfocus=\"document.title='ready'\" "
      "oninput=\"document.title='T:'+this.value\"></textarea>";
  return {"chromium",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--password-store=basic",
          "--user-data-dir=" + profile.string(),
          "--app=" + page};
}

// A Qt window with one QLineEdit, by PyQt5, speaking the protocol of the GTK targets
// ("WINDOW <xid>", "READY" once focused, "TEXT <hex>" after each change).
inline constexpr char kQtLineEditScript[] = R"(
import sys
from PyQt5.QtWidgets import QApplication, QLineEdit
app = QApplication(sys.argv)
app.setApplicationName("voxkite-qt-target")
field = QLineEdit()
field.setWindowTitle("qt target")
field.resize(400, 60)
def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
field.textChanged.connect(lambda text: say("TEXT " + text.encode("utf-8").hex()))
said = []
def focus_changed(old, new):
    if new is field and not said:
        said.append(True)
        say("READY")
app.focusChanged.connect(focus_changed)
field.show()
field.activateWindow()
say("WINDOW %d" % int(field.winId()))
sys.exit(app.exec_())
)";
// The environment the Qt target needs: Qt's accessibility bridge on, on X.
inline std::vector<std::string> qt_target_environment() {
  return {"QT_ACCESSIBILITY=1", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"};
}
inline bool have_pyqt5() {
  return std::system("/usr/bin/python3 -c 'import PyQt5.QtWidgets' >/dev/null 2>&1") == 0;
}

// A shell command line for a terminal to run: it writes what it reads, unechoed and
// byte by byte, to `typed` (created at once, so that its existence shows the program
// runs).
inline std::vector<std::string> recording_program(const std::filesystem::path& typed) {
  return {"sh", "-c", "stty -icanon -echo; exec cat > '" + typed.string() + "'"};
}

// A shell command line that traps SIGINT (noting each in `signals`), shows
// "quick brown" on its first `lines` lines and then appends what it reads to `typed`.
inline std::vector<std::string> sigint_trapping_program(const std::filesystem::path& typed,
                                                        const std::filesystem::path& signals, int lines = 1) {
  return {"sh", "-c",
          "trap 'echo INT >> \"" + signals.string() + "\"' INT; for i in $(seq " + std::to_string(lines) +
              "); do printf 'quick brown\\n'; done; "
          "stty -icanon -echo; while :; do cat >> '" + typed.string() + "'; done"};
}

// The name of X window `window` (xdotool), empty when it has none.
inline std::string window_name(unsigned long window) {
  std::string out;
  if (FILE* p = popen(("xdotool getwindowname " + std::to_string(window) + " 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A double click at (10, 8) inside X window `window` (xdotool): on a terminal's first
// line it selects the first word, as a user would. False when xdotool failed.
inline bool double_click_first_word(unsigned long window) {
  const std::string click = "xdotool mousemove --window " + std::to_string(window) +
                            " 10 8 click --repeat 2 --delay 80 1 >/dev/null 2>&1";
  return std::system(click.c_str()) == 0;
}

}  // namespace voxkite::test
