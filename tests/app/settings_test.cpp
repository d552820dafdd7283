// link: PkgConfig::ATSPI PkgConfig::X11LIBS
// display: private --size 2560x1600
// lock: loopback-ports
// The settings window of the built program, used from outside as a person would:
// opened from the tray menu, read through the accessibility bus (what a screen
// reader reads), clicked and typed into with XTest at the places the accessibility
// tree gives. A password sign-in against the auth stand-in ends on the signed-in
// view and survives a restart; the push-to-talk key and a mode changed on the page
// land in config.json; history.json entries of the account appear on the history
// page. With VOXKITE_SCREENSHOTS naming a folder, the window is saved there at each
// step, at scale 1 and 2.
#include "tests/support/app_session.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/tray_watcher.hpp"
#include "platform/accessibility/g_object_ref.hpp"

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <cctype>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;
using namespace voxkite::test;

namespace {

// A helper process of the test (the accessibility bus), stopped by its id.
class Helper {
 public:
  explicit Helper(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Helper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!pump_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The X server: the root window's properties, the pointer, window geometry, screenshots.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  bool has_root_property(const char* name) {
    Atom property = XInternAtom(display_, name, True);
    if (!property) return false;
    int count = 0;
    Atom* list = XListProperties(display_, DefaultRootWindow(display_), &count);
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || list[i] == property;
    if (list) XFree(list);
    return found;
  }
  void click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
  }
  void key(unsigned long keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, 0);
    XSync(display_, False);
  }
  // Ctrl+A: the whole text of the focused field, to be typed over.
  void chord_select_all() {
    key(XK_Control_L, true);
    tap(XK_a);
    key(XK_Control_L, false);
  }
  void tap(unsigned long keysym) {
    key(keysym, true);
    key(keysym, false);
  }
  // Types printable ASCII text, with Shift where the layout needs it.
  void type(const std::string& text) {
    for (char c : text) {
      unsigned long sym = static_cast<unsigned char>(c);
      KeyCode code = XKeysymToKeycode(display_, sym);
      bool shift = XkbKeycodeToKeysymCompat(code, 0) != sym;
      if (shift) key(XK_Shift_L, true);
      XTestFakeKeyEvent(display_, code, True, 0);
      XTestFakeKeyEvent(display_, code, False, 0);
      XSync(display_, False);
      if (shift) key(XK_Shift_L, false);
    }
  }

  // The program's client windows at least `min_width` wide (the window manager's list).
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Rect> window_of(pid_t pid, int min_width) {
    for (Window w : client_list()) {
      if (pid_of(w) != pid) continue;
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(display_, w, &attrs) || attrs.map_state != IsViewable || attrs.width < min_width)
        continue;
      Window child = 0;
      int x = 0, y = 0;
      XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
      return Rect{x, y, attrs.width, attrs.height};
    }
    return std::nullopt;
  }

 private:
  unsigned long XkbKeycodeToKeysymCompat(KeyCode code, int index) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, code, 1, &per);
    unsigned long out = index < per ? syms[index] : 0;
    XFree(syms);
    return out;
  }
  std::vector<Window> client_list() {
    std::vector<Window> out;
    Atom property = XInternAtom(display_, "_NET_CLIENT_LIST", True);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (property && XGetWindowProperty(display_, DefaultRootWindow(display_), property, 0, 1024, False, XA_WINDOW,
                                       &type, &format, &count, &after, &data) == Success &&
        data)
      for (unsigned long i = 0; i < count; ++i) out.push_back(reinterpret_cast<Window*>(data)[i]);
    if (data) XFree(data);
    return out;
  }
  long pid_of(Window w) {
    Atom property = XInternAtom(display_, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display_, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1)
      pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
  }

  Display* display_;
};

template <typename T>
using Ref = voxkite::platform::GObjectRef<T>;

// One element of the page as the accessibility bus shows it.
struct Element {
  std::shared_ptr<AtspiAccessible> node;
  std::string role, name, text;
  Screen::Rect box;
};

std::string bullets(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\u2022";
  return out;
}

std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The settings window of one run as a person meets it: what its accessibility tree
// says, and the mouse and keyboard at the places that tree gives.
// How long the page may take to show something. The first view comes from a web process
// that starts with the window, and at load 40 that took over 20 s once; a bound only.
constexpr std::chrono::milliseconds kPageLimit = 90s;

class Window {
 public:
  Window(ProgramRun& program, Screen& screen) : program_(program), screen_(screen) {}

  // The elements of the program's largest window (the capsule and toast are small),
  // in page order. The children of a drop-down list (a hundred languages) are skipped.
  std::vector<Element> elements() {
    std::vector<Element> best;
    for (auto& tree : windows())
      if (!tree.empty() && (best.empty() || area(tree.front()) > area(best.front()))) best = std::move(tree);
    return best;
  }
  // Each top-level window's elements, in page order. The children of a drop-down
  // list (a hundred languages) are skipped.
  std::vector<std::vector<Element>> windows() {
    std::vector<std::vector<Element>> out;
    for (auto& frame : frames()) {
      out.emplace_back();
      walk(frame.get(), 0, out.back());
    }
    return out;
  }
  // The program's top-level windows, read afresh.
  std::vector<Ref<AtspiAccessible>> frames() {
    std::vector<Ref<AtspiAccessible>> out;
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return out;
    const int apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (int i = 0; i < apps; ++i) {
      Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
      if (!app || atspi_accessible_get_process_id(app.get(), nullptr) != static_cast<guint>(program_.pid())) continue;
      // What the tree held at the last read may be gone: read it afresh.
      atspi_accessible_clear_cache(app.get());
      const int n = atspi_accessible_get_child_count(app.get(), nullptr);
      for (int f = 0; f < n; ++f)
        if (Ref<AtspiAccessible> frame{atspi_accessible_get_child_at_index(app.get(), f, nullptr)})
          out.push_back(std::move(frame));
    }
    return out;
  }
  std::string dump() {
    std::string out;
    for (auto& e : elements())
      if (!e.name.empty() || !e.text.empty())
        out += e.role + " [" + e.name + "] '" + e.text + "' @" + std::to_string(e.box.x) + "," +
               std::to_string(e.box.y) + " " + std::to_string(e.box.width) + "x" + std::to_string(e.box.height) + "\n";
    return out;
  }

  std::optional<Element> find(const std::string& role, const std::string& name) {
    for (auto& e : elements())
      if (e.role == role && e.name == name && e.box.width > 0) return e;
    return std::nullopt;
  }
  bool wait_for(const std::string& role, const std::string& name, std::chrono::milliseconds limit = kPageLimit) {
    return pump_until([&] { return find(role, name).has_value(); }, limit);
  }
  // True when some element's name or text holds `text`.
  // A notice stays for about three seconds, and a whole walk of the page (every
  // element's role, name, text and place, each a question to the web process) can
  // take longer than that on a loaded machine: this asks only for names and texts,
  // in the largest window, and stops at the first that holds `text`.
  bool shows(const std::string& text) {
    Ref<AtspiAccessible> largest;
    long largest_area = -1;
    for (auto& frame : frames()) {
      long a = 0;
      if (Ref<AtspiComponent> c{atspi_accessible_get_component_iface(frame.get())})
        if (AtspiRect* r = atspi_component_get_extents(c.get(), ATSPI_COORD_TYPE_SCREEN, nullptr)) {
          a = static_cast<long>(r->width) * r->height;
          g_free(r);
        }
      if (a > largest_area) largest_area = a, largest = std::move(frame);
    }
    return largest && holds(largest.get(), 0, text);
  }
  bool wait_shows(const std::string& text, std::chrono::milliseconds limit = kPageLimit) {
    return pump_until([&] { return shows(text); }, limit);
  }
  // A click in the middle of the element, as the mouse would.
  // The page is scrolled first when the element is outside the window.
  bool click(const std::string& role, const std::string& name) {
    auto e = find(role, name);
    if (!e) return false;
    auto box = screen_.window_of(program_.pid(), 400);
    auto inside = [&](const Element& x) {
      const int middle = static_cast<int>((x.box.y + x.box.height / 2.0) * scale_);
      return !box || (middle > box->y && middle < box->y + box->height);
    };
    if (!inside(*e)) {
      if (Ref<AtspiComponent> c{atspi_accessible_get_component_iface(e->node.get())})
        atspi_component_scroll_to(c.get(), ATSPI_SCROLL_ANYWHERE, nullptr);
      if (!pump_until([&] { return (e = find(role, name)) && inside(*e); }, 5s)) return false;
    }
    click_at(*e);
    return true;
  }
  // Clicks a text field and waits until it has the keyboard focus.
  bool focus(const std::string& role, const std::string& name) {
    auto e = find(role, name);
    if (!e) return false;
    // The first click on a window that is not active may only activate it.
    for (int attempt = 0; attempt < 4; ++attempt) {
      click_at(*e);
      if (pump_until([&] { return focused(role, name); }, 3s)) return true;
      e = find(role, name);
      if (!e) return false;
    }
    return false;
  }
  // Waits until a text field holds `text` (the keys typed have arrived); a password
  // field shows one bullet per character.
  bool wait_text(const std::string& role, const std::string& name, const std::string& text) {
    return pump_until([&] {
      auto e = find(role, name);
      return e && e->text == text;
    }, 10s);
  }
  // Clicks into a text field and types `text` over what it holds, until the field
  // shows `shown` (the first keys after a click can reach the page before the field
  // has the focus).
  bool fill(const std::string& role, const std::string& name, const std::string& text, const std::string& shown) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto e = find(role, name);
      if (!e) return false;
      click_at(*e);
      pump_until([&] { return focused(role, name); }, 2s);
      screen_.chord_select_all();
      screen_.type(text);
      if (wait_text(role, name, shown)) return true;
    }
    return false;
  }
  bool focused(const std::string& role, const std::string& name) {
    auto e = find(role, name);
    if (!e) return false;
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(e->node.get()));
    return states && atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED);
  }
  void click_at(const Element& e) {
    screen_.click(static_cast<int>((e.box.x + e.box.width / 2.0) * scale_),
                  static_cast<int>((e.box.y + e.box.height / 2.0) * scale_));
  }
  // Screen pixels per unit of the accessibility tree's coordinates: at scale 2 the
  // toolkit may report them unscaled.
  void measure_scale() {
    auto box = screen_.window_of(program_.pid(), 400);
    auto all = elements();
    if (box && !all.empty() && all.front().box.width > 0)
      scale_ = std::max(1.0, std::round(static_cast<double>(box->width) / all.front().box.width));
  }
  double scale() const { return scale_; }
  // The position of the first element whose name or text is `text` (letter case
  // ignored), in page order; -1 when there is none.
  int position_of(const std::string& text) {
    auto all = elements();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (same_text(all[i].name, text) || same_text(all[i].text, text)) return static_cast<int>(i);
    return -1;
  }
  // The element of this role and name on the same line as the text `row` (a settings row).
  std::optional<Element> in_row(const std::string& row, const std::string& role, const std::string& name) {
    auto all = elements();
    for (auto& label : all) {
      if (label.text != row && label.name != row) continue;
      const int middle = label.box.y + label.box.height / 2;
      for (auto& e : all) {
        if (e.role != role || (!name.empty() && e.name != name)) continue;
        if (e.box.y - 12 <= middle && middle <= e.box.y + e.box.height + 12) return e;
      }
    }
    return std::nullopt;
  }

  // The names of a drop-down list's entries, in order.
  std::vector<std::string> options_of(const Element& combo) {
    std::vector<std::string> out;
    std::function<void(AtspiAccessible*, int)> visit = [&](AtspiAccessible* node, int depth) {
      if (depth > 4) return;
      atspi_accessible_clear_cache(node);
      const int n = atspi_accessible_get_child_count(node, nullptr);
      for (int i = 0; i < n; ++i) {
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
        if (!child) continue;
        const std::string role = take(atspi_accessible_get_role_name(child.get(), nullptr));
        if (role == "menu item" || role == "option" || role == "list item")
          out.push_back(take(atspi_accessible_get_name(child.get(), nullptr)));
        else
          visit(child.get(), depth + 1);
      }
    };
    visit(combo.node.get(), 0);
    return out;
  }

  // The window on the screen, saved as VOXKITE_SCREENSHOTS/<name>.png when that is set.
  void shot(const std::string& name) {
    const char* folder = std::getenv("VOXKITE_SCREENSHOTS");
    if (!folder) return;
    auto box = screen_.window_of(program_.pid(), 400);
    if (!box) return;
    pump_until([] { return false; }, 300ms);  // the last change painted
    const std::string geometry = std::to_string(box->width) + "x" + std::to_string(box->height) + "+" +
                                 std::to_string(box->x) + "+" + std::to_string(box->y);
    run_command({"import", "-window", "root", "-crop", geometry, "+repage",
                 (std::filesystem::path(folder) / (name + ".png")).string()});
  }

 private:
  static long area(const Element& e) { return static_cast<long>(e.box.width) * e.box.height; }
  void walk(AtspiAccessible* node, int depth, std::vector<Element>& out) {
    if (depth > 60) return;
    // Names, roles and children are asked for afresh: a cached name would miss a
    // change (a recorder's label while it listens). (Turning the cache off instead
    // makes libatspi answer the program's events with calls of its own while it waits
    // for a reply, and it deadlocks.)
    atspi_accessible_clear_cache(node);
    Element e;
    g_object_ref(node);
    e.node = std::shared_ptr<AtspiAccessible>(node, [](AtspiAccessible* p) { g_object_unref(p); });
    e.role = take(atspi_accessible_get_role_name(node, nullptr));
    e.name = take(atspi_accessible_get_name(node, nullptr));
    if (Ref<AtspiText> text{atspi_accessible_get_text_iface(node)})
      e.text = take(atspi_text_get_text(text.get(), 0, -1, nullptr));
    if (Ref<AtspiComponent> c{atspi_accessible_get_component_iface(node)}) {
      if (AtspiRect* r = atspi_component_get_extents(c.get(), ATSPI_COORD_TYPE_SCREEN, nullptr)) {
        e.box = {r->x, r->y, r->width, r->height};
        g_free(r);
      }
    }
    out.push_back(e);
    if (e.role == "combo box") return;
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
      if (child) walk(child.get(), depth + 1, out);
    }
  }

  bool holds(AtspiAccessible* node, int depth, const std::string& text) {
    if (depth > 60) return false;
    atspi_accessible_clear_cache(node);
    if (take(atspi_accessible_get_name(node, nullptr)).find(text) != std::string::npos) return true;
    if (Ref<AtspiText> t{atspi_accessible_get_text_iface(node)})
      if (take(atspi_text_get_text(t.get(), 0, -1, nullptr)).find(text) != std::string::npos) return true;
    if (atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_COMBO_BOX) return false;
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
      if (child && holds(child.get(), depth + 1, text)) return true;
    }
    return false;
  }

  static bool same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }

  ProgramRun& program_;
  Screen& screen_;
  double scale_ = 1.0;
};

// The sound server of the test session, changed as a person plugs a headset in and
// out: a sink to play into and a source recording it, under a desktop's description.
int shell_run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
std::string shell_read(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}
constexpr const char* kHeadset = "USB Headset Microphone";
class Headset {
 public:
  Headset() {
    sink_ = shell_read("pactl load-module module-null-sink sink_name=voxkite_headset 2>/dev/null");
    if (!sink_.empty())
      source_ = shell_read(
          "pactl load-module module-remap-source source_name=voxkite_headset_mic master=voxkite_headset.monitor "
          "\"source_properties='device.description=\\\"" + std::string(kHeadset) + "\\\"'\" 2>/dev/null");
  }
  ~Headset() {
    if (!source_.empty()) shell_run("pactl unload-module " + source_);
    if (!sink_.empty()) shell_run("pactl unload-module " + sink_);
  }
  bool ok() const { return !sink_.empty() && !source_.empty(); }

 private:
  std::string sink_, source_;
};
// The description of the server's default source, as the desktop shows it.
std::string default_source_description() {
  const std::string name = shell_read("pactl get-default-source 2>/dev/null");
  const std::string listing = shell_read("pactl list sources 2>/dev/null");
  const auto at = listing.find("Name: " + name + "\n");
  if (name.empty() || at == std::string::npos) return {};
  const auto d = listing.find("Description: ", at);
  if (d == std::string::npos) return {};
  const auto start = d + std::string_view("Description: ").size();
  return listing.substr(start, listing.find('\n', start) - start);
}

struct SettingsWindow : ::testing::Test {
  UserAccount account;  // first: its bus daemon must not inherit the stand-ins' sockets
  LoopbackServices services;
  std::unique_ptr<TrayWatcher> tray;
  std::unique_ptr<Helper> a11y_bus;
  Screen screen;
  FakeUser user = services.add_user();

  void SetUp() override {
    ASSERT_FALSE(account.problem()) << *account.problem();
    ASSERT_TRUE(screen.ok());
    tray = std::make_unique<TrayWatcher>();
    ASSERT_TRUE(tray->owns_name());
    // The accessibility bus of the account's session, as a desktop with a screen
    // reader has: the program's windows register on it.
    a11y_bus = std::make_unique<Helper>(
        std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    ASSERT_TRUE(a11y_bus->started());
    ASSERT_TRUE(pump_until([&] { return screen.has_root_property("AT_SPI_BUS"); }, 20s))
        << "the accessibility bus did not start";
    // The program is started with the accessibility bridge (this process keeps none).
    unsetenv("NO_AT_BRIDGE");
    atspi_init();
    // A call the program does not answer fails instead of holding the test.
    atspi_set_timeout(5000, 15000);
  }

  // Each test's program run is local to it, so it has ended here; the fixture's
  // members (the accessibility bus among them) are stopped after this. The last events
  // of the program and of its web process, which ends a moment after it, can still be
  // on their way: libatspi defers each to the main loop, and one handled once the
  // accessibility bus has gone names an application libatspi can no longer ask about
  // ("Got no valid source accessible"), which it then uses all the same and crashes.
  // So libatspi's connection moves to a main context that nothing runs: this process
  // reads nothing more from the bus, whatever still arrives and however late the bus
  // is stopped.
  void TearDown() override {
    if (!atspi_is_initialized()) return;
    // (A connection that is gone already has nothing to move; libdbus ends the process
    // when it is handed none.)
    DBusConnection* bus = atspi_get_a11y_bus();
    if (!bus || !dbus_connection_get_is_connected(bus)) return;
    static GMainContext* const parked = g_main_context_new();
    atspi_set_main_context(parked);
  }


  // Settings from the tray menu of a started program; its window once it draws.
  void open_settings(ProgramRun& program) {
    ASSERT_TRUE(pump_until([&] { return tray->menu().size() >= 3; }, 60s)) << "no tray menu\n" << program.log();
    ASSERT_TRUE(tray->click("Settings"));
    ASSERT_TRUE(pump_until([&] { return screen.window_of(program.pid(), 400).has_value(); }, 20s))
        << "the settings window did not show\n" << program.log();
  }
  // Quit from the tray menu; the program ends by itself.
  void quit(ProgramRun& program) {
    ASSERT_TRUE(tray->click("Quit", false));
    EXPECT_EQ(program.wait_exit(20s), 0) << program.log();
  }

  nlohmann::json user_config() const {
    auto text = voxkite::fs::read_file(account.user_folder(user.id) / "config.json");
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }
};

TEST_F(SettingsWindow, APasswordSignInEndsOnTheSignedInViewAndSurvivesARestart) {
  {
    ProgramRun program(account);
    open_settings(program);
    Window window(program, screen);
    // Nobody is signed in: the window is the sign-in screen.
    ASSERT_TRUE(window.wait_for("heading", "Sign in")) << window.dump() << program.log();
    window.shot("signin-1x");

    ASSERT_TRUE(window.fill("entry", "Email", user.email, user.email)) << window.dump();
    ASSERT_TRUE(window.fill("password text", "Password", "wrong horse", bullets(11))) << window.dump();
    ASSERT_TRUE(window.click("push button", "Sign in"));
    // The refusal's sentence, and the user stays on the screen.
    ASSERT_TRUE(window.wait_shows("Incorrect email or password.")) << window.dump();
    window.shot("signin-refused-1x");
    EXPECT_TRUE(window.find("heading", "Sign in"));

    ASSERT_TRUE(window.fill("password text", "Password", user.password, bullets(user.password.size()))) << window.dump();
    ASSERT_TRUE(window.click("push button", "Sign in"));
    // Signed in: the layout with the user's name in the navigation.
    ASSERT_TRUE(window.wait_for("push button", "Modes")) << window.dump() << program.log();
    EXPECT_FALSE(window.find("heading", "Sign in"));
    EXPECT_EQ(services.auth.count("password"), 2u);
    ASSERT_TRUE(window.wait_shows("Ada")) << window.dump();
    window.shot("layout-signed-in-1x");

    // The account page's signed-in view names the user.
    ASSERT_TRUE(window.click("push button", "Ada")) << window.dump();
    ASSERT_TRUE(window.wait_shows(user.email)) << window.dump();
    EXPECT_TRUE(window.find("push button", "Sign out")) << window.dump();
    window.shot("account-signed-in-1x");
    EXPECT_FALSE(program.logged(user.password)) << "the password reached the log";
    quit(program);
  }
  EXPECT_TRUE(std::filesystem::exists(account.app_data() / "supabase_refresh_token"));

  // The next start restores the session: the window opens signed in. The panel
  // starts afresh too (the ended run's item is gone).
  tray.reset();
  tray = std::make_unique<TrayWatcher>();
  ASSERT_TRUE(tray->owns_name());
  services.auth.clear_log();
  ProgramRun again(account);
  ASSERT_TRUE(services.auth.wait_for("refresh_token", 1, 30s)) << again.log();
  open_settings(again);
  Window window(again, screen);
  ASSERT_TRUE(window.wait_for("push button", "Modes")) << window.dump() << again.log();
  EXPECT_FALSE(window.find("heading", "Sign in"));
  ASSERT_TRUE(window.click("push button", "Ada")) << window.dump();
  EXPECT_TRUE(window.wait_shows(user.email)) << window.dump();
  EXPECT_EQ(services.auth.count("password"), 0u) << "the restart asked for no password";
}

// The normal path of a signed-out user: the dictation key opens the sign-in page with
// its notice, and every key typed there after it lands in the field (each key is a
// render of the page, which once took the focus away after the first).
TEST_F(SettingsWindow, WithTheSignInNoticeShowingTheTypedEmailAndPasswordArriveWholeAndSignIn) {
  ProgramRun program(account);
  ASSERT_TRUE(program.wait_log("[zerin] overlay compositor primed", 60s)) << program.log();
  open_settings(program);
  Window window(program, screen);
  ASSERT_TRUE(window.wait_for("heading", "Sign in")) << window.dump() << program.log();

  // Held as a person holds it, until the window answers.
  screen.key(XK_Alt_R, true);
  const bool noticed = window.wait_shows("Sign in to use VoxKite.");
  screen.key(XK_Alt_R, false);
  ASSERT_TRUE(noticed) << window.dump() << program.log();
  window.shot("signin-notice-1x");

  struct Case {
    const char* role;
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"entry", "Email", user.email, user.email},
      {"password text", "Password", user.password, bullets(user.password.size())},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(window.focus(c.role, c.name)) << c.name << "\n" << window.dump();
    screen.type(c.text);
    EXPECT_TRUE(window.wait_text(c.role, c.name, c.shown)) << c.name << "\n" << window.dump();
    EXPECT_TRUE(window.focused(c.role, c.name)) << c.name << " lost the focus";
  }
  EXPECT_TRUE(window.shows("Sign in to use VoxKite.")) << "the notice went while the user typed";
  ASSERT_TRUE(window.click("push button", "Sign in"));
  ASSERT_TRUE(window.wait_for("push button", "Modes")) << window.dump() << program.log();
  EXPECT_EQ(services.auth.count("password"), 1u);
  EXPECT_FALSE(program.logged(user.password)) << "the password reached the log";
  quit(program);
}

TEST_F(SettingsWindow, ThePushToTalkKeyAndAModeChangedOnThePageAreInConfigJson) {
  services.save_session(account.app_data(), user);
  ProgramRun program(account);
  open_settings(program);
  Window window(program, screen);
  ASSERT_TRUE(window.wait_for("push button", "Configuration")) << window.dump() << program.log();

  // Configuration: record the right Shift key as the push-to-talk key, then save.
  ASSERT_TRUE(window.click("push button", "Configuration"));
  ASSERT_TRUE(pump_until([&] { return window.in_row("Push to Talk", "push button", "Set shortcut").has_value(); }, 20s))
      << window.dump();
  window.shot("configuration-1x");
  // Escape as the push-to-talk key too: the core refuses the save with its sentence.
  window.click_at(*window.in_row("Push to Talk", "push button", "Set shortcut"));
  ASSERT_TRUE(window.wait_for("push button", "Press any key now. Click × to cancel.")) << window.dump();
  window.shot("configuration-recording-1x");
  screen.tap(XK_Escape);
  ASSERT_TRUE(pump_until([&] { return window.in_row("Push to Talk", "push button", "Reset to default").has_value(); }, 10s))
      << window.dump();
  ASSERT_TRUE(window.click("push button", "Save"));
  ASSERT_TRUE(window.wait_shows("Cancel recording key must be different from the Push to Talk key."))
      << window.dump() << program.log();
  EXPECT_FALSE(std::filesystem::exists(account.user_folder(user.id) / "config.json")) << "a refused save stores nothing";
  window.shot("configuration-refused-1x");
  window.click_at(*window.in_row("Push to Talk", "push button", "Set shortcut"));
  ASSERT_TRUE(window.wait_for("push button", "Press any key now. Click × to cancel.")) << window.dump();
  screen.tap(XK_Shift_R);
  // The recorder's name stays "Set shortcut"; the value differs from the default now,
  // so the row offers its reset.
  ASSERT_TRUE(pump_until([&] { return window.in_row("Push to Talk", "push button", "Reset to default").has_value(); }, 10s))
      << window.dump();
  ASSERT_TRUE(window.click("push button", "Save"));
  ASSERT_TRUE(window.wait_shows("Settings saved successfully")) << window.dump() << program.log();
  window.shot("configuration-saved-1x");
  {
    auto config = user_config();
    ASSERT_TRUE(config.is_object()) << "config.json is not an object";
    EXPECT_EQ(config.value("push_to_talk_hotkey", ""), "ShiftRight");
    EXPECT_EQ(config.value("recording_mode", ""), "both");
    EXPECT_EQ(config.value("hotkey", ""), "CmdOrCtrl+Shift+Space") << "the other shortcuts are kept";
    EXPECT_EQ(config.value("cancel_hotkey", ""), "Escape");
    EXPECT_EQ(config.value("polish_hotkey", ""), "CmdOrCtrl+Shift+E");
  }

  // Modes: rename the active mode and give it instructions, then save.
  ASSERT_TRUE(window.click("push button", "Modes"));
  ASSERT_TRUE(window.wait_for("entry", "Profile name")) << window.dump();
  window.shot("modes-1x");
  const std::string before = user_config().value("active_profile_id", "");
  ASSERT_TRUE(window.fill("entry", "Profile name", "  Meeting notes ", "  Meeting notes ")) << window.dump();
  ASSERT_TRUE(window.fill("entry", "AI instructions", "Keep it short.", "Keep it short.")) << window.dump();
  ASSERT_TRUE(window.click("push button", "Save profile"));
  ASSERT_TRUE(window.wait_shows("Profile saved successfully")) << window.dump() << program.log();
  window.shot("modes-saved-1x");
  {
    auto config = user_config();
    ASSERT_TRUE(config["profiles"].is_array()) << config.dump();
    auto active = std::ranges::find_if(config["profiles"], [&](auto& p) { return p.value("id", "") == before; });
    ASSERT_NE(active, config["profiles"].end()) << config.dump();
    EXPECT_EQ(active->value("name", ""), "Meeting notes") << "the name is saved trimmed";
    EXPECT_EQ(active->value("prompt_template", ""), "Keep it short.");
    EXPECT_EQ(active->value("output_mode", ""), "same_language");
  }

  // A new custom mode, created and made active.
  ASSERT_TRUE(window.click("combo box", "Add mode")) << window.dump();
  ASSERT_TRUE(pump_until([&] { return window.shows("Custom mode"); }, 10s)) << window.dump();
  ASSERT_TRUE(window.click("menu item", "Custom mode Your own AI instructions")) << window.dump();
  ASSERT_TRUE(window.wait_for("push button", "Create profile")) << window.dump();
  ASSERT_TRUE(window.click("push button", "Create profile"));
  ASSERT_TRUE(window.wait_shows("Profile created successfully")) << window.dump() << program.log();
  ASSERT_TRUE(window.click("push button", "Set active")) << window.dump();
  ASSERT_TRUE(window.wait_shows("Active profile updated")) << window.dump() << program.log();
  window.shot("modes-new-active-1x");
  auto config = user_config();
  ASSERT_EQ(config["profiles"].size(), 2u) << config.dump();
  const auto& created = config["profiles"][1];
  EXPECT_EQ(created.value("name", ""), "Custom");
  EXPECT_EQ(created.value("kind", ""), "custom");
  EXPECT_TRUE(created.value("id", "").starts_with("p_")) << created.dump();
  EXPECT_EQ(config.value("active_profile_id", ""), created.value("id", ""));
  EXPECT_EQ(config.value("push_to_talk_hotkey", ""), "ShiftRight") << "the mode saves keep the settings";
}

// A headset chosen in the settings, plugged in and out while the window shows: the
// configuration page's list and the header label follow the sound server.
TEST_F(SettingsWindow, AMicrophonePluggedInAndOutIsListedAndTheLabelFallsBackToTheDefault) {
  const std::string fallback = default_source_description() + " (Default)";
  ASSERT_NE(fallback, " (Default)") << "the session's sound server has no default source";
  services.save_session(account.app_data(), user);
  std::filesystem::create_directories(account.user_folder(user.id));
  ASSERT_TRUE(voxkite::fs::write_file_atomic(account.user_folder(user.id) / "config.json",
                                      nlohmann::json{{"input_device", kHeadset}}.dump()));
  ProgramRun program(account);
  open_settings(program);
  Window window(program, screen);
  ASSERT_TRUE(window.wait_for("push button", "Configuration")) << window.dump() << program.log();
  ASSERT_TRUE(window.click("push button", "Configuration"));
  const auto label = [](const std::string& text) { return "Microphone: " + text + ". Open Configuration to change."; };
  const auto listed = [&] {
    auto combo = window.in_row("Microphone", "combo box", "");
    return combo ? window.options_of(*combo) : std::vector<std::string>{};
  };
  const auto shown = [&] {
    std::string out;
    for (const auto& n : listed()) out += "[" + n + "] ";
    return out;
  };
  const auto lists_headset = [&] {
    auto names = listed();
    return std::find(names.begin(), names.end(), kHeadset) != names.end();
  };
  // The web view's accessibility tree keeps a drop-down list's entries as they were
  // when it first read them (the page's list itself follows at once, as the page tests
  // show): the page is opened afresh to read them again.
  const auto reopen = [&] {
    return window.click("push button", "Modes") && window.wait_for("entry", "Profile name") &&
           window.click("push button", "Configuration") && pump_until([&] { return !listed().empty(); }, 20s);
  };
  // The chosen headset is not there: the label names the default.
  ASSERT_TRUE(window.wait_for("push button", label(fallback))) << window.dump() << program.log();
  ASSERT_TRUE(pump_until([&] { return !listed().empty(); }, 20s)) << window.dump();
  EXPECT_FALSE(lists_headset());

  {
    Headset headset;
    ASSERT_TRUE(headset.ok()) << "pactl could not add the headset";
    EXPECT_TRUE(window.wait_for("push button", label(kHeadset))) << window.dump() << program.log();
    ASSERT_TRUE(reopen()) << window.dump();
    EXPECT_TRUE(pump_until(lists_headset, 20s)) << shown();
    window.shot("microphone-plugged-in-1x");
  }
  EXPECT_TRUE(window.wait_for("push button", label(fallback))) << window.dump() << program.log();
  ASSERT_TRUE(reopen()) << window.dump();
  EXPECT_TRUE(pump_until([&] { return !lists_headset(); }, 20s)) << shown();
  quit(program);
}

TEST_F(SettingsWindow, TheAccountsHistoryIsListedByDayNewestFirst) {
  services.save_session(account.app_data(), user);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  auto entry = [](std::string id, long long at, std::string polished, std::string native) {
    return nlohmann::json{{"id", id},           {"timestamp_ms", at},      {"profile_name", "Default"},
                          {"language", "en-US"}, {"tone", "professional"}, {"output_mode", "same_language"},
                          {"prompt_template", ""}, {"transcript_native", native}, {"polished_text", polished},
                          {"status", "success"}, {"kind", "dictation"}};
  };
  nlohmann::json history = nlohmann::json::array();
  history.push_back(entry("h3", now - 60'000, "Polished words of today.", "raw words of today"));
  history.push_back(entry("h2", now - 86'400'000, "Fixed sentence from yesterday.", "fixed sentence from yesterday"));
  history.back()["kind"] = "selection";
  history.push_back(entry("h1", 1736176020000, "", ""));  // Mon, Jan 6, 2025, 15:07 UTC
  history.back()["status"] = "no_voice";
  std::filesystem::create_directories(account.user_folder(user.id));
  ASSERT_TRUE(voxkite::fs::write_file_atomic(account.user_folder(user.id) / "history.json", history.dump(2)));

  ProgramRun program(account);
  open_settings(program);
  Window window(program, screen);
  ASSERT_TRUE(window.wait_for("push button", "History")) << window.dump() << program.log();
  ASSERT_TRUE(window.click("push button", "History"));
  ASSERT_TRUE(window.wait_shows("Polished words of today.")) << window.dump() << program.log();
  window.shot("history-1x");

  // Day groups in order, each entry under its day, newest first.
  const std::vector<std::string> order = {"Today",
                                          "Polished words of today.",
                                          "Yesterday",
                                          "Typed Fixed sentence from yesterday.",
                                          "Mon, Jan 6, 2025",
                                          "No voice found in recording"};
  std::vector<int> at;
  for (auto& text : order) at.push_back(window.position_of(text));
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_GE(at[i], 0) << "'" << order[i] << "' is not on the page\n" << window.dump();
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << "'" << order[i - 1] << "' comes after '" << order[i] << "'";
    }
  }

  // An opened entry shows the processed text, and the original on request.
  ASSERT_TRUE(window.click("push button", "Polished words of today.")) << window.dump();
  ASSERT_TRUE(window.wait_for("page tab", "Original")) << window.dump();
  ASSERT_TRUE(window.click("page tab", "Original"));
  ASSERT_TRUE(window.wait_shows("raw words of today")) << window.dump();
  window.shot("history-open-1x");
}

// At scale 2 the window is twice as large on the screen (the test's screen is made
// large enough) and every screen is drawn and usable.
TEST_F(SettingsWindow, AtScaleTwoTheWindowAndItsScreensAreDrawnTwiceAsLarge) {
  setenv("GDK_SCALE", "2", 1);
  ProgramRun program(account);
  unsetenv("GDK_SCALE");
  open_settings(program);
  Window window(program, screen);
  ASSERT_TRUE(window.wait_for("heading", "Sign in")) << window.dump() << program.log();
  auto box = screen.window_of(program.pid(), 400);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->width, 2 * 880);
  EXPECT_EQ(box->height, 2 * 640);
  window.measure_scale();
  window.shot("signin-2x");

  ASSERT_TRUE(window.fill("entry", "Email", user.email, user.email)) << window.dump();
  ASSERT_TRUE(window.fill("password text", "Password", user.password, bullets(user.password.size()))) << window.dump();
  ASSERT_TRUE(window.click("push button", "Sign in"));
  ASSERT_TRUE(window.wait_for("push button", "Modes")) << window.dump() << program.log();
  ASSERT_TRUE(window.wait_for("entry", "Profile name")) << window.dump();
  window.shot("modes-2x");
  for (const char* page : {"Configuration", "History"}) {
    ASSERT_TRUE(window.click("push button", page));
    ASSERT_TRUE(pump_until([&] {
      auto e = window.find("push button", page);
      return e && window.position_of(page == std::string("History") ? "Search history" : "Keyboard shortcuts") >= 0;
    }, 20s)) << window.dump();
    window.shot(std::string(page == std::string("History") ? "history" : "configuration") + "-2x");
  }
  ASSERT_TRUE(window.click("push button", "Ada")) << window.dump();
  ASSERT_TRUE(window.wait_shows(user.email)) << window.dump();
  window.shot("account-signed-in-2x");
}

}  // namespace

// Each test runs in a process of its own: libatspi keeps to the accessibility bus it
// first connected to, and each test's session has a bus of its own.
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("VOXKITE_SETTINGS_ONE_TEST")) return RUN_ALL_TESTS();
  setenv("VOXKITE_SETTINGS_ONE_TEST", "1", 1);
  std::vector<std::string> filters;
  const std::string filter = ::testing::GTEST_FLAG(filter);
  if (filter != "*") {
    filters.push_back(filter);
  } else {
    auto* tests = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < tests->total_test_suite_count(); ++i) {
      const auto* suite = tests->GetTestSuite(i);
      for (int j = 0; j < suite->total_test_count(); ++j)
        filters.push_back(std::string(suite->name()) + "." + suite->GetTestInfo(j)->name());
    }
  }
  int failed = 0;
  for (auto& f : filters) {
    std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=" + f};
    std::vector<char*> argv_c;
    for (auto& a : args) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, argv_c[0], nullptr, nullptr, argv_c.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (pid > 0 && WIFSIGNALED(status))
        std::fprintf(stderr, "FAILED: %s (ended by signal %d)\n", f.c_str(), WTERMSIG(status));
      else
        std::fprintf(stderr, "FAILED: %s\n", f.c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
