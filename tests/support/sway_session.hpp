// A headless sway of a test's own, without XWayland or (as sway runs by default) with
// it: its Wayland socket and IPC socket, XWayland's display, and the environment a
// client needs to run on it.
//
// sway refuses to run as root: as root it runs as the user nobody, in a runtime
// folder that user owns (root's clients can still connect). Its seat has no keyboard
// of its own; a test makes its virtual keyboard before it starts a target, or no
// window gets the keyboard focus.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace voxkite::test {

class SwaySession {
 public:
  // None (with the reason in `why`) when sway does not come up within the limit.
  static std::unique_ptr<SwaySession> start(std::string& why, std::chrono::seconds limit = std::chrono::seconds(20),
                                            bool xwayland = false) {
    // XWayland picks a free X display number at sway's start; X servers of other
    // sessions starting at the same moment can take it first, and sway then runs
    // without one: a second start picks another.
    for (int attempt = 0;; ++attempt) {
      auto s = start_once(why, limit, xwayland);
      if (s || !xwayland || attempt == 2) return s;
    }
  }

 private:
  static std::unique_ptr<SwaySession> start_once(std::string& why, std::chrono::seconds limit, bool xwayland) {
    auto s = std::unique_ptr<SwaySession>(new SwaySession);
    char dir[] = "/tmp/voxkite-sway-XXXXXX";
    if (!mkdtemp(dir)) return why = "mkdtemp failed", nullptr;
    s->dir_ = dir;
    const bool root = geteuid() == 0;
    if (root && chown(dir, 65534, 65534) != 0) return why = "chown of the runtime folder failed", nullptr;
    chmod(dir, 0700);
    const std::string config = std::string(dir) + "/config";
    {
      std::ofstream c(config);
      c << (xwayland ? "xwayland enable\n" : "xwayland disable\n") << "output HEADLESS-1 resolution 1280x720\n";
    }
    chmod(config.c_str(), 0644);
    std::vector<std::string> argv;
    if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const char* a : {"sway", "-c"}) argv.emplace_back(a);
    argv.push_back(config);
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "XDG_RUNTIME_DIR=" + s->dir_,
                                    "HOME=" + s->dir_, "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                                    "WLR_RENDERER=pixman"};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = s->log_ = std::string(dir) + "/sway.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int spawned = posix_spawnp(&s->pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return why = "sway could not be started", nullptr;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& e : std::filesystem::directory_iterator(s->dir_)) {
        const auto name = e.path().filename().string();
        if (e.is_socket() && name.starts_with("wayland-")) s->wayland_ = e.path();
        if (e.is_socket() && name.starts_with("sway-ipc.")) s->ipc_ = e.path();
      }
      if (!s->wayland_.empty() && !s->ipc_.empty()) {
        if (!xwayland) return s;
        // sway names XWayland's display in its own environment, which its exec hands
        // on; XWayland runs as sway's user, and lets this process's user in.
        const std::string file = s->dir_ + "/display";
        const passwd* me = getpwuid(geteuid());
        const std::string user = me && me->pw_name ? me->pw_name : "root";
        const std::string ask = "swaymsg -s '" + s->ipc_ + "' -- \"exec sh -c 'xhost +si:localuser:" + user +
                                " >/dev/null 2>&1 || true && printenv DISPLAY > " + file + "'\" >/dev/null";
        if (std::system(ask.c_str()) != 0) return why = "swaymsg exec failed", nullptr;
        // XWayland starts with its first client (xhost): on a busy machine that takes a while.
        const auto display_end = std::chrono::steady_clock::now() + 2 * limit;
        while (std::chrono::steady_clock::now() < display_end) {
          std::ifstream in(file);
          std::string display;
          if (in >> display && display.starts_with(":")) {
            s->display_ = display;
            return s;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return why = "sway named no XWayland display", nullptr;
      }
      int status = 0;
      if (waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
        s->pid_ = -1;
        return why = "sway ended at start: " + tail(log), nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return why = "sway did not come up: " + tail(log), nullptr;
  }

 public:
  ~SwaySession() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // This process talks to the compositor from now on.
  void export_environment() const {
    setenv("WAYLAND_DISPLAY", wayland_.c_str(), 1);
    setenv("SWAYSOCK", ipc_.c_str(), 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    if (display_.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", display_.c_str(), 1);
  }
  // What a Wayland-native GTK client started by the test adds to its environment (an
  // X11 client takes DISPLAY from it).
  std::vector<std::string> client_environment() const {
    std::vector<std::string> env = {"GDK_BACKEND=wayland", "WAYLAND_DISPLAY=" + wayland_, "SWAYSOCK=" + ipc_};
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    return env;
  }
  // XWayland's display; empty without XWayland.
  const std::string& x_display() const { return display_; }
  const std::string& ipc_socket() const { return ipc_; }
  const std::string& log_path() const { return log_; }

 private:
  SwaySession() = default;
  static std::string tail(const std::string& path) {
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 600 ? all.substr(all.size() - 600) : all;
  }

  pid_t pid_ = -1;
  std::string dir_, wayland_, ipc_, log_, display_;
};

}  // namespace voxkite::test
