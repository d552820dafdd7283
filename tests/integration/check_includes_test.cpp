// scripts/check-includes on small trees of its own: each way of breaking the layers
// is found with its file and line, a cycle of headers or of platform modules is named,
// and a tree that keeps to the layers passes, as the repository does.
#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace voxkite;

namespace {

// What one run of the script left behind. A default Outcome stands for a run that never started,
// and since both fields are compared with exact values it cannot pass for a clean tree.
struct Outcome {
  // The exit code, or -1 when there is none to report. Exit codes lie in 0 to 255, so -1 matches
  // neither the 0 nor the 1 the tests expect.
  int status = -1;
  // Output in the order printed, newlines stripped, with errors mixed in; a blank line stays as an
  // empty string.
  std::vector<std::string> lines;
};

// Runs the script through the shell on the tree at root and gathers all it prints. The flags stand
// unquoted so that the empty default adds no argument; the two paths are in single quotes, which
// lets them hold spaces but not a single quote.
Outcome check(const std::filesystem::path& root, const std::string& flags = "") {
  const char* data = std::getenv("VOXKITE_TEST_DATA");
  // Two steps up from the data folder is taken as the top of the repository:
  // tests/data/../../scripts/check-includes. Without the variable the path is relative, so the
  // test must then be started from the top.
  std::filesystem::path script = std::filesystem::path(data ? data : "tests/data") / ".." / ".." / "scripts" / "check-includes";
  // Folding stderr into stdout puts a shell or script error among the lines, where the exact
  // comparisons fail and show it.
  std::string cmd = "'" + script.string() + "' " + flags + " '" + root.string() + "' 2>&1";
  Outcome run;
  FILE* out = popen(cmd.c_str(), "r");
  if (!out) return run;
  std::string line;
  // The character is held in an int so that EOF stays distinct from each byte value. Reading goes
  // on to the end before pclose, so the script can write all its output without losing its reader.
  for (int c; (c = std::fgetc(out)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    // A line is kept when its newline arrives, so text after the last newline is not recorded.
    run.lines.push_back(line);
    line.clear();
  }
  // pclose waits for the command and gives a wait status, not the exit code: an exit with 1
  // typically arrives as 256 and has to be unpacked. A command ended by a signal has no exit code
  // and becomes -1.
  int status = pclose(out);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A tree that keeps to the layers; each case adds or replaces files.
const std::map<std::string, std::string> kLayered = {
    {"base/json.hpp", "#pragma once\n#include <vector>\n"},
    {"base/json.cpp", "#include \"base/json.hpp\"\n"},
    {"platform/audio.hpp", "#pragma once\n#include \"base/json.hpp\"\n"},
    {"platform/system/audio_portaudio.cpp", "#include \"platform/audio.hpp\"\n#include <portaudio.h>\n"},
    {"shell/shell.hpp", "#pragma once\n#include \"base/json.hpp\"\n"},
    {"shell/gtk/window.hpp", "#pragma once\n#include \"shell/shell.hpp\"\n#include <gtk/gtk.h>\n"},
    {"shell/gtk/window.cpp", "#include \"window.hpp\"\n#include <webkit2/webkit2.h>\n"},
    {"src/settings/config.hpp", "#pragma once\n#include \"shell/shell.hpp\"\n#include \"platform/audio.hpp\"\n"},
    {"src/settings/config.cpp", "#include \"src/settings/config.hpp\"\n#include <curl/curl.h>\n#include \"build_config.hpp\"\n"},
    {"app/main.cpp", "#include \"src/settings/config.hpp\"\n#include \"shell/gtk/window.hpp\"\n"},
    {"tests/unit/config_test.cpp", "#include \"src/settings/config.hpp\"\n#include \"shell/gtk/window.hpp\"\n"},
};

}  // namespace

// Runs the checker once for each row of a table, on a tree made of kLayered with the row's files
// laid over it, and compares the whole output with the row's findings.
TEST(CheckIncludes, FindsEveryBreakOfTheLayers) {
  struct Case {
    // Shown when a check fails, as all rows share the same lines of test code.
    const char* name;
    // Path to full text. A path already in kLayered has its text replaced, not extended, so a row
    // must repeat the includes it wants to keep.
    std::map<std::string, std::string> files;
    // Exact lines in the order the script prints them, which goes by path and then line:
    // platform/audio.hpp, shell/gtk/window.cpp, src/settings/config.hpp in the row about roads.
    // The closing count is added by the loop and must not be listed here.
    std::vector<std::string> findings;  // empty: the tree passes
  };
  const std::vector<Case> cases{
      {"layered tree", {}, {}},
      {"shell reaches into the core",
       {{"shell/gtk/window.cpp", "#include \"window.hpp\"\n#include \"src/settings/config.hpp\"\n"}},
       {"shell/gtk/window.cpp:2: shell/ may not include src/settings/config.hpp (the core and the composition root sit above it)"}},
      {"platform reaches into the composition root, even a file that is not there",
       {{"platform/system/audio_portaudio.cpp", "#include \"platform/audio.hpp\"\n  #  include \"app/wiring.hpp\"\n"}},
       {"platform/system/audio_portaudio.cpp:2: platform/ may not include app/wiring.hpp (the core and the composition "
        "root sit above it)"}},
      {"base leans on a layer above it",
       {{"base/json.cpp", "#include \"base/json.hpp\"\n#include \"shell/shell.hpp\"\n#include \"platform/audio.hpp\"\n"}},
       {"base/json.cpp:2: base/ may not include shell/shell.hpp (base/ depends on nothing of ours)",
        "base/json.cpp:3: base/ may not include platform/audio.hpp (base/ depends on nothing of ours)"}},
      {"the core includes desktop libraries",
       {{"src/settings/config.cpp",
         "#include \"src/settings/config.hpp\"\n#include <gtk/gtk.h>\n#include <X11/Xlib.h>\n#include <portaudio.h>\n"
         "#include <atspi/atspi.h>\n#include <webkit2/webkit2.h>\n#include <gdk/gdkx.h>\n#include <curl/curl.h>\n"}},
       {"src/settings/config.cpp:2: src/ may not include <gtk/gtk.h> (desktop libraries live behind shell/ and platform/)",
        "src/settings/config.cpp:3: src/ may not include <X11/Xlib.h> (desktop libraries live behind shell/ and platform/)",
        "src/settings/config.cpp:4: src/ may not include <portaudio.h> (desktop libraries live behind shell/ and platform/)",
        "src/settings/config.cpp:5: src/ may not include <atspi/atspi.h> (desktop libraries live behind shell/ and platform/)",
        "src/settings/config.cpp:6: src/ may not include <webkit2/webkit2.h> (desktop libraries live behind shell/ and platform/)",
        "src/settings/config.cpp:7: src/ may not include <gdk/gdkx.h> (desktop libraries live behind shell/ and platform/)"}},
      {"two headers of the core need each other",
       {{"src/settings/profiles.hpp", "#pragma once\n#include \"src/settings/user_data.hpp\"\n"},
        {"src/settings/user_data.hpp", "#pragma once\n#include \"src/settings/profiles.hpp\"\n"},
        {"src/settings/profiles.cpp", "#include \"src/settings/profiles.hpp\"\n#include \"src/settings/user_data.hpp\"\n"}},
       {"include cycle between src/settings/profiles.hpp, src/settings/user_data.hpp"}},
      {"a file of the core outside a subsystem folder",
       {{"src/loose.cpp", "#include \"src/settings/config.hpp\"\n"}},
       {"src/loose.cpp: the core's files belong in a subsystem folder (src/<subsystem>/)"}},
      {"two subsystems need each other through their sources",
       {{"src/account/auth.hpp", "#pragma once\n#include \"src/settings/config.hpp\"\n"},
        {"src/settings/config.cpp", "#include \"src/settings/config.hpp\"\n#include \"src/account/auth.hpp\"\n"}},
       {"subsystem cycle between account, settings"}},
      {"a longer cycle through a header named beside its includer",
       {{"shell/gtk/window.hpp", "#pragma once\n#include \"bridge.hpp\"\n"},
        {"shell/gtk/bridge.hpp", "#pragma once\n#include \"shell/gtk/tray.hpp\"\n"},
        {"shell/gtk/tray.hpp", "#pragma once\n#include \"shell/gtk/window.hpp\"\n"}},
       {"include cycle between shell/gtk/bridge.hpp, shell/gtk/tray.hpp, shell/gtk/window.hpp"}},
      {"a platform file outside the road folders",
       {{"platform/linux/focus_x11.cpp", "#include \"platform/audio.hpp\"\n"}},
       {"platform/linux/focus_x11.cpp: the platform layer's files stand at its top or in a road folder (accessibility, "
        "fake, gnome, kwin, portal, sway, system, wayland, x11, xkb)"}},
      {"an interface and the core reach into a road, the shell into another",
       {{"platform/audio.hpp", "#pragma once\n#include \"platform/system/pulse.hpp\"\n"},
        {"platform/system/pulse.hpp", "#pragma once\n"},
        {"src/settings/config.hpp", "#pragma once\n#include \"platform/x11/x11_keys.hpp\"\n"},
        {"shell/gtk/window.cpp", "#include \"window.hpp\"\n#include \"platform/sway/sway_ipc.hpp\"\n"}},
       {"platform/audio.hpp:2: the facility interface may not include platform/system/pulse.hpp (a road implements an "
        "interface, not the other way)",
        "shell/gtk/window.cpp:2: shell/ may not include platform/sway/sway_ipc.hpp (it sees the facilities through "
        "platform/'s interfaces)",
        "src/settings/config.hpp:2: src/ may not include platform/x11/x11_keys.hpp (it sees the facilities through "
        "platform/'s interfaces)"}},
      {"the roads of Wayland desktops and the key names reach for X11, directly or through the X11 road",
       {{"platform/sway/sway_config.cpp",
         "#include \"platform/sway/sway_config.hpp\"\n#include <X11/Xlib.h>\n#include <xkbcommon/xkbcommon.h>\n"},
        {"platform/sway/sway_config.hpp", "#pragma once\n"},
        {"platform/portal/portal_keys.cpp", "#include \"platform/x11/x11_keys.hpp\"\n"},
        {"platform/x11/x11_keys.hpp", "#pragma once\n#include <X11/Xlib.h>\n#include \"platform/xkb/key_names.hpp\"\n"},
        {"platform/xkb/key_names.hpp", "#pragma once\n#include <xkbcommon/xkbcommon.h>\n"},
        {"platform/xkb/key_names.cpp", "#include \"platform/xkb/key_names.hpp\"\n#include <X11/keysym.h>\n"},
        {"platform/wayland/keyboard.cpp", "#include <xcb/xcb.h>\n#include <gdk/gdkx.h>\n#include <gdk/gdkwayland.h>\n"},
        {"platform/gnome/gnome_shortcut.cpp", "#include \"platform/xkb/key_names.hpp\"\n#include <X11/XF86keysym.h>\n"},
        // The session layer's probe of an X display is no road of a Wayland desktop.
        {"platform/system/session_env.cpp", "#include \"platform/x11/x11_display.hpp\"\n"}},
       {"platform/gnome/gnome_shortcut.cpp:2: platform/gnome/ may not include <X11/XF86keysym.h> (X11 stays in "
        "platform/x11/; key names are in platform/xkb/)",
        "platform/portal/portal_keys.cpp:1: platform/portal/ may not include platform/x11/x11_keys.hpp (X11 stays in "
        "platform/x11/; key names are in platform/xkb/)",
        "platform/sway/sway_config.cpp:2: platform/sway/ may not include <X11/Xlib.h> (X11 stays in platform/x11/; key "
        "names are in platform/xkb/)",
        "platform/wayland/keyboard.cpp:1: platform/wayland/ may not include <xcb/xcb.h> (X11 stays in platform/x11/; "
        "key names are in platform/xkb/)",
        "platform/wayland/keyboard.cpp:2: platform/wayland/ may not include <gdk/gdkx.h> (X11 stays in platform/x11/; "
        "key names are in platform/xkb/)",
        "platform/xkb/key_names.cpp:2: platform/xkb/ may not include <X11/keysym.h> (X11 stays in platform/x11/; key "
        "names are in platform/xkb/)"}},
      {"a header that includes itself", {{"base/json.hpp", "#pragma once\n#include \"base/json.hpp\"\n"}},
       {"include cycle between base/json.hpp"}},
      {"a road's header includes the session layer whose source makes the road",
       {{"platform/session_facilities.hpp", "#pragma once\n#include \"platform/audio.hpp\"\n"},
        {"platform/session_facilities.cpp",
         "#include \"platform/session_facilities.hpp\"\n#include \"platform/portal/portal_keys.hpp\"\n"},
        {"platform/portal/portal_keys.hpp", "#pragma once\n#include \"platform/session_facilities.hpp\"\n"},
        {"platform/portal/portal_keys.cpp", "#include \"platform/portal/portal_keys.hpp\"\n"}},
       {"module cycle in platform/ between platform/portal/portal_keys, platform/session_facilities (a module is a "
        ".hpp with its .cpp; what they share belongs in a header of its own)"}},
      {"two roads' modules need each other through their sources",
       {{"platform/sway/keys.hpp", "#pragma once\n"},
        {"platform/sway/keys.cpp", "#include \"platform/sway/keys.hpp\"\n#include \"platform/wayland/keymap.hpp\"\n"},
        {"platform/wayland/keymap.hpp", "#pragma once\n"},
        {"platform/wayland/keymap.cpp", "#include \"keymap.hpp\"\n#include \"platform/sway/keys.hpp\"\n"}},
       {"module cycle in platform/ between platform/sway/keys, platform/wayland/keymap (a module is a .hpp with its "
        ".cpp; what they share belongs in a header of its own)"}},
      {"a cycle of platform headers is said once, as headers",
       {{"platform/sway/keys.hpp", "#pragma once\n#include \"platform/wayland/keymap.hpp\"\n"},
        {"platform/wayland/keymap.hpp", "#pragma once\n#include \"platform/sway/keys.hpp\"\n"}},
       {"include cycle between platform/sway/keys.hpp, platform/wayland/keymap.hpp"}},
      {"the road and the session layer share a header of their own",
       {{"platform/road.hpp", "#pragma once\n#include \"platform/audio.hpp\"\n"},
        {"platform/road.cpp", "#include \"platform/road.hpp\"\n"},
        {"platform/session_facilities.hpp", "#pragma once\n#include \"platform/road.hpp\"\n"},
        {"platform/session_facilities.cpp",
         "#include \"platform/session_facilities.hpp\"\n#include \"platform/portal/portal_keys.hpp\"\n"},
        {"platform/portal/portal_keys.hpp", "#pragma once\n#include \"platform/road.hpp\"\n"},
        {"platform/portal/portal_keys.cpp", "#include \"platform/portal/portal_keys.hpp\"\n"}},
       {}},
  };
  // An EXPECT that fails lets the next row run, while a failed ASSERT ends the whole test and
  // leaves the later rows untried.
  for (const auto& c : cases) {
    // Made inside the loop so that each row has a directory of its own; a file added by one row,
    // such as src/loose.cpp, would otherwise raise its finding in the rows after it.
    test::TempDir dir;
    // A copy, because kLayered is const and shared by the rows, and the overlay below writes
    // through operator[].
    auto files = kLayered;
    for (const auto& [path, text] : c.files) files[path] = text;
    // No folders are made beforehand, so this counts on the write to create the likes of
    // platform/sway/. A file that did not land would change the findings, hence the ASSERT.
    for (const auto& [path, text] : files) ASSERT_TRUE(fs::write_file_atomic(dir / path, text)) << path;
    Outcome run = check(dir.path());
    auto expected = c.findings;
    // A run with findings ends in a count, so the row with two breaks in base/json.cpp expects
    // three lines, the last being "check-includes: 2 finding(s)". A tree that passes prints
    // nothing, not even a count of zero.
    if (!expected.empty()) expected.push_back("check-includes: " + std::to_string(c.findings.size()) + " finding(s)");
    // Exactly 1, not merely nonzero: a shell that cannot find the script exits with 127, and that
    // must not count as a break found.
    EXPECT_EQ(run.status, c.findings.empty() ? 0 : 1) << c.name;
    // Comparing whole lists catches an extra finding or a changed order as well as a missing one.
    EXPECT_EQ(run.lines, expected) << c.name;
  }
}

// The repository itself keeps to the layers; its platform layer with one road's
// header including the session layer again (as the portal's once did) does not.
TEST(CheckIncludes, TheRepositoryPassesAndARoadHeaderOnTheSessionLayerFails) {
  // The same lookup as in check(), needed here because the repository is now the tree to examine
  // and the source of the copy.
  const char* data = std::getenv("VOXKITE_TEST_DATA");
  const std::filesystem::path repository = std::filesystem::path(data ? data : "tests/data") / ".." / "..";
  Outcome tree = check(repository);
  EXPECT_EQ(tree.status, 0);
  // Silence is required along with status 0, so a warning that left the exit code alone would fail
  // here too.
  EXPECT_EQ(tree.lines, std::vector<std::string>{});

  test::TempDir dir;
  // The fault is planted in a copy, leaving the working tree untouched. Only platform/ is taken,
  // so the other layers are absent from this tree, and the single finding expected below means
  // their absence must raise none. A copy that fails throws and fails the test.
  std::filesystem::copy(repository / "platform", dir / "platform", std::filesystem::copy_options::recursive);
  const std::filesystem::path road = dir / "platform" / "portal" / "portal_keys.hpp";
  auto text = fs::read_file(road);
  ASSERT_TRUE(text) << text.error();
  // The newline is part of the text, so the match ends with the line and the swap keeps the line
  // count of the header.
  const std::string shared = "#include \"platform/road.hpp\"\n";
  const auto at = text->find(shared);
  // Passing npos on to replace would throw out_of_range; stopping here says instead that the
  // header changed and the test needs a new place to plant its include.
  ASSERT_NE(at, std::string::npos) << "the portal's keys no longer include the roads' header";
  text->replace(at, shared.size(), "#include \"platform/session_facilities.hpp\"\n");
  ASSERT_TRUE(fs::write_file_atomic(road, *text));
  Outcome planted = check(dir.path());
  EXPECT_EQ(planted.status, 1);
  // One finding and its count, nothing more. The cycle runs through a source file, so it is named
  // by modules and not as an include cycle of headers. The outer parentheses keep the commas of
  // the braced list from splitting the macro's arguments.
  EXPECT_EQ(planted.lines, (std::vector<std::string>{
                               "module cycle in platform/ between platform/portal/portal_keys, "
                               "platform/session_facilities (a module is a .hpp with its .cpp; what they share "
                               "belongs in a header of its own)",
                               "check-includes: 1 finding(s)"}));
}

// With --graph the script prints one line per src/ subsystem and then one per platform folder,
// each with the folders it includes from. The added files give both graphs edges to show.
TEST(CheckIncludes, PrintsTheSubsystemAndPlatformGraphs) {
  test::TempDir dir;
  auto files = kLayered;
  // The include of platform/audio.hpp stays within the top of platform/ and gives no edge; the one
  // of platform/sway/keys.hpp gives "platform -> platform/sway".
  files["platform/session.cpp"] = "#include \"platform/audio.hpp\"\n#include \"platform/sway/keys.hpp\"\n";
  files["platform/sway/keys.hpp"] = "#pragma once\n#include \"platform/xkb/names.hpp\"\n";
  files["platform/xkb/names.hpp"] = "#pragma once\n";
  // The account line is gathered from two files: settings from this header, net from auth.cpp
  // below. The include of base/json.hpp must not show up in it.
  files["src/account/auth.hpp"] = "#pragma once\n#include \"src/settings/config.hpp\"\n#include \"base/json.hpp\"\n";
  files["src/account/auth.cpp"] = "#include \"src/account/auth.hpp\"\n#include \"src/net/http.hpp\"\n";
  files["src/net/http.hpp"] = "#pragma once\n";
  for (const auto& [path, text] : files) ASSERT_TRUE(fs::write_file_atomic(dir / path, text)) << path;
  Outcome run = check(dir.path(), "--graph");
  EXPECT_EQ(run.status, 0);
  // Names are sorted on both sides of the arrow. A folder that needs no other is still listed,
  // with nothing after the arrow, not even a space. The settings line is bare although config.hpp
  // includes shell/ and platform/ headers, as the first graph counts subsystems alone. The
  // platform/system line comes from audio_portaudio.cpp in kLayered, which includes
  // platform/audio.hpp.
  EXPECT_EQ(run.lines, (std::vector<std::string>{"account -> net settings", "net ->", "settings ->",
                                                 "platform -> platform/sway", "platform/sway -> platform/xkb",
                                                 "platform/system -> platform", "platform/xkb ->"}));
}
