// link: voxkite_test_pointer
// By hand (tests/by-hand/wayland-targets runs it inside headless sessions): the real
// insertion, by the roads `choose_facilities` takes in the session it runs in, into
// real applications, each checked from outside. A terminal runs a program that records
// what it reads; an editor opens an empty file and saves it afterwards; a browser
// shows a text area that sends its content to a loopback listener of this test. The
// user's earlier copy is made while the application is in front: with wl-copy (a
// text, an image/png) where the compositor offers data control, or by a GTK 4 window
// on Wayland that copies at a key pressed in it (text/html with text/plain anywhere;
// on GNOME, which has no data control, the text too). Read back by wl-paste, or on
// GNOME from XWayland's clipboard (xclip), to which mutter hands every copy. On GNOME
// the paste keys go through its desktop portal, whose dialog the harness answers
// "allow" before each case. One line per application says whether the text landed
// once, whether the earlier copy came back byte for byte, and which notice the user
// got, if any.
// VOXKITE_WAYLAND_TARGETS: comma list of applications (or "all"); unset, every case
// is skipped. VOXKITE_TARGETS_EARLIER: text (default), png or html.
// VOXKITE_TARGETS_POLISH=1: a selection polish instead of a dictation.
// VOXKITE_TARGETS_REPORT: a file the result lines are appended to.
// VOXKITE_TARGETS_SHOTS: a folder for a screenshot after each case (sway).
#include "base/fs.hpp"
#include "platform/accessibility.hpp"
#include "platform/session_facilities.hpp"
#include "platform/wayland_roads.hpp"
#include "src/dictation/insertion.hpp"
#include "src/dictation/selection_polish.hpp"
#include "platform/portal/portal_remote_desktop.hpp"
#include "tests/support/foreign_targets.hpp"
#include "tests/support/gnome_desktop.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_target.hpp"
#include "tests/wayland/virtual_pointer.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <sstream>

namespace voxkite::insertion {
namespace {

using namespace std::chrono_literals;
using test::pump_until;

const bool g_target = test::run_target_if_asked();

constexpr char kDictated[] = "Grüße aus Köln — naïve café.";
constexpr char kEarlier[] = "the user's earlier copy";
constexpr char kHtml[] = "<p>the user's <b>earlier</b> copy</p>";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The command's output. The main loop runs meanwhile: on GNOME the clipboard a command
// reads may be this process's own, served from the main loop (X11).
std::string output_of(const std::string& command) {
  std::string out;
  // Every command here is under `timeout`: the bound is not reached.
  (void)test::beside_main_loop([&] {
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char chunk[4096];
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
      ::pclose(p);
    }
  }, 30s);
  return out;
}

std::string read(const std::filesystem::path& p) { return voxkite::fs::read_file(p).value_or(""); }

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

enum class Kind { Terminal, Editor, Browser };

struct Target {
  std::string name;
  Kind kind;
};

const std::vector<Target>& all_targets() {
  static const std::vector<Target> targets = {
      {"chromium", Kind::Browser},   {"firefox", Kind::Browser},   {"featherpad", Kind::Editor},
      {"mousepad", Kind::Editor},    {"gnome-text-editor", Kind::Editor}, {"foot", Kind::Terminal},
      {"alacritty", Kind::Terminal}, {"kitty", Kind::Terminal},    {"konsole", Kind::Terminal},
      {"gnome-terminal", Kind::Terminal}, {"xterm", Kind::Terminal},
  };
  return targets;
}

bool wanted(const std::string& name) {
  const auto list = "," + env("VOXKITE_WAYLAND_TARGETS") + ",";
  return list.find(",all,") != std::string::npos || list.find("," + name + ",") != std::string::npos;
}

// A listener on a loopback port that writes the query of each request to `file`
// (the browsers' page sends its text area's content there after each change).
constexpr char kListener[] = R"(
import http.server, sys, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        q = urllib.parse.urlsplit(self.path).query
        with open(sys.argv[1] + ".tmp", "w", encoding="utf-8") as f:
            f.write(urllib.parse.unquote(q))
        import os
        os.rename(sys.argv[1] + ".tmp", sys.argv[1])
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(s.server_port))
import os
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
s.serve_forever()
)";

// A GTK 4 window on Wayland that takes the focus, owns the clipboard with the given
// types (each a type and then the file holding its bytes) at the first key pressed in it
// (a compositor takes a selection only with the serial of an input event), and hides,
// staying the owner. It says "active" (a file beside `done`) once it has the focus.
constexpr char kCopyingWindow[] = R"(
import sys, gi
gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gtk, Gdk, GLib
done = sys.argv[1]
offers = [(mime, open(path, "rb").read()) for mime, path in zip(sys.argv[2::2], sys.argv[3::2])]
app = Gtk.Application(application_id="org.voxkite.copyingwindow")
def activate(app):
    w = Gtk.ApplicationWindow(application=app, title="copying window")
    w.set_default_size(200, 80)
    owned = []
    def check():
        if w.is_active():
            open(done + ".active", "w").close()
            return False
        return True
    def pressed(*_):
        if owned:
            return False
        owned.append(True)
        provider = Gdk.ContentProvider.new_union(
            [Gdk.ContentProvider.new_for_bytes(mime, GLib.Bytes.new(data)) for mime, data in offers])
        w.get_clipboard().set_content(provider)
        def close():
            open(done, "w").close()
            w.set_visible(False)
            return False
        GLib.timeout_add(300, close)
        return False
    keys = Gtk.EventControllerKey()
    keys.connect("key-pressed", pressed)
    w.add_controller(keys)
    GLib.timeout_add(100, check)
    w.present()
app.connect("activate", activate)
app.hold()
app.run([])
)";

class WaylandTargets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The program's own windows and clipboard are on XWayland where it is there.
    if (env("VOXKITE_WAYLAND_TARGETS").empty()) return;  // skipped: no display needed
    gdk_set_allowed_backends("x11");
    gtk_init(nullptr, nullptr);
  }
  void SetUp() override {
    if (env("VOXKITE_WAYLAND_TARGETS").empty()) GTEST_SKIP() << "by hand: tests/by-hand/wayland-targets";
    ASSERT_FALSE(env("VOXKITE_COMPOSITOR").empty()) << "runs inside scripts/compositor";
    desktop = env("VOXKITE_COMPOSITOR");
  }
  // The roads as the program chooses them at its start, once a case runs.
  void prepare() {
    if (gnome()) {
      // A seat's keyboard for the whole run, as a real seat's; GNOME's own portal,
      // which the program's key road asks.
      ASSERT_TRUE(seat().ok()) << seat().error();
      static test::GnomePortal portal;
      ASSERT_TRUE(portal.up()) << "the portal did not come up";
    }
    platform::MainThread main{[this](std::function<void()> work) { return app.run_on_main_thread(std::move(work)).has_value(); },
                              [this] { return app.on_main_thread(); }};
    facilities = std::make_shared<platform::SessionFacilities>(platform::choose_facilities(
        {.session = platform::system_session(), .main_thread = main, .program = "VoxKite", .data_folder = dir.path()}));
    if (gnome()) {
      // GNOME 43's portal keeps no consent: it asks at each start, and the user allows.
      auto road = std::dynamic_pointer_cast<platform::RemoteDesktopKeys>(facilities->key_synth());
      ASSERT_TRUE(road) << facilities->road(platform::Facility::PasteKeys).name;
      ASSERT_TRUE(test::GnomePortal::answer("allow")) << "the dialog was not there to answer";
      platform::RemoteDesktopKeys::State state{};
      (void)test::beside_main_loop([&] { state = road->await_answer(30s); }, 35s);
      ASSERT_EQ(state, platform::RemoteDesktopKeys::State::Ready);
      // GNOME Shell starts in its overview, where a new window gets no focus.
      if (desktop == "gnome-shell") ASSERT_TRUE(seat().key(1, true) && seat().key(1, false));  // Escape
    }
    std::cout << "roads: focus=" << facilities->road(platform::Facility::Focus).name
              << " clipboard=" << facilities->road(platform::Facility::Clipboard).name
              << " keys=" << facilities->road(platform::Facility::PasteKeys).name << "\n";
    Timings timings;
    timings.probe_limit = 5s;
    // As the program makes it (app/dictation.cpp): fetchers are windows on X11 alone,
    // and Wayland compositors keep every application's selection in PRIMARY.
    inserter = Inserter::create({facilities->focus(), platform::system_accessibility(), facilities->key_synth(),
                                 facilities->clipboard(), false, facilities->session().wayland()},
                                session.hooks(), timings);
  }
  bool gnome() const { return desktop == "mutter" || desktop == "gnome-shell"; }
  static test::MutterSeat& seat() {
    static test::MutterSeat seat;
    return seat;
  }
  void TearDown() override {
    if (inserter) {
      EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "a job of the inserter still runs";
    }
  }

  // The launch line of `target`; what it received is read from `out`.
  std::vector<std::string> launch(const Target& target, const std::filesystem::path& out, std::vector<std::string>& extra) {
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home / ".config");
    extra = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
             "XDG_CACHE_HOME=" + (home / ".cache").string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
             "QT_QPA_PLATFORM=wayland", "GDK_BACKEND=wayland", "MOZ_ENABLE_WAYLAND=1", "NO_AT_BRIDGE=0",
             "QT_ACCESSIBILITY=1", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "LIBGL_ALWAYS_SOFTWARE=1"};
    std::vector<std::string> program;
    if (target.kind == Kind::Terminal) {
      const auto sig = dir.path() / "signals";
      // On GNOME and KWin the terminal is maximized and filled with the words, so
      // that a double click in the middle of the screen's left edge selects one.
      program = polish ? test::sigint_trapping_program(out, sig, desktop == "sway" ? 1 : 80)
                       : std::vector<std::string>{"sh", "-c",
                                                  "trap 'echo INT >> \"" + sig.string() + "\"' INT; stty -icanon -echo; "
                                                  "while :; do cat >> '" + out.string() + "'; done"};
    }
    auto with = [&](std::vector<std::string> head) {
      for (auto& w : program) head.push_back(w);
      return head;
    };
    if (target.name == "foot") return with({"foot", "--override=main.font=monospace:size=10", "--"});
    if (target.name == "alacritty") return with({"alacritty", "-e"});
    if (target.name == "kitty") return with({"kitty", "-o", "confirm_os_window_close=0", "--"});
    if (target.name == "konsole") return with({"konsole", "--separate", "--nofork", "-e"});
    if (target.name == "gnome-terminal") return with({"gnome-terminal", "--wait", "--"});
    if (target.name == "xterm") return with({"xterm", "-geometry", "60x8", "-e"});
    if (target.kind == Kind::Editor) {
      std::ofstream(out) << (polish ? "quick brown" : "");
      if (target.name == "featherpad") return {"featherpad", "--standalone", out.string()};
      if (target.name == "mousepad") return {"mousepad", "--disable-server", out.string()};
      return {"gnome-text-editor", "--standalone", out.string()};
    }
    // A browser: the page sends the text area's content to the listener.
    const auto port_file = dir.path() / "port";
    listener = std::make_unique<test::Process>(std::vector<std::string>{"python3", "-c", kListener, out.string(), port_file.string()},
                                               std::vector<std::string>{}, false);
    EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(port_file); }, 10s));
    const auto base = "http://127.0.0.1:" + read(port_file) + "/?";
    const auto page = dir.path() / "page.html";
    std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>target</title>"
                           "<textarea id=t autofocus "
                           "onfocus=\"fetch('" << base << "'+encodeURIComponent('\\u0001focus'),{mode:'no-cors'})\" "
                           "oninput=\"fetch('" << base << "'+encodeURIComponent(this.value),{mode:'no-cors'})\"></textarea>";
    const auto profile = dir.path() / "profile";
    std::filesystem::create_directories(profile);
    if (target.name == "chromium")
      return {"chromium", "--ozone-platform=wayland", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--password-store=basic", "--force-renderer-accessibility", "--user-data-dir=" + profile.string(),
              "--app=file://" + page.string()};
    std::ofstream(profile / "user.js")
        << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
           "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
           "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
           "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
           "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
           "user_pref(\"browser.tabs.warnOnClose\", false);\n";
    return {"firefox-esr", "--new-instance", "--no-remote", "--profile", profile.string(), "file://" + page.string()};
  }

  // What a paste of `type` gets now, from outside (wl-paste).
  // Text is asked for without a type: KWin 5.27's offers reach wl-paste 2.1 with
  // garbled type names, and then only its own choice of a text type answers. Where
  // wl-paste gets nothing for a type, the session's own clipboard road is asked.
  std::string paste(const std::string& type, const char* selection = "clipboard") {
    if (gnome())
      return output_of(std::string("timeout 5 xclip -o -selection ") + selection + " -t " +
                       (type == "text/plain" ? std::string("UTF8_STRING") : shell_quote(type)) + " 2>/dev/null");
    if (std::string_view(selection) == "primary") return output_of("timeout 5 wl-paste --primary --no-newline 2>/dev/null");
    auto got = output_of("timeout 5 wl-paste --no-newline" + (type == "text/plain" ? std::string() : " --type " + shell_quote(type)) +
                         " 2>/dev/null");
    if (!got.empty() || type == "text/plain") return got;
    std::optional<std::expected<platform::ClipboardContent, std::string>> answer;
    (void)test::beside_main_loop(
        [&] { answer = facilities->clipboard()->read(platform::Selection::Clipboard, platform::Read::Everything); }, 15s);
    if (answer && *answer)
      for (const auto& f : (*answer)->formats)
        if (f.target == type) return f.bytes;
    return "";
  }
  std::string types() {
    auto t = output_of(gnome() ? "timeout 5 xclip -o -selection clipboard -t TARGETS 2>/dev/null"
                               : "timeout 5 wl-paste --list-types 2>/dev/null");
    std::replace(t.begin(), t.end(), '\n', ' ');
    return t;
  }

  // The user's earlier copy, made while `target` is in front.
  bool copy_as_user() {
    const auto what = earlier();
    if (what == "png") {
      const auto png = std::filesystem::path(env("VOXKITE_TEST_DATA")) / ".." / ".." / "icons" / "128x128.png";
      image = read(png);
      if (image.empty()) image = read(find_png());
      auto landed = [&] { return paste("image/png") == image; };
      if (gnome()) return copy_by_window({{"image/png", image}}, landed);
      std::ofstream(dir.path() / "earlier.png", std::ios::binary) << image;
      return std::system(("wl-copy --type image/png < " + shell_quote((dir.path() / "earlier.png").string())).c_str()) == 0 &&
             pump_until(landed, 10s);
    }
    if (what == "html")
      return copy_by_window({{"text/html", kHtml}, {"text/plain;charset=utf-8", kEarlier}, {"text/plain", kEarlier}},
                            [&] { return paste("text/html") == kHtml; });
    auto landed = [&] { return paste("text/plain") == kEarlier; };
    if (gnome()) return copy_by_window({{"text/plain;charset=utf-8", kEarlier}, {"text/plain", kEarlier}}, landed);
    return std::system(("printf %s " + shell_quote(kEarlier) + " | wl-copy").c_str()) == 0 && pump_until(landed, 10s);
  }
  // The copying window, offering each (type, bytes), brought to copy by a key of the
  // session's key road; true once `landed` holds.
  bool copy_by_window(const std::vector<std::pair<std::string, std::string>>& offers, const std::function<bool()>& landed) {
    const auto done = dir.path() / "owned";
    std::vector<std::string> argv{"/usr/bin/python3", "-c", kCopyingWindow, done.string()};
    for (const auto& [type, bytes] : offers) {
      const auto file = dir.path() / ("offer-" + std::to_string(argv.size()));
      std::ofstream(file, std::ios::binary) << bytes;
      argv.push_back(type);
      argv.push_back(file.string());
    }
    copying_window = std::make_unique<test::Process>(argv, std::vector<std::string>{"GDK_BACKEND=wayland"}, false);
    if (!pump_until([&] { return std::filesystem::exists(done.string() + ".active"); }, 20s)) return false;
    if (auto keys = facilities->key_synth())
      if (auto s = keys->open_session()) (void)(*s)->click_character(U'x');
    return pump_until([&] { return std::filesystem::exists(done) && landed(); }, 20s);
  }
  static std::filesystem::path find_png() {
    for (const auto& e : std::filesystem::recursive_directory_iterator("/usr/share/icons/hicolor/48x48"))
      if (e.path().extension() == ".png") return e.path();
    return {};
  }
  std::string earlier() const { return env("VOXKITE_TARGETS_EARLIER").empty() ? "text" : env("VOXKITE_TARGETS_EARLIER"); }
  // Whether the earlier copy is back, byte for byte, in every type it was offered in.
  std::string clipboard_back() {
    const auto what = earlier();
    if (what == "png") {
      const auto got = paste("image/png");
      return got == image ? "yes (image/png, " + std::to_string(image.size()) + " bytes)"
                          : "NO (image/png " + std::to_string(got.size()) + " bytes of " + std::to_string(image.size()) +
                                "; types: " + types() + ")";
    }
    if (what == "html") {
      const auto h = paste("text/html"), p = paste("text/plain");
      return h == kHtml && p == kEarlier ? "yes (text/html + text/plain)"
                                         : "NO (html \"" + h + "\", plain \"" + p + "\"; types: " + types() + ")";
    }
    const auto p = paste("text/plain");
    return p == kEarlier ? "yes (text)" : "NO (\"" + p + "\")";
  }

  // Control+S (Control+A) by the key road of the session, as the paste keys go.
  void save() {
    if (auto keys = facilities->key_synth()) {
      if (auto s = keys->open_session()) {
        (void)(*s)->press(platform::Key::Control);
        (void)(*s)->click_character(U's');
        (void)(*s)->release(platform::Key::Control);
      }
    }
  }
  void select_all() {
    if (auto keys = facilities->key_synth()) {
      if (auto s = keys->open_session()) {
        (void)(*s)->press(platform::Key::Control);
        (void)(*s)->click_character(U'a');
        (void)(*s)->release(platform::Key::Control);
      }
    }
  }

  void apply(std::string text) {
    session.polish_again();
    EXPECT_TRUE(test::beside_main_loop([&] { inserter->apply_result(app, text, std::nullopt, std::nullopt); }, 30s));
  }

  void report(const std::string& line) {
    std::cout << "RESULT " << line << std::endl;
    if (auto file = env("VOXKITE_TARGETS_REPORT"); !file.empty()) std::ofstream(file, std::ios::app) << line << "\n";
  }

  void run(const Target& target);

  std::string desktop;
  bool polish = env("VOXKITE_TARGETS_POLISH") == "1";
  test::TempDir dir;
  std::string image;
  std::unique_ptr<test::Process> listener, copying_window;
  test::InsertionSession session;
  test::LoopApp app;
  std::shared_ptr<platform::SessionFacilities> facilities;
  std::shared_ptr<Inserter> inserter;
};

// The top left corner of the focused window's content on sway's output.
std::optional<std::pair<int, int>> focused_corner() {
  const auto tree = nlohmann::json::parse(output_of("swaymsg -r -t get_tree 2>/dev/null"), nullptr, false);
  std::optional<std::pair<int, int>> corner;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
    if (node.value("focused", false) && node.contains("window_rect"))
      corner = std::pair{node["rect"]["x"].get<int>() + node["window_rect"]["x"].get<int>(),
                         node["rect"]["y"].get<int>() + node["window_rect"]["y"].get<int>()};
    for (const char* children : {"nodes", "floating_nodes"})
      if (node.contains(children))
        for (const auto& child : node[children]) walk(child);
  };
  if (!tree.is_discarded()) walk(tree);
  return corner;
}

void WaylandTargets::run(const Target& target) {
  if (!wanted(target.name)) GTEST_SKIP() << "not asked for";
  const auto out = dir.path() / "received";
  std::vector<std::string> extra;
  auto argv = launch(target, out, extra);
  if (output_of("command -v " + argv[0]).empty()) GTEST_SKIP() << argv[0] << " is not installed";
  prepare();
  if (HasFatalFailure()) return;
  test::Process app_process(argv, extra, false);
  auto focus = facilities->focus();
  auto front_class = [&]() -> std::string {
    auto front = focus->foreground_window();
    return front ? focus->window_class(*front).value_or("?") : "";
  };
  // Up: a terminal's program has made its file, a browser's text area has the focus,
  // an editor's window is in front (where a road names it) or has had its time.
  auto up = [&] {
    if (target.kind == Kind::Terminal) return std::filesystem::exists(out);
    if (target.kind == Kind::Browser) return read(out) == "\x01" "focus";
    auto c = front_class();
    std::transform(c.begin(), c.end(), c.begin(), ::tolower);
    auto n = target.name == "gnome-text-editor" ? std::string("texteditor") : target.name;
    return c.find(n) != std::string::npos;
  };
  const bool came_up = pump_until(up, 60s);
  pump_until([] { return false; }, 1500ms);  // let it draw and settle in front
  const auto seen_as = front_class();
  if (!came_up && target.kind != Kind::Editor) {
    report(target.name + " | " + desktop + " | did not come up (front: " + seen_as + ")");
    FAIL() << "did not come up";
  }
  // The earlier copy comes before the selection, as a user makes them: a window that
  // copies takes the focus for a moment, and GTK 4's text view drops its selection
  // when it loses the focus.
  const bool copied = copy_as_user();
  pump_until([&] { return front_class() == seen_as; }, 10s);  // the copying window has gone
  std::string selected;
  if (polish && target.kind == Kind::Editor) {
    select_all();
    pump_until([] { return false; }, 800ms);
    selected = paste("text/plain", "primary");
  }
  if (polish && target.kind == Kind::Terminal) {
    // A word, selected by a double click as a user does: by sway's virtual pointer
    // at the first word, or in a terminal that the desktop's own key maximized
    // (mutter: Super+Up; KWin: Meta+Page Up) and its program filled with the words, by
    // the seat's pointer on GNOME and by KWin's fake input (the tests' kwin_fake_keys).
    // A double click at the left edge of the maximized terminal, until a word is
    // selected.
    auto select_word = [&](const std::function<bool()>& double_click) {
      pump_until([] { return false; }, 1500ms);
      pump_until([&] {
        pump_until([] { return false; }, 300ms);
        if (!double_click()) return false;
        pump_until([] { return false; }, 300ms);
        selected = paste("text/plain", "primary");
        return selected == "quick" || selected == "brown";
      }, 20s);
    };
    if (desktop == "kwin") {
      const auto fake = env("VOXKITE_BUILD_DIR") + "/tests/kwin_fake_keys";
      ASSERT_EQ(std::system((fake + " down:125 down:104 up:104 up:125").c_str()), 0) << "KWin gave no fake input";
      select_word([&] {
        return std::system((fake + " move:20,360 press:272 release:272 sleep:60 press:272 release:272").c_str()) == 0;
      });
    } else if (gnome()) {
      constexpr unsigned kSuper = 125, kUp = 103;  // KEY_LEFTMETA, KEY_UP
      ASSERT_TRUE(seat().key(kSuper, true) && seat().key(kUp, true) && seat().key(kUp, false) && seat().key(kSuper, false))
          << seat().error();
      select_word([&] { return seat().click_at(20, 360, 2); });
    } else {
      std::string why;
      auto pointer = test::VirtualPointer::create(why);
      ASSERT_TRUE(pointer) << why;
      pump_until([&] {
        pump_until([] { return false; }, 150ms);
        auto corner = focused_corner();
        if (!corner || !pointer->click(corner->first + 12, corner->second + 8, 1280, 720, 2)) return false;
        selected = paste("text/plain", "primary");
        return selected == "quick";
      }, 20s);
    }
  }
  test::LogCapture log;
  std::vector<std::string> sent;
  if (polish) {
    auto hooks = session.polish_hooks();
    hooks.has_saved_session = [] { return true; };
    hooks.polish_written_text = [&](const Profile&, const std::string& text) -> api::ApiResult<std::string> {
      sent.push_back(text);
      return std::string("QUICK");
    };
    auto p = selection_polish::SelectionPolish::create(inserter, hooks, {});
    session.polishing = false;
    (void)test::beside_main_loop([&] { p->polish_selection(app); }, 30s);
    pump_until([&] { return inserter.use_count() == 1; }, 20s);
  } else {
    inserter->capture_dictation_target(app);
    apply(kDictated);
  }
  const std::string expect = polish ? "QUICK" : kDictated;
  auto received = [&] {
    auto r = read(out);
    if (target.kind == Kind::Editor && r.ends_with('\n')) r.pop_back();  // an editor's own last line end
    return r;
  };
  if (target.kind != Kind::Editor) pump_until([&] { return received() == expect; }, 10s);
  pump_until([&] { return inserter.use_count() == 1; }, 20s);
  const auto back = copied ? clipboard_back() : "earlier copy not made";
  if (target.kind == Kind::Editor) {
    pump_until([] { return false; }, 500ms);
    save();
    pump_until([&] { return received() != (polish ? "quick brown" : ""); }, 10s);
  }
  pump_until([] { return false; }, 1s);  // a second paste would have arrived by now
  const auto got = received();
  // A screenshot for the person running this (sway's grim), in VOXKITE_TARGETS_SHOTS.
  if (auto shots = env("VOXKITE_TARGETS_SHOTS"); !shots.empty() && desktop == "sway")
    std::system(("grim " + shell_quote(shots + "/" + target.name + (polish ? "-polish" : "-" + earlier()) + ".png")).c_str());
  std::string notices;
  for (const auto& call : session.journal())
    if (call.starts_with("toast")) notices += (notices.empty() ? "" : "; ") + call;
  std::string landing = "?";
  if (session.landing) landing = *session.landing == Landing::Pasted ? "pasted" : *session.landing == Landing::KeysSent ? "keys sent" : "copied";
  const bool interrupted = std::filesystem::exists(dir.path() / "signals");
  std::string lands = got == expect ? "yes, once" : got.empty() ? "NO (nothing)" : "NO (\"" + got + "\")";
  report(target.name + " | " + desktop + (polish ? " | polish" : " | " + earlier()) + " | lands: " + lands +
         " | clipboard back: " + back + " | notice: " + (notices.empty() ? "none" : notices) + " | summary: " + landing +
         (target.kind == Kind::Terminal ? std::string(" | SIGINT: ") + (interrupted ? "YES" : "no") : "") +
         (polish ? " | polish sent: " + (sent.empty() ? std::string("nothing") : sent.front()) +
                       (selected.empty() ? "" : " (selection " + selected + ")")
                 : "") +
         " | front class: " + seen_as);
  std::string logged;
  for (const auto& line : log.out()) logged += "\n  " + line;
  std::cout << "log:" << logged << std::endl;
  EXPECT_EQ(got, expect);
  EXPECT_TRUE(notices.empty()) << notices;
  EXPECT_FALSE(interrupted);
}

TEST_F(WaylandTargets, Chromium) { run(all_targets()[0]); }
TEST_F(WaylandTargets, Firefox) { run(all_targets()[1]); }
TEST_F(WaylandTargets, FeatherPad) { run(all_targets()[2]); }
TEST_F(WaylandTargets, Mousepad) { run(all_targets()[3]); }
TEST_F(WaylandTargets, GnomeTextEditor) { run(all_targets()[4]); }
TEST_F(WaylandTargets, Foot) { run(all_targets()[5]); }
TEST_F(WaylandTargets, Alacritty) { run(all_targets()[6]); }
TEST_F(WaylandTargets, Kitty) { run(all_targets()[7]); }
TEST_F(WaylandTargets, Konsole) { run(all_targets()[8]); }
TEST_F(WaylandTargets, GnomeTerminal) { run(all_targets()[9]); }
TEST_F(WaylandTargets, Xterm) { run(all_targets()[10]); }

}  // namespace
}  // namespace voxkite::insertion
