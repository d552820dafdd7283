// A GTK text window in a process of its own, for tests and measurements of typing,
// pasting and selection reading into another application: the test program starts
// itself again in target mode (VOXKITE_INSERTION_TARGET=entry|readonly|textview),
// visible to the accessibility layer. The target writes "WINDOW <xid>" once shown,
// "READY" once focused and named the active window and "TEXT <hex>" after each change; "CLEAR" on its standard input empties an entry, "IMAGE" puts an image on the
// clipboard, "COPY <hex>" a text. Each key pressed with Control is said as "CHORD
// <keysym name>" (what the application read: "v" for a paste, "k" where a paste key
// went out under the wrong layout).
//
// A program that uses it calls `run_target_if_asked()` before anything else (a
// static initializer is enough).
#pragma once

#include "tests/support/fake_shell.hpp"

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
// From gdk/gdkx.h, whose X11 macros (None, Status, ...) would clash with the tests' names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);
extern "C" gboolean gdk_x11_screen_supports_net_wm_hint(GdkScreen* screen, GdkAtom property);

namespace voxkite::test {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Target mode: a GTK window that reports its text on stdout ("TEXT <hex>") and
// says "READY" once it has the focus.

inline std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
  return out;
}
inline std::string unhex(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}
inline void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

inline void on_buffer_changed(GtkTextBuffer* b, gpointer) {
  GtkTextIter s, e;
  gtk_text_buffer_get_bounds(b, &s, &e);
  gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
  report("TEXT " + hex(t));
  g_free(t);
}
inline void on_entry_changed(GtkEditable* e, gpointer) { report("TEXT " + hex(gtk_entry_get_text(GTK_ENTRY(e)))); }
// Whether the window manager names `window` the active window (as the program's
// foreground check reads it); true where no window manager says.
inline bool on_x11(GtkWidget* widget) {
  return std::string_view(G_OBJECT_TYPE_NAME(gtk_widget_get_display(widget))) == "GdkX11Display";
}
inline bool named_active(GtkWidget* window) {
  if (!on_x11(window)) return true;  // a Wayland compositor names no active window to clients
  GdkScreen* screen = gtk_widget_get_screen(window);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkWindow* active = gdk_screen_get_active_window(screen);
  G_GNUC_END_IGNORE_DEPRECATIONS
  const bool ours = active && active == gtk_widget_get_window(window);
  if (active) g_object_unref(active);
  return ours || (!active && !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")));
}
// "READY" once the window has the keyboard focus and the window manager has made it
// the active window: openbox sets _NET_ACTIVE_WINDOW when it handles the window's
// focus-in, which a loaded machine can put after a key the test sends.
inline gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer) {
  g_timeout_add(5, +[](gpointer w) -> gboolean {
    auto* window = static_cast<GtkWidget*>(w);
    if (!gtk_window_is_active(GTK_WINDOW(window))) return G_SOURCE_REMOVE;  // gone elsewhere meanwhile
    if (!named_active(window)) return G_SOURCE_CONTINUE;
    report("READY");
    return G_SOURCE_REMOVE;
  }, window);
  return FALSE;
}
inline void on_destroy(GtkWidget*, gpointer) { _exit(0); }
inline gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  if (event->state & GDK_CONTROL_MASK)
    if (const char* name = gdk_keyval_name(gdk_keyval_to_lower(event->keyval))) report(std::string("CHORD ") + name);
  return FALSE;
}
// "CLEAR" on standard input empties the field.
inline gboolean on_command(GIOChannel* channel, GIOCondition, gpointer field) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) _exit(0);
  if (std::string_view(line).starts_with("CLEAR") && GTK_IS_ENTRY(field)) gtk_entry_set_text(GTK_ENTRY(field), "");
  // "COPY <hex>": the user copies a text in this program.
  if (std::string_view(line).starts_with("COPY ")) {
    std::string text = unhex(std::string_view(line).substr(5, std::strlen(line) - 6));
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  }
  // "LOOKUP <keysym name>": how many keys of the keyboard map this program holds
  // now type it.
  if (std::string_view(line).starts_with("LOOKUP ")) {
    const std::string name(std::string_view(line).substr(7, std::strlen(line) - 8));
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                           gdk_keyval_from_name(name.c_str()), &keys, &n))
      n = 0;
    g_free(keys);
    report("LOOKUP " + name + " " + std::to_string(n));
  }
  if (std::string_view(line).starts_with("IMAGE")) {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
    gdk_pixbuf_fill(image, 0xff0000ff);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), image);
    g_object_unref(image);
  }
  g_free(line);
  return TRUE;
}

[[noreturn]] inline void run_target(const std::string& kind) {
  g_set_prgname("voxkite-target");
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), ("target " + kind).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  GtkWidget* field = nullptr;
  if (kind == "textview") {
    field = gtk_text_view_new();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    gtk_text_buffer_set_text(buffer, "alpha quick brown omega", -1);
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, 6);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, 17);
    gtk_text_buffer_select_range(buffer, &start, &end);
    g_signal_connect(buffer, "changed", G_CALLBACK(on_buffer_changed), nullptr);
  } else {
    field = gtk_entry_new();
    if (kind == "readonly") {
      gtk_entry_set_text(GTK_ENTRY(field), "fixed");
      gtk_editable_set_editable(GTK_EDITABLE(field), FALSE);
    }
    g_signal_connect(field, "changed", G_CALLBACK(on_entry_changed), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), field);
  GIOChannel* commands = g_io_channel_unix_new(0);
  g_io_add_watch(commands, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, field);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  gtk_widget_show_all(window);
  if (on_x11(window)) report("WINDOW " + std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
  gtk_widget_grab_focus(field);
  if (kind == "textview") {
    // Focusing a text view keeps its selection; make sure it is the one we set.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, 6);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, 17);
    gtk_text_buffer_select_range(buffer, &start, &end);
  }
  gtk_main();
  _exit(0);
}


// ---------------------------------------------------------------------------
// The test side

// Runs the GLib main loop on this (the main) thread until `pred` holds.
template <typename Pred>
inline bool pump_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs `work` on a thread of its own while this thread runs the GLib main loop (work
// that hands steps to the main thread, as the paste keys do, needs it); true when the
// work ended within `limit`. The thread is joined either way.
inline bool beside_main_loop(const std::function<void()>& work, std::chrono::milliseconds limit = 10s) {
  std::atomic<bool> done{false};
  std::thread job([&] {
    work();
    done = true;
  });
  const bool in_time = pump_until([&] { return done.load(); }, limit);
  job.join();
  return in_time;
}

// A shell handle whose main-thread hand-off goes through the GLib main loop.
class LoopApp : public FakeApp {
 public:
  shell::Result run_on_main_thread(std::function<void()> work) override {
    if (on_main_thread()) {
      work();
      return {};
    }
    auto* boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return {};
  }
};

class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env_extra, bool capture) {
    // An extra entry replaces the inherited one of its name (the first of a name wins).
    auto replaced = [&](std::string_view entry) {
      for (const auto& e : env_extra)
        if (auto eq = e.find('='); eq != std::string::npos && entry.starts_with(std::string_view(e).substr(0, eq + 1)))
          return true;
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("NO_AT_BRIDGE=") && !replaced(*e)) env.emplace_back(*e);
    for (auto& e : env_extra) env.push_back(e);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1}, in[2] = {-1, -1};
    if (capture) {
      if (pipe(fds) != 0 || pipe(in) != 0) return;
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_addclose(&actions, in[1]);
    }
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      close(fds[1]);
      close(in[0]);
      stdin_ = in[1];
      reader_ = std::thread([this, fd = fds[0]] {
        std::string buffer;
        char chunk[4096];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
          buffer.append(chunk, static_cast<std::size_t>(n));
          for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
            std::string line = buffer.substr(0, nl);
            std::lock_guard lock(mutex_);
            if (line == "READY") ready_ = true;
            if (line.starts_with("WINDOW ")) window_ = std::stoull(line.substr(7));
            if (line.starts_with("TEXT ")) text_ = unhex(line.substr(5));
            if (line.starts_with("CHORD ")) chords_.push_back(line.substr(6));
            if (line.starts_with("LOOKUP ")) lookups_.push_back(line.substr(7));
          }
        }
        close(fd);
      });
    }
  }
  ~Process() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // A line to the target's standard input.
  void command(const std::string& line) {
    if (stdin_ >= 0) (void)!write(stdin_, (line + "\n").data(), line.size() + 1);
  }
  void forget_text() {
    std::lock_guard lock(mutex_);
    text_.reset();
  }
  bool ready() {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  // The target's top-level X window, once it has said so.
  std::optional<unsigned long long> window() {
    std::lock_guard lock(mutex_);
    return window_;
  }
  std::optional<std::string> text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The answers to LOOKUP, in order ("<name> <keys>").
  std::vector<std::string> lookups() {
    std::lock_guard lock(mutex_);
    return lookups_;
  }
  // The keys the target read with Control held, in order.
  std::vector<std::string> chords() {
    std::lock_guard lock(mutex_);
    return chords_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  bool ready_ = false;
  std::optional<unsigned long long> window_;
  std::optional<std::string> text_;
  std::vector<std::string> chords_;
  std::vector<std::string> lookups_;
};

inline std::unique_ptr<Process> start_target(const std::string& kind) {
  return std::make_unique<Process>(std::vector<std::string>{"/proc/self/exe"},
                                   std::vector<std::string>{"VOXKITE_INSERTION_TARGET=" + kind}, true);
}


inline bool run_target_if_asked() {
  if (const char* kind = std::getenv("VOXKITE_INSERTION_TARGET")) run_target(kind);
  return false;
}

}  // namespace voxkite::test
