// The built VoxKite under the test session: the settings window on the X server, the
// tray driven over the session bus (this test stands in for the panel by owning the
// status-notifier watcher and clicks the exported menu), second launches, and quit.
#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tray_watcher.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros (None, Bool, Status) after everything else.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;

namespace {

using voxkite::test::TrayWatcher;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The program's windows as the X server sees them.

struct XWindowInfo {
  Window id = 0;
  bool viewable = false;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool has_min = false;
};

class XServer {
 public:
  // The program's windows come and go while we look at them: a window that is gone
  // by the time its properties are read is skipped, not fatal to the test.
  XServer() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XServer() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // The top-level windows titled `title` of the process `pid`.
  std::vector<XWindowInfo> windows(const std::string& title, pid_t pid) {
    std::vector<XWindowInfo> out;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &n)) return out;
    Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      if (!XFetchName(display_, children[i], &name) || !name) continue;
      std::string got = name;
      XFree(name);
      if (got != title) continue;
      Atom type;
      int format;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      long wpid = -1;
      if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                             &data) == Success && data) {
        if (count == 1) wpid = *reinterpret_cast<long*>(data);
        XFree(data);
      }
      if (wpid != pid) continue;
      XWindowAttributes attrs{};
      XGetWindowAttributes(display_, children[i], &attrs);
      XWindowInfo info;
      info.id = children[i];
      info.viewable = attrs.map_state == IsViewable;
      info.width = attrs.width;
      info.height = attrs.height;
      XSizeHints hints{};
      long supplied = 0;
      if (XGetWMNormalHints(display_, children[i], &hints, &supplied) && (hints.flags & PMinSize)) {
        info.has_min = true;
        info.min_width = hints.min_width;
        info.min_height = hints.min_height;
      }
      out.push_back(info);
    }
    if (children) XFree(children);
    return out;
  }

  // The settings window: the program's "VoxKite" window with a minimum size.
  std::optional<XWindowInfo> settings_window(pid_t pid) {
    // The capsule and toast windows carry the program's title too; they are at most
    // 360 pixels wide, the settings window is never narrower than 720.
    for (auto& w : windows("VoxKite", pid))
      if (w.has_min && w.min_width > 400) return w;
    return std::nullopt;
  }

  // What a window manager's close button sends.
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
  }

 private:
  Display* display_;
};

// ---------------------------------------------------------------------------

class Program {
 public:
  Program(const voxkite::test::TempDir& dir, std::vector<std::string> args) : dir_(dir) {
    const char* build = getenv("VOXKITE_BUILD_DIR");
    std::string exe = std::string(build ? build : ".") + "/VoxKite";
    static int n = 0;
    out_ = dir / ("stdout-" + std::to_string(++n));
    err_ = dir / ("stderr-" + std::to_string(n));
    pid_ = fork();
    if (pid_ == 0) {
      freopen(out_.c_str(), "w", stdout);
      freopen(err_.c_str(), "w", stderr);
      std::vector<char*> argv{exe.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit code once the process has ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    wait_until([&] { return poll(); }, limit);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  bool running() { return !poll(); }
  std::string err() const { return voxkite::fs::read_file(err_).value_or(""); }
  std::string out() const { return voxkite::fs::read_file(out_).value_or(""); }

 private:
  bool poll() {
    if (status_) return true;
    int s = 0;
    if (waitpid(pid_, &s, WNOHANG) == pid_) status_ = s;
    return status_.has_value();
  }
  const voxkite::test::TempDir& dir_;
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class VoxKiteApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Private user folders: the single-instance socket, the scheme registration and
    // the web view's storage of this test stay apart from every other test.
    for (auto sub : {"runtime", "data", "config", "home", "cache", "state"}) std::filesystem::create_directories(dir / sub);
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(watcher.owns_name()) << "another process owns the status-notifier watcher";
  }

  voxkite::test::TempDir dir;
  XServer x;
  TrayWatcher watcher;
};

}  // namespace

TEST_F(VoxKiteApp, StartsWithTheSettingsWindowAndTrayAndQuitsWithCodeZero) {
  Program p(dir, {});
  std::optional<XWindowInfo> w;
  ASSERT_TRUE(wait_until([&] { return (w = x.settings_window(p.pid())) && w->viewable; }, 60s))
      << "the settings window did not come up\n" << p.err();
  EXPECT_EQ(w->width, 880);
  EXPECT_EQ(w->height, 640);
  EXPECT_EQ(w->min_width, 720);
  EXPECT_EQ(w->min_height, 520);

  ASSERT_TRUE(wait_until([&] { return watcher.menu().size() == 5; }, 20s)) << "the tray menu was not exported";
  std::vector<std::string> labels;
  for (auto& [id, label] : watcher.menu()) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Start Recording", "Settings", "Check for updates", "About VoxKite", "Quit"}));
  EXPECT_EQ(watcher.items().size(), 1u);

  // Closing the window hides it; the process and the tray go on.
  x.request_close(w->id);
  ASSERT_TRUE(wait_until([&] { return (w = x.settings_window(p.pid())) && !w->viewable; }, 10s));
  EXPECT_TRUE(p.running());
  // "Settings" brings the same window back.
  ASSERT_TRUE(watcher.click("Settings"));
  ASSERT_TRUE(wait_until([&] {
    auto again = x.settings_window(p.pid());
    return again && again->viewable && again->id == w->id;
  }, 10s));

  // "About VoxKite" opens the About box without blocking the program.
  ASSERT_TRUE(watcher.click("About VoxKite"));
  ASSERT_TRUE(wait_until([&] {
    for (auto& d : x.windows("About VoxKite", p.pid()))
      if (d.viewable) return true;
    return false;
  }, 10s));
  ASSERT_TRUE(watcher.click("Settings")) << "the menu answers while the About box is open";
  // The start has opened the sound system (the microphone's warm-up) before it quits.
  EXPECT_TRUE(wait_until([&] { return p.out().find("[zerin] mic warm-up complete") != std::string::npos; }, 20s))
      << p.out() << p.err();

  ASSERT_TRUE(watcher.click("Quit", false));
  EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << p.err();

  // A first start on a clean account: the unconfigured build says so, the settings
  // come from the signed-out user's folder, and nothing of this start is mistaken
  // for an older installation's data.
  std::string err = p.err();
  EXPECT_NE(err.find("[voxkite] Sentry disabled (VOXKITE_SENTRY_DSN is empty)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[zerin] no config.json found; using default hotkey \"CmdOrCtrl+Shift+Space\"\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("moved local data"), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "VoxKite" / "users" / "_logged_out"));
  // Every line on stderr is the program's own: no library's probing of sound devices
  // (or anything else) gets there.
  std::vector<std::string> foreign;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    if (!line.empty() && !line.starts_with("[voxkite] ") && !line.starts_with("[zerin] ")) foreign.push_back(line);
    at = end + 1;
  }
  EXPECT_EQ(foreign.size(), 0u) << "lines on stderr that are not the program's:\n" << err;
}

TEST_F(VoxKiteApp, ASecondLaunchHandsOverEndsWithZeroAndShowsTheSettingsWindow) {
  Program first(dir, {});
  std::optional<XWindowInfo> w;
  ASSERT_TRUE(wait_until([&] { return (w = x.settings_window(first.pid())) && w->viewable; }, 60s)) << first.err();
  // The tray registers on its own after the window shows: the second launch comes
  // once it has, so that a second icon would be seen beside it.
  ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); }, 20s)) << "the tray never registered";
  x.request_close(w->id);
  ASSERT_TRUE(wait_until([&] { return (w = x.settings_window(first.pid())) && !w->viewable; }, 10s));

  Program second(dir, {"voxkite://auth/callback?code=abc"});
  EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0)) << second.err();
  EXPECT_TRUE(second.out().empty());
  EXPECT_TRUE(x.windows("VoxKite", second.pid()).empty()) << "the second launch shows nothing";
  // The running instance got the hand-over: its settings window is in front again.
  EXPECT_TRUE(wait_until([&] { return (w = x.settings_window(first.pid())) && w->viewable; }, 10s));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(watcher.items().size(), 1u) << "no second tray icon";

  // The scheme is registered for this user at start.
  auto entry = voxkite::fs::read_file(dir / "data" / "applications" / "voxkite-url-handler.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/voxkite;"), std::string::npos);

  ASSERT_TRUE(watcher.click("Quit", false));
  EXPECT_EQ(first.wait_exit(20s), std::optional<int>(0));
}
