// The built VoxKite under the test session: the settings window on the X server, the
// tray driven over the session bus (this test stands in for the panel by owning the
// status-notifier watcher and clicks the exported menu), second launches, and quit.
#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"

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

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The panel's side of the tray: org.kde.StatusNotifierWatcher on the session bus.

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

class TrayWatcher {
 public:
  TrayWatcher() {
    thread_ = std::thread([this] { loop(); });
    wait_until([this] { return ready_.load(); }, 10s);
  }
  ~TrayWatcher() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return owned_.load(); }

  struct Item {
    std::string bus_name, path;
  };
  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // The menu items (id, label) of the first registered item, in order.
  std::vector<std::pair<int, std::string>> menu() {
    std::vector<std::pair<int, std::string>> out;
    auto path = menu_path();
    if (!path) return out;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        connection_, items().front().bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) {
      g_clear_error(&error);
      return out;
    }
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      std::string text;
      if (g_variant_lookup(props, "label", "&s", &label)) text = label;
      const char* type = nullptr;
      if (!g_variant_lookup(props, "type", "&s", &type) || std::string(type) != "separator") out.emplace_back(id, text);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // Clicks the menu item with this label. An item that ends the program cannot
  // answer: `answered` off only waits for the click to be sent.
  bool click(const std::string& label, bool answered = true) {
    auto path = menu_path();
    if (!path) return false;
    for (auto& [id, text] : menu()) {
      if (text != label) continue;
      GError* error = nullptr;
      GVariant* r = g_dbus_connection_call_sync(
          connection_, items().front().bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, &error);
      if (!r && !answered) {
        g_clear_error(&error);
        return true;
      }
      if (!r) {
        g_clear_error(&error);
        return false;
      }
      g_variant_unref(r);
      return true;
    }
    return false;
  }

 private:
  std::optional<std::string> menu_path() {
    auto list = items();
    if (list.empty()) return std::nullopt;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(connection_, list.front().bus_name.c_str(), list.front().path.c_str(),
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) {
      g_clear_error(&error);
      return std::nullopt;
    }
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return path;
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<TrayWatcher*>(self_ptr);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      Item item;
      if (service[0] == '/') {
        item = {sender, service};
      } else {
        item = {service, "/StatusNotifierItem"};
      }
      std::lock_guard lock(self->mutex_);
      self->items_.push_back(item);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self_ptr) {
    auto* self = static_cast<TrayWatcher*>(self_ptr);
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (auto& i : self->items_) g_variant_builder_add(&b, "s", (i.bus_name + i.path).c_str());
    return g_variant_builder_end(&b);
  }

  void loop() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    connection_ = address ? g_dbus_connection_new_for_address_sync(
                                address,
                                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                nullptr, nullptr, &error)
                          : nullptr;
    g_free(address);
    if (!connection_) {
      g_clear_error(&error);
      ready_ = true;
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      owned_ = code == 1;
      g_variant_unref(r);
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    ready_ = true;
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_object_unref(connection_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false}, owned_{false};
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::vector<Item> items_;
};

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
}

TEST_F(VoxKiteApp, ASecondLaunchHandsOverEndsWithZeroAndShowsTheSettingsWindow) {
  Program first(dir, {});
  std::optional<XWindowInfo> w;
  ASSERT_TRUE(wait_until([&] { return (w = x.settings_window(first.pid())) && w->viewable; }, 60s)) << first.err();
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
