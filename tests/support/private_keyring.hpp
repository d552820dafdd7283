// A private session bus for one test program, without service activation (nothing
// starts on the bus unless the test starts it), optionally with GNOME Keyring's
// Secret Service on it. The program's own environment is pointed at the bus, so
// libsecret in this process uses it; call `start` before the first libsecret call.
// Everything started is stopped by process id.
#pragma once

#include "tests/support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace voxkite::test {

class PrivateKeyring {
 public:
  enum class Keyring {
    None,      // a bus with no Secret Service on it
    Locked,    // the service without a login keyring (what a fresh desktop session has)
    Unlocked,  // the service with a login keyring created and unlocked
    // Locked, with the desktop's prompter on the bus: a call that needs the keyring
    // shows its dialog on the display and waits for a person who never answers.
    LockedWithPrompter,
  };

  // The reason the session could not be set up; none when it is ready.
  std::optional<std::string> start(Keyring keyring) {
    if (!on_path("dbus-daemon")) return "dbus-daemon is not installed";
    if (keyring != Keyring::None && !on_path("gnome-keyring-daemon")) return "gnome-keyring-daemon is not installed";
    dir_ = std::make_unique<TempDir>();
    std::filesystem::path root = dir_->path();
    std::filesystem::create_directories(root / "runtime");
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(root / "home");
    address_ = "unix:path=" + (root / "bus").string();
    {
      std::ofstream conf(root / "bus.conf");
      conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>"
           << address_
           << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
              "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home" / "data").c_str(), 1);
    bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork", "--nopidfile"}, -1);
    if (bus_pid_ <= 0 || !await([&] { return name_has_owner("org.freedesktop.DBus"); }))
      return "the private session bus did not start";
    if (keyring == Keyring::None) return std::nullopt;

    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    int fds[2] = {-1, -1};
    if (keyring == Keyring::Unlocked) {
      argv.insert(argv.begin() + 2, "--unlock");
      // Close-on-exec, so that the daemon does not hold the writing end itself and
      // sees the end of the password.
      if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    }
    keyring_pid_ = spawn(argv, fds[0]);
    if (fds[0] >= 0) {
      ::close(fds[0]);
      (void)::write(fds[1], "test-password", 13);  // creates and unlocks the login keyring
      ::close(fds[1]);
    }
    if (keyring_pid_ <= 0 || !await([&] { return name_has_owner("org.freedesktop.secrets"); }))
      return "gnome-keyring-daemon did not take the Secret Service name";
    // The daemon takes its name before it has read the password and made the login
    // keyring the default: on a loaded machine a test could find it missing or locked.
    if (keyring == Keyring::Unlocked && !await([&] { return default_collection_unlocked(); }))
      return "gnome-keyring-daemon did not unlock the login keyring";
    if (keyring == Keyring::LockedWithPrompter) return start_prompter();
    return std::nullopt;
  }

  // Starts the desktop's prompter on the bus (on this process's display): from now on
  // a call that needs a locked keyring shows a dialog and waits for a person.
  std::optional<std::string> start_prompter() {
    const char* prompter = "/usr/libexec/gcr-prompter";
    if (::access(prompter, X_OK) != 0) return "gcr-prompter is not installed";
    prompter_pid_ = spawn({prompter}, -1);
    if (prompter_pid_ <= 0 || !await([&] { return name_has_owner("org.gnome.keyring.SystemPrompter"); }))
      return "gcr-prompter did not take its name";
    return std::nullopt;
  }

  // Locks the default keyring (as a screen lock or a fresh login would leave it).
  std::optional<std::string> lock_default_keyring() const {
    GError* error = nullptr;
    GDBusConnection* bus = connect();
    if (!bus) return "cannot connect to the private bus";
    std::optional<std::string> problem;
    GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "ReadAlias",
                                                  g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!alias) {
      problem = std::string("ReadAlias: ") + (error ? error->message : "?");
    } else {
      const gchar* path = nullptr;
      g_variant_get(alias, "(&o)", &path);
      const gchar* paths[] = {path, nullptr};
      GVariant* locked = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                     "org.freedesktop.Secret.Service", "Lock",
                                                     g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"),
                                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (!locked) problem = std::string("Lock: ") + (error ? error->message : "?");
      else g_variant_unref(locked);
      g_variant_unref(alias);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return problem;
  }

  // Whether the prompter is still there (it ends by itself after a while idle).
  bool prompter_running() const { return prompter_pid_ > 0 && ::kill(prompter_pid_, 0) == 0; }

  ~PrivateKeyring() {
    stop(prompter_pid_);
    stop(keyring_pid_);
    stop(bus_pid_);
  }

 private:
  static bool on_path(const char* name) {
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/bin:/bin";
    std::size_t start = 0;
    while (true) {
      std::size_t end = path.find(':', start);
      std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
      if (end == std::string::npos) return false;
      start = end + 1;
    }
  }

  static pid_t spawn(const std::vector<std::string>& argv, int stdin_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  template <typename Pred>
  static bool await(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  GDBusConnection* connect() const {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return bus;
  }

  // True once the "default" alias names a collection and that collection is unlocked.
  bool default_collection_unlocked() const {
    GError* error = nullptr;
    GDBusConnection* bus = connect();
    if (!bus) return false;
    bool unlocked = false;
    GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "ReadAlias",
                                                  g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (alias) {
      const gchar* path = nullptr;
      g_variant_get(alias, "(&o)", &path);
      if (std::string_view(path) != "/") {
        g_clear_error(&error);
        GVariant* locked = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (locked) {
          GVariant* value = nullptr;
          g_variant_get(locked, "(v)", &value);
          unlocked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(locked);
        }
      }
      g_variant_unref(alias);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return unlocked;
  }

  bool name_has_owner(const char* name) const {
    GError* error = nullptr;
    GDBusConnection* bus = connect();
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return owned;
  }

  std::unique_ptr<TempDir> dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  pid_t prompter_pid_ = -1;
};

// A test suite sharing one private keyring of the given kind; a machine that cannot
// start one fails each test with the reason.
template <PrivateKeyring::Keyring kKind>
class KeyringSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new PrivateKeyring();
    problem_ = session_->start(kKind);
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (problem_) FAIL() << *problem_;
  }
  static inline PrivateKeyring* session_ = nullptr;
  static inline std::optional<std::string> problem_;
};

}  // namespace voxkite::test
