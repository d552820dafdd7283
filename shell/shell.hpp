// Our web-view application shell: windows by label that host the embedded page,
// named commands from the page, events to the page, the shared-state registry,
// main-thread hand-off, tray, dialogs, single-instance guard, URL scheme, opener and
// process control. The core sees only this header; shell/gtk/ implements it on
// GTK 3 + WebKitGTK.
//
// Thread rules, stated per member below: "any thread" members may be called from any
// thread; "main thread" members only from the thread that runs the event loop (hand
// the work over with `App::run_on_main_thread`).
//
// The page interface (injected into every window at document start, shell/gtk/page_interface.cpp):
//   window.__VOXKITE__.invoke(name, args)   → Promise of the JSON result; rejects with
//                                             the error value (a string for our commands)
//   window.__VOXKITE__.listen(event, fn)    → Promise of an unlisten function; fn gets
//                                             {event, id, payload}
//   window.__VOXKITE__.label                → this window's label
//   window.__VOXKITE__.window.close()/hide()
//   window.__VOXKITE__.openUrl(url)         → default browser; mailto:, tel:, http(s):// only
//   window.__VOXKITE__.onOpenUrl(fn)        → Promise of an unlisten function; fn gets the
//                                             list of URLs the URL-scheme facility received
//   data-voxkite-drag-region attribute       → pressing the element moves the window,
//                                             a double click toggles maximise
#pragma once

#include "shell/state_registry.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::shell {

using Json = nlohmann::ordered_json;
using Result = std::expected<void, std::string>;

// ---------------------------------------------------------------------------
// The application context: everything the shell is told once, before any window.

struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // a path of the embedded page
  std::string title;
  double width = 800;   // logical pixels, inner size
  double height = 600;
  std::optional<std::pair<double, double>> min_size;
  std::optional<std::pair<double, double>> max_size;
  std::optional<std::pair<double, double>> position;  // none: the system places it
  bool center = false;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  // Floats above every window, placed by the program (the capsule, the toast, the
  // preview). On a Wayland display with the layer-shell protocol it is a layer
  // surface, since a Wayland window cannot place itself; one that takes no focus is
  // an unmanaged window on an XWayland display whose compositor would otherwise
  // centre it and give it the keyboard (sway).
  bool desktop_overlay = false;
};

// One file of the page, ready to serve.
struct PageAsset {
  std::string content_type;
  std::string bytes;
};
// Path ("/index.html", "/assets/x.js") → the file, or a reason it cannot be served.
using AssetResolver = std::function<std::expected<PageAsset, std::string>(std::string_view path)>;

// Which of the shell's own commands ("plugin:window|close") each window may call.
struct GrantEntry {
  std::vector<std::string> windows;  // glob patterns over window labels
};
struct ScopeLists {
  std::vector<Json> allowed;
  std::vector<Json> denied;
};
struct Authority {
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::string, ScopeLists> global_scopes;  // by plugin name ("opener")

  // True when `key` is allowed for a window labelled `label` and not denied.
  bool allows(std::string_view key, std::string_view label) const;
  // The opener's URL scope: an allowed {"url": pattern} matches and no denied one does.
  bool url_in_scope(std::string_view plugin, std::string_view url) const;
};
// Glob over labels and URLs: '*' any run, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  std::string product_name;
  std::string identifier;        // names the per-user data folder
  PackageInfo package;
  std::vector<WindowConfig> windows;  // created (hidden or shown) when the loop is ready
  Json plugins = Json::object();      // facility settings by facility name
  AssetResolver assets;
  // Default window icon (PNG); the shell gives it to every window at 16 x 16.
  std::vector<std::uint8_t> window_icon_png;
  Authority authority;
};

// ---------------------------------------------------------------------------
// Windows

struct Size {
  double width = 0;
  double height = 0;
};
struct Position {
  double x = 0;
  double y = 0;
};
struct Monitor {
  std::string name;
  std::int32_t x = 0, y = 0;         // physical pixels
  std::uint32_t width = 0, height = 0;
  double scale_factor = 1;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // CloseRequested only: keep the window open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool prevented_ = false;
};

// Main thread only, every member.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result show() = 0;
  virtual Result hide() = 0;
  virtual Result set_focus() = 0;
  virtual Result unminimize() = 0;
  virtual Result minimize() = 0;
  virtual Result toggle_maximize() = 0;
  // Asks to close: the window-event handler sees CloseRequested first.
  virtual Result close() = 0;
  virtual Result destroy() = 0;
  virtual Result set_size(Size logical) = 0;
  virtual Result set_position(Position logical) = 0;
  virtual Result center() = 0;
  virtual Result set_title(std::string_view title) = 0;
  // Runs the script in the page; the result is not read back. Scripts asked for
  // while the page loads wait for it and then run in order.
  virtual Result eval(std::string_view script) = 0;
  // Runs the script and hands its value (JSON text of the completion value, or the
  // exception text) to `done` on the main thread; waits for the page like `eval`.
  virtual void eval_with_result(std::string_view script,
                                std::function<void(std::expected<std::string, std::string>)> done) = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;
  virtual std::string title() const = 0;
  virtual double scale_factor() const = 0;
  virtual Size inner_size() const = 0;        // physical pixels
  virtual Position outer_position() const = 0;  // physical pixels
  virtual std::optional<Monitor> current_monitor() const = 0;
  // The page's current address.
  virtual std::string url() const = 0;

  // For the small windows that must never take part in the user's work (capsule,
  // toast, preview); a shell without them says so.
  virtual Result set_always_on_top(bool) { return std::unexpected(std::string("not supported")); }
  virtual Result set_visible_on_all_workspaces(bool) { return std::unexpected(std::string("not supported")); }
  // On: mouse input passes through the window to the windows beneath.
  virtual Result set_ignore_cursor_events(bool) { return std::unexpected(std::string("not supported")); }
  // A fully transparent background for the window and its page.
  virtual Result set_transparent_background() { return std::unexpected(std::string("not supported")); }
};

// ---------------------------------------------------------------------------
// Commands from the page

// One-shot answer channel of a page call. Any thread; the first answer wins, later
// ones are ignored. A call dropped without an answer is rejected with
// "command {} was dropped without an answer" so that the page never hangs.
class Responder {
 public:
  struct Channel {
    virtual ~Channel() = default;
    virtual void send(bool ok, std::string json_text) = 0;  // any thread
  };
  Responder() = default;
  Responder(std::string command, std::shared_ptr<Channel> channel);
  // Resolves with a JSON text (the successful result).
  void resolve(std::string json_text) const;
  // Rejects with a JSON value (for our commands always a string).
  void reject(const Json& value) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class App;

struct Invoke {
  std::string command;
  // The JSON arguments; none when the page sent a raw byte payload.
  std::optional<json::Node> args;
  std::string window_label;
  App* app = nullptr;
  Responder responder;
};
// Returns false when no command has the name; the shell then answers
// "Command {} not found" itself. True: the handler answers (now or later) exactly once.
using InvokeHandler = std::function<bool(Invoke&)>;

// ---------------------------------------------------------------------------
// Tray and menus (main thread)

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  // Main thread only.
  virtual Result set_text(std::string_view text) = 0;
  virtual std::string text() const = 0;
};
class Menu {
 public:
  virtual ~Menu() = default;
};
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<std::uint8_t> png;  // the encoded form it came from
};
struct TrayConfig {
  std::string id;
  Image icon;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = true;
  // Main thread; the clicked item's id.
  std::function<void(App&, const std::string& item_id)> on_menu_event;
  // Main thread: a tray host (the panel that shows tray icons) came or went; the
  // tray's menu is seen only while one is there.
  std::function<void(App&, bool present)> on_host_changed;
};
class Tray {
 public:
  virtual ~Tray() = default;
  // Whether a tray host shows the icon now; none while that is not known yet.
  virtual std::optional<bool> host_present() const { return std::nullopt; }
};

struct MessageDialog {
  std::string title;
  std::string message;
  // Info only: the program shows the About box with the information icon and OK.
};

// ---------------------------------------------------------------------------
// The application handle: reaches states, windows, events and facilities.

class App {
 public:
  virtual ~App() = default;

  // Shared states (any thread).
  StateRegistry& states() { return states_; }
  template <typename T>
  bool manage(T value) {
    return states_.manage(std::move(value));
  }
  template <typename T, typename... Args>
  bool emplace(Args&&... args) {
    return states_.emplace<T>(std::forward<Args>(args)...);
  }
  template <typename T>
  T& state() const {
    return states_.get<T>();
  }
  template <typename T>
  T* try_state() const {
    return states_.try_get<T>();
  }

  virtual const Context& context() const = 0;

  // Main-thread hand-off (any thread): runs `work` at once when called on the main
  // thread, else queues it on the event loop, run there in the order posted. Fails
  // when the event loop is gone.
  virtual Result run_on_main_thread(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;
  // Start-up work that the first window on screen need not wait for (main thread):
  // runs on the main thread once the first window has come on screen, or after a
  // short while when none does. A shell that cannot tell runs it at once.
  virtual void after_first_window(std::function<void()> work) { work(); }

  // Windows (main thread).
  virtual Window* get_window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  virtual std::expected<Window*, std::string> create_window(const WindowConfig& config) = 0;

  // Events (any thread): to every window, or to the windows with this label. A window
  // whose page is still loading gets them once it has loaded, in the order sent.
  virtual Result emit(std::string_view event, const Json& payload) = 0;
  virtual Result emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // Monitors and the pointer (main thread).
  virtual std::vector<Monitor> available_monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::optional<Monitor> monitor_from_point(Position physical) = 0;
  virtual std::optional<Position> cursor_position() = 0;
  // Main thread: `changed` runs on the main thread each time a monitor is added,
  // removed, moved, resized or rescaled, for the life of the event loop. False when
  // this shell cannot tell (the caller must then look for changes itself).
  virtual bool on_monitors_changed(std::function<void()> changed) {
    (void)changed;
    return false;
  }

  // Tray and menus (main thread).
  virtual std::expected<std::shared_ptr<MenuItem>, std::string> create_menu_item(std::string id, std::string text) = 0;
  virtual std::expected<std::shared_ptr<Menu>, std::string> create_menu(
      const std::vector<std::shared_ptr<MenuItem>>& items) = 0;
  virtual std::expected<Image, std::string> decode_png(const std::uint8_t* data, std::size_t size) = 0;
  virtual std::expected<std::shared_ptr<Tray>, std::string> create_tray(TrayConfig config) = 0;

  // Non-blocking message dialog (main thread); the button's result is ignored.
  virtual void show_message_dialog(const MessageDialog& dialog) = 0;

  // Opener (any thread): the default browser, for URLs in the opener's scope only;
  // otherwise "Not allowed to open url {url}".
  virtual Result open_url(std::string_view url) = 0;

  // URL scheme (main thread): registers the configured schemes for the current user.
  virtual Result register_url_schemes() = 0;
  // Hands a launch's arguments to the URL-scheme facility, which sends
  // "deep-link://new-url" with the URLs of its schemes (main thread).
  virtual void handle_deep_link_arguments(const std::vector<std::string>& args) = 0;

  // Process control (any thread). `exit` ends the event loop and the process with
  // `code`; `restart` starts the program anew and ends this process.
  [[noreturn]] virtual void exit(int code) = 0;
  [[noreturn]] virtual void restart() = 0;

  // <$XDG_DATA_HOME or ~/.local/share>/<identifier>
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;

 private:
  StateRegistry states_;
};

// ---------------------------------------------------------------------------
// Assembly

class Application {
 public:
  virtual ~Application() = default;
  virtual App& handle() = 0;
  // Runs the event loop on this thread; ends the process when the loop ends.
  [[noreturn]] virtual void run() = 0;
  // The ready step alone (declared windows, setup hook, single-instance listener), for
  // a loop that is iterated elsewhere (tests drive the default main context).
  virtual Result start() = 0;
};

using SecondInstanceCallback =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

// A desktop command handed over by a later launch, as the running program takes it:
// the action to run once the launch has its answer, or the sentence that refuses it
// (the launch shows that sentence).
using CommandAction = std::expected<std::function<void()>, std::string>;

// Why a launch's desktop command did not get through: no program runs, it did not
// answer in time (the command is then never run), it refused the command, or the
// socket cannot be used. `sentence` is for the user.
struct CommandFailure {
  enum class Kind { NotRunning, NoAnswer, Refused, Unusable };
  Kind kind = Kind::NoAnswer;
  std::string sentence;
};

// How `Builder::build` starts its error when no display opens: the user's session,
// not a fault of the program (the sentence goes on with what was tried).
inline constexpr std::string_view kNoDisplayError = "VoxKite found no display to open: ";

// Facilities are initialised in the order they are registered.
enum class Facility { SingleInstance, Opener, Process, Dialogs, DeepLink };

class Builder {
 public:
  Builder& single_instance(SecondInstanceCallback on_second_instance);
  // What a desktop command handed over by a later launch (`send_command`) is: asked
  // on the single-instance listener's thread, at once, so it must not block; the
  // action it gives runs there once the launch has the answer.
  Builder& desktop_commands(std::function<CommandAction(App&, const std::string& command)> handler);
  // With `open_links_in_browser`, the page's link clicks that target a new window (or
  // are made with Ctrl or Shift) open in the default browser.
  Builder& opener(bool open_links_in_browser);
  Builder& process();
  Builder& dialogs();
  Builder& deep_link();
  Builder& setup(std::function<void(App&)> hook);
  Builder& on_window_event(std::function<void(Window&, WindowEvent&)> handler);
  Builder& invoke_handler(InvokeHandler handler);

  // Builds the event loop, the core facilities and then each registered facility in
  // order. A second launch (single-instance guard) hands its arguments over and ends
  // the process with exit code 0 here, before any window exists.
  std::expected<std::unique_ptr<Application>, std::string> build(Context context);

  struct Options {
    std::vector<Facility> facilities;
    SecondInstanceCallback on_second_instance;
    std::function<CommandAction(App&, const std::string&)> on_command;
    bool open_links_in_browser = false;
    std::function<void(App&)> setup;
    std::function<void(Window&, WindowEvent&)> on_window_event;
    InvokeHandler invoke_handler;
  };

 private:
  Options options_;
};

// Hands a desktop command (its flag, "--toggle-dictation") to the running instance of
// `identifier` and waits, bounded, for its receipt; starts nothing of the shell (no
// GTK), so that a key bound by the desktop acts at once. A command reported as failed
// is never run.
std::expected<void, CommandFailure> send_command_to_running_instance(const std::string& identifier,
                                                                     const std::string& command);

// The custom scheme the page is served on: "voxkite-page://localhost/index.html".
inline constexpr std::string_view kPageScheme = "voxkite-page";
inline constexpr std::string_view kPageOrigin = "voxkite-page://localhost";

}  // namespace voxkite::shell
