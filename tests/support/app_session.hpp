// The built program as a user meets it, for app tests and measurements: the
// loopback build of VoxKite (VOXKITE_LOOPBACK_PROGRAM) copied into an install folder
// of its own and started with a private HOME, XDG folders, runtime folder and session
// bus (no secret store, no service activation), its standard output and error kept
// in files; keys pressed through XTest; speech made with espeak-ng and played into
// the session's virtual microphone; the clipboard read and set through GTK.
//
// Waits run the GLib main loop of the calling thread (the clipboard this process
// owns is served while it waits), so call them from the main thread after
// `gtk_init`.
#pragma once

#include "base/fs.hpp"
#include "tests/support/private_keyring.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_target.hpp"

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

// The few Xlib and XTest calls the keyboard needs, declared as the libraries do:
// their headers' macros (None, Bool, Status) break the stand-ins' headers.
extern "C" {
typedef struct _XDisplay Display;
Display* XOpenDisplay(const char*);
int XCloseDisplay(Display*);
int XFlush(Display*);
unsigned char XKeysymToKeycode(Display*, unsigned long);
int XTestFakeKeyEvent(Display*, unsigned int, int, unsigned long);
}

namespace voxkite::test {

// A fresh user account on this machine: home, XDG folders, runtime folder, a session
// bus of its own, and an install folder holding the loopback program.
class UserAccount {
 public:
  // `keyring`: what answers as the desktop's secret store on the account's bus.
  explicit UserAccount(PrivateKeyring::Keyring keyring = PrivateKeyring::Keyring::None) {
    for (auto sub : {"home", "config", "data", "cache", "state", "runtime", "install/VoxKite"})
      std::filesystem::create_directories(dir / sub);
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    const char* program = std::getenv("VOXKITE_LOOPBACK_PROGRAM");
    if (!program || !std::filesystem::exists(program)) {
      problem_ = "VOXKITE_LOOPBACK_PROGRAM does not name the loopback build of the program";
      return;
    }
    std::filesystem::copy_file(program, executable(), std::filesystem::copy_options::overwrite_existing);
    // The launcher starts the program beside it.
    auto main = std::filesystem::path(program).parent_path() / "VoxKite-main";
    if (std::filesystem::exists(main))
      std::filesystem::copy_file(main, executable().parent_path() / "VoxKite-main",
                                 std::filesystem::copy_options::overwrite_existing);
    problem_ = bus_.start(keyring);
  }
  // Why the account could not be set up; none when it is ready.
  const std::optional<std::string>& problem() const { return problem_; }

  std::filesystem::path executable() const { return dir / "install" / "VoxKite" / "VoxKite"; }
  std::filesystem::path app_data() const { return dir / "data" / "VoxKite"; }
  std::filesystem::path user_folder(const std::string& user_id) const { return app_data() / "users" / user_id; }

  // The environment the program starts with: this process's, with the account's folders and bus.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      // The kind of desktop is the session's, not the account's folders.
      const bool desktop = v.starts_with("XDG_SESSION_TYPE=") || v.starts_with("XDG_CURRENT_DESKTOP=");
      if (v.starts_with("HOME=") || (v.starts_with("XDG_") && !desktop) || v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        continue;
      if (accessibility_bridge && v.starts_with("NO_AT_BRIDGE=")) continue;
      env.emplace_back(v);
    }
    env.push_back("HOME=" + (dir / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    env.push_back("XDG_STATE_HOME=" + (dir / "state").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    return env;
  }

  TempDir dir;
  PrivateKeyring& keyring() { return bus_; }
  // Programs started in the account load GTK's accessibility bridge, as every desktop
  // has it; the test session turns it off for everything else.
  bool accessibility_bridge = false;

 private:
  PrivateKeyring bus_;  // exports its address into this process's environment
  std::optional<std::string> problem_;
};

// One run of the program in an account, stopped (and reaped) at destruction.
class ProgramRun {
 public:
  explicit ProgramRun(const UserAccount& account, std::vector<std::string> args = {}) {
    static int runs = 0;
    ++runs;
    out_ = account.dir / ("stdout-" + std::to_string(runs));
    err_ = account.dir / ("stderr-" + std::to_string(runs));
    std::vector<std::string> argv{account.executable().string()};
    for (auto& a : args) argv.push_back(std::move(a));
    std::vector<std::string> env = account.environment();
    std::vector<char*> args_c, env_c;
    for (auto& a : argv) args_c.push_back(a.data());
    args_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The stand-ins' listening sockets stay with this process: a program (or one of
    // its helpers) that outlived its run must not keep their fixed ports taken.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    started_at_ = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, args_c[0], &actions, nullptr, args_c.data(), env_c.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramRun() { stop(); }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  bool running() { return pid_ > 0 && !reaped(); }
  std::string out() const { return fs::read_file(out_).value_or(""); }
  std::string err() const { return fs::read_file(err_).value_or(""); }
  // Both streams, for failure messages.
  std::string log() const { return "--- stdout\n" + out() + "--- stderr\n" + err(); }
  bool logged(const std::string& text) const {
    return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
  }
  // Waits (running the main loop) until either stream holds `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return pump_until([&] { return logged(text) || !running(); }, limit) && logged(text);
  }
  // Waits (running the main loop) until `text` stands at least `n` times in the streams.
  bool wait_log_count(const std::string& text, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return pump_until([&] { return count(text) >= n || !running(); }, limit) && count(text) >= n;
  }
  // How many times `text` stands in either stream.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& s : {out(), err()})
      for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
    return n;
  }

  // SIGTERM, then SIGKILL after a bounded wait.
  void stop() {
    if (pid_ <= 0 || reaped()) return;
    ::kill(pid_, SIGTERM);
    if (!pump_until([&] { return reaped(); }, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      int s = 0;
      ::waitpid(pid_, &s, 0);
      status_ = s;
    }
  }
  // The exit code once the process has ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    pump_until([&] { return reaped(); }, limit);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

 private:
  bool reaped() {
    if (status_) return true;
    int s = 0;
    if (::waitpid(pid_, &s, WNOHANG) == pid_) status_ = s;
    return status_.has_value();
  }

  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_at_;
};

// Keys by their X key symbols.
namespace key {
inline constexpr unsigned long kAltRight = 0xffea;
inline constexpr unsigned long kControlLeft = 0xffe3;
inline constexpr unsigned long kShiftLeft = 0xffe1;
inline constexpr unsigned long kEscape = 0xff1b;
inline constexpr unsigned long kSpace = 0x20;
inline constexpr unsigned long kLetterE = 0x65;
inline constexpr unsigned long kLetterA = 0x61;
inline constexpr unsigned long kLetterC = 0x63;
}  // namespace key

// Keys as a person presses them, through XTest on this process's own connection.
class Keyboard {
 public:
  using KeySym = unsigned long;
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void press(KeySym key) { send(key, true); }
  void release(KeySym key) { send(key, false); }
  void tap(KeySym key) {
    press(key);
    release(key);
  }
  // A combination: the modifiers held while the last key is tapped.
  void chord(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) press(k);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) release(*it);
  }

 private:
  void send(KeySym key, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), down ? 1 : 0, 0);
    XFlush(display_);
  }
  Display* display_;
};

// Runs a command to its end with this process's environment; its exit code (-1 when it could not start).
inline int run_command(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // Keep serving what this process owns (the clipboard) while the command runs.
  pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Speech for the virtual microphone: espeak-ng writes it once per text into `folder`.
inline std::optional<std::filesystem::path> speech_file(const std::filesystem::path& folder, const std::string& text) {
  auto file = folder / ("speech-" + hex(text).substr(0, 32) + ".wav");
  if (!std::filesystem::exists(file) && run_command({"espeak-ng", "-s", "150", "-w", file.string(), text}) != 0)
    return std::nullopt;
  return file;
}
// Plays the file into the microphone ("micfeed" of the test session) and returns once it has played.
inline bool play_into_microphone(const std::filesystem::path& wav) {
  return run_command({"paplay", "-d", "micfeed", wav.string()}) == 0;
}

// The CLIPBOARD selection as this process sees it (GTK, main thread).
inline void set_clipboard(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
}
inline std::optional<std::string> clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!text) return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
}

}  // namespace voxkite::test
