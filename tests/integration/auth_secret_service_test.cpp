// The Secret Service backend against a real GNOME Keyring, started unlocked on a
// private session bus of this test alone (no service activation, so nothing else
// can answer on the name), and the refresh token kept there instead of a file.
#include "platform/linux/secret_store_libsecret.hpp"
#include "src/auth.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

extern char** environ;

using namespace voxkite;
namespace stdfs = std::filesystem;

namespace {

bool on_path(const char* name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((stdfs::path(dir) / name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

pid_t spawn(const std::vector<std::string>& argv, int stdin_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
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

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool name_has_owner(const std::string& address, const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned;
}

template <typename Pred>
bool await(Pred pred, std::chrono::seconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class KeyringSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!on_path("gnome-keyring-daemon") || !on_path("dbus-daemon")) {
      skip_ = "gnome-keyring-daemon or dbus-daemon is not installed";
      return;
    }
    dir_ = new test::TempDir();
    stdfs::path root = dir_->path();
    stdfs::create_directories(root / "runtime");
    stdfs::permissions(root / "runtime", stdfs::perms::owner_all);
    stdfs::create_directories(root / "home");
    std::string address = "unix:path=" + (root / "bus").string();
    {
      std::ofstream conf(root / "bus.conf");
      conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>"
           << address
           << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
              "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    // Everything after this point, libsecret in this process included, uses the private bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home" / "data").c_str(), 1);
    bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork", "--nopidfile"});
    if (bus_pid_ <= 0 || !await([&] { return name_has_owner(address, "org.freedesktop.DBus"); })) {
      skip_ = "the private session bus did not start";
      return;
    }
    // Close-on-exec, so that the daemon does not hold the writing end itself and sees
    // the end of the password.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, fds[0]);
    ::close(fds[0]);
    // The login keyring is created and unlocked with this password.
    (void)::write(fds[1], "test-password", 13);
    ::close(fds[1]);
    if (keyring_pid_ <= 0 || !await([&] { return name_has_owner(address, "org.freedesktop.secrets"); }))
      skip_ = "gnome-keyring-daemon did not take the Secret Service name";
  }
  static void TearDownTestSuite() {
    stop(keyring_pid_);
    stop(bus_pid_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Installed by the bootstrap; a machine without it cannot run this part.
    if (!skip_.empty()) FAIL() << skip_;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline pid_t bus_pid_ = -1;
  static inline pid_t keyring_pid_ = -1;
  static inline std::string skip_;
};

TEST_F(KeyringSession, StoresLoadsReplacesRemoves) {
  auto store = platform::make_secret_service_store();
  auto none = store->load("voxkite-test-item");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store->save("voxkite-test-item", "first")) << "save";
  EXPECT_EQ(store->load("voxkite-test-item").value(), "first");
  ASSERT_TRUE(store->save("voxkite-test-item", "second"));
  EXPECT_EQ(store->load("voxkite-test-item").value(), "second");
  EXPECT_EQ(store->load("another-item").value(), std::nullopt);
  ASSERT_TRUE(store->remove("voxkite-test-item"));
  EXPECT_EQ(store->load("voxkite-test-item").value(), std::nullopt);
  EXPECT_TRUE(store->remove("voxkite-test-item"));
}

TEST_F(KeyringSession, RefreshTokenLivesInTheKeyringNotInAFile) {
  auto store = platform::make_secret_service_store();
  test::AuthHarness h;
  h.app.secrets = store.get();
  h.put_file_token("from-an-older-version");
  ASSERT_TRUE(write_refresh_token(h.app, "  keyring-token \n"));
  EXPECT_FALSE(stdfs::exists(h.token_file()));
  EXPECT_EQ(store->load(kRefreshTokenName).value(), "keyring-token");
  EXPECT_EQ(read_refresh_token(h.app).value(), "keyring-token");
  EXPECT_TRUE(has_saved_session(h.app));
  ASSERT_TRUE(auth_logout(h.app));
  EXPECT_EQ(store->load(kRefreshTokenName).value(), std::nullopt);
  EXPECT_FALSE(has_saved_session(h.app));
}

}  // namespace
