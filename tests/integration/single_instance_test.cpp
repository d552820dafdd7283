// The single-instance guard's socket: where it may live and whom a launch hands its
// arguments to. A deep link on the command line can carry a sign-in code, so neither a
// folder others can write to nor a listener of another user may receive it.
#include "shell/gtk/single_instance.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <thread>
#include <cstring>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <optional>

using voxkite::shell::gtk::SingleInstance;
using voxkite::test::TempDir;

namespace {

constexpr const char* kIdentifier = "com.voxkite.single-instance-test";

class RuntimeDir {
 public:
  explicit RuntimeDir(std::optional<std::string> value) {
    if (const char* old = getenv("XDG_RUNTIME_DIR")) old_ = old;
    if (value)
      setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  ~RuntimeDir() {
    if (old_)
      setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> old_;
};

std::filesystem::path shared_tmp_socket() {
  return std::filesystem::temp_directory_path() / (std::string(kIdentifier) + "-" + std::to_string(getuid()) + ".instance");
}

}  // namespace

TEST(SingleInstance, ARuntimeFolderThatIsNotPrivateIsNeverUsedNorReplacedByTheSharedTemporaryFolder) {
  TempDir dirs;
  std::filesystem::create_directory(dirs / "shared");
  chmod((dirs / "shared").c_str(), 0777);
  std::filesystem::create_directory(dirs / "group");
  chmod((dirs / "group").c_str(), 0770);
  std::ofstream(dirs / "file") << "x";
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    const char* reason;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "XDG_RUNTIME_DIR is not set"},
      {"relative", std::string("run/user"), "XDG_RUNTIME_DIR is not set"},
      {"missing", (dirs / "missing").string(), "No such file or directory"},
      {"a file", (dirs / "file").string(), "is not a folder"},
      {"writable by everyone", (dirs / "shared").string(), "is not private to this user"},
      {"writable by the group", (dirs / "group").string(), "is not private to this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(shared_tmp_socket());
    RuntimeDir env(c.runtime);
    std::unique_ptr<SingleInstance> guard;
    auto role = SingleInstance::acquire(kIdentifier, {"VoxKite"}, "/", guard);
    ASSERT_FALSE(role) << "became " << (role && *role == SingleInstance::Role::Primary ? "primary" : "a hand-over");
    EXPECT_NE(role.error().find(c.reason), std::string::npos) << role.error();
    EXPECT_EQ(guard, nullptr);
    EXPECT_FALSE(std::filesystem::exists(shared_tmp_socket()));
    if (c.runtime && std::filesystem::is_directory(*c.runtime)) {
      EXPECT_TRUE(std::filesystem::is_empty(*c.runtime)) << "a socket was made in a folder others can write to";
    }
  }
}

TEST(SingleInstance, APrivateRuntimeFolderHoldsAnOwnerOnlySocketThatASecondLaunchHandsOverTo) {
  TempDir dirs;
  RuntimeDir env(dirs.path().string());
  std::unique_ptr<SingleInstance> primary;
  auto first = SingleInstance::acquire(kIdentifier, {"VoxKite"}, "/", primary);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(stat((dirs / (std::string(kIdentifier) + ".instance")).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::unique_ptr<SingleInstance> second;
  auto next = SingleInstance::acquire(kIdentifier, {"VoxKite", "voxkite://auth?code=1"}, "/", second);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, SingleInstance::Role::HandedOver);
  EXPECT_EQ(second, nullptr);
}

// A listener of another user in our socket's place (possible wherever the folder
// is not ours alone) must not get the arguments.
TEST(SingleInstance, ALaunchHandsNothingToAListenerOfAnotherUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempDir dirs;
  RuntimeDir env(dirs.path().string());
  auto path = (dirs / (std::string(kIdentifier) + ".instance")).string();
  int ready[2], got[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(got), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(90);
    chmod(path.c_str(), 0666);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(91);  // the listener's user is fixed at listen()
    if (listen(fd, 4) != 0) _exit(92);
    if (write(ready[1], "r", 1) != 1) _exit(93);
    pollfd p{fd, POLLIN, 0};
    std::string received;
    if (poll(&p, 1, 5000) == 1) {
      int client = accept(fd, nullptr, nullptr);
      char buf[256];
      ssize_t n;
      while ((n = read(client, buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    }
    if (write(got[1], received.data(), received.size()) < 0) _exit(94);
    _exit(0);
  }
  close(ready[1]);
  close(got[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user's listener did not start";

  std::unique_ptr<SingleInstance> guard;
  auto role = SingleInstance::acquire(kIdentifier, {"VoxKite", "voxkite://auth?code=secret"}, "/", guard);
  ASSERT_FALSE(role) << "handed over to another user's listener";
  EXPECT_NE(role.error().find("belongs to another user"), std::string::npos) << role.error();
  EXPECT_EQ(guard, nullptr);

  std::string received;
  char buf[256];
  ssize_t n;
  while ((n = read(got[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(received.find("secret"), std::string::npos) << received;
  close(ready[0]);
  close(got[0]);
}

namespace {

// A listener of this process as the running program, and what reached it.
struct Running {
  TempDir dirs;
  RuntimeDir env{dirs.path().string()};
  std::unique_ptr<SingleInstance> guard;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> commands;
  std::vector<std::vector<std::string>> messages;
  std::atomic<bool> refuse{false};

  Running() {
    auto role = SingleInstance::acquire(kIdentifier, {"VoxKite"}, "/", guard);
    EXPECT_TRUE(role && *role == SingleInstance::Role::Primary);
    guard->start(
        [this](std::vector<std::string> args, std::string) {
          std::lock_guard lock(mutex);
          messages.push_back(std::move(args));
          cv.notify_all();
        },
        [this](std::string command) -> voxkite::shell::CommandAction {
          if (refuse) return std::unexpected(std::string("VoxKite is still starting; press the key again in a moment."));
          return [this, command] {
            std::lock_guard lock(mutex);
            commands.push_back(command);
            cv.notify_all();
          };
        },
        // "The main thread": run at once, on the listener's thread.
        [](std::function<void()> work) { work(); });
  }
  bool await(std::function<bool()> done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), done);
  }
  std::string path() const { return (dirs / (std::string(kIdentifier) + ".instance")).string(); }
};

// A raw connection to the socket, to send what no launch of ours would.
int raw_connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

}  // namespace

TEST(SingleInstanceCommands, ACommandReachesTheRunningInstanceWhichConfirmsIt) {
  Running running;
  ASSERT_TRUE(SingleInstance::send_command(kIdentifier, "--toggle-dictation"));
  ASSERT_TRUE(SingleInstance::send_command(kIdentifier, "--push-to-talk-press"));
  ASSERT_TRUE(running.await([&] { return running.commands.size() == 2; }));
  EXPECT_EQ(running.commands, (std::vector<std::string>{"--toggle-dictation", "--push-to-talk-press"}));
  // A launch's arguments still go to the second-instance callback, not to the commands.
  std::unique_ptr<SingleInstance> second;
  ASSERT_TRUE(SingleInstance::acquire(kIdentifier, {"VoxKite", "voxkite://x"}, "/", second));
  ASSERT_TRUE(running.await([&] { return running.messages.size() == 1; }));
  EXPECT_EQ(running.messages[0], (std::vector<std::string>{"VoxKite", "voxkite://x"}));
  EXPECT_EQ(running.commands.size(), 2u);
}

TEST(SingleInstanceCommands, WithoutARunningInstanceOrWithOneThatNeverAnswersTheCommandFailsWithASentence) {
  TempDir dirs;
  RuntimeDir env(dirs.path().string());
  auto none = SingleInstance::send_command(kIdentifier, "--toggle-dictation");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().sentence, "VoxKite is not running; start it first.");
  EXPECT_EQ(none.error().kind, SingleInstance::CommandFailure::Kind::NotRunning);

  // A listener that takes the connection and then says nothing: the wait is bounded.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto path = (dirs / (std::string(kIdentifier) + ".instance")).string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto silent = SingleInstance::send_command(kIdentifier, "--toggle-dictation", std::chrono::milliseconds(300));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().sentence, "VoxKite is running but did not answer the command.");
  EXPECT_EQ(silent.error().kind, SingleInstance::CommandFailure::Kind::NoAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  close(fd);
}

TEST(SingleInstanceCommands, BadMessagesAreDroppedAndTheListenerGoesOn) {
  Running running;
  {  // over the size a command line needs
    int fd = raw_connect(running.path());
    std::string big = R"({"command":")" + std::string(SingleInstance::kMaxMessageBytes, 'x') + R"("})";
    (void)!send(fd, big.data(), big.size(), MSG_NOSIGNAL);
    close(fd);
  }
  {  // not JSON
    int fd = raw_connect(running.path());
    (void)!write(fd, "{\"command\":", 11);
    close(fd);
  }
  // A launch that connects and never finishes its message holds the listener for a
  // bounded time only.
  int stalled = raw_connect(running.path());
  (void)!write(stalled, "{", 1);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(SingleInstance::send_command(kIdentifier, "--polish-selection", std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  close(stalled);
  ASSERT_TRUE(running.await([&] { return !running.commands.empty(); }));
  EXPECT_EQ(running.commands, std::vector<std::string>{"--polish-selection"});
  EXPECT_TRUE(running.messages.empty());
}

// A flood of connections that send nothing: every connection is read side by side,
// so a command among them is answered at once, and the flood is let go in bounded time.
TEST(SingleInstanceCommands, AThousandIdleConnectionsHoldNoCommandBehindThem) {
  Running running;
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, running.path().c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      continue;  // the queue is full for a moment: the listener is taking them
    }
    idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 500u);
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto sent = SingleInstance::send_command(kIdentifier, "--toggle-dictation", std::chrono::milliseconds(1000));
    EXPECT_TRUE(sent) << sent.error().sentence;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  }
  ASSERT_TRUE(running.await([&] { return running.commands.size() == 3; }));
  for (int fd : idle) close(fd);
}

// A command refused by the program comes back with its sentence and is not run.
TEST(SingleInstanceCommands, ARefusedCommandSaysWhyAndDoesNotRun) {
  Running running;
  running.refuse = true;
  auto sent = SingleInstance::send_command(kIdentifier, "--toggle-dictation");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, SingleInstance::CommandFailure::Kind::Refused);
  EXPECT_EQ(sent.error().sentence, "VoxKite is still starting; press the key again in a moment.");
  running.refuse = false;
  ASSERT_TRUE(SingleInstance::send_command(kIdentifier, "--show-about"));
  ASSERT_TRUE(running.await([&] { return !running.commands.empty(); }));
  EXPECT_EQ(running.commands, std::vector<std::string>{"--show-about"});
}

// A program that has stopped (SIGSTOP) answers nothing: every launch gives up within
// its limit, also once the queue of connections is full, and none of the commands the
// launches reported as failed runs when the program goes on.
TEST(SingleInstanceCommands, ACommandReportedAsFailedNeverRunsLater) {
  TempDir dirs;
  RuntimeDir env(dirs.path().string());
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int ready_fds[2];
  ASSERT_EQ(pipe(ready_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The running program: counts the commands it runs into the pipe.
    std::unique_ptr<SingleInstance> guard;
    auto role = SingleInstance::acquire(kIdentifier, {"VoxKite"}, "/", guard);
    if (!role || *role != SingleInstance::Role::Primary) _exit(3);
    guard->start([](std::vector<std::string>, std::string) {},
                 [&](std::string) -> voxkite::shell::CommandAction {
                   return [&] { (void)!write(pipe_fds[1], "x", 1); };
                 },
                 [](std::function<void()> work) { work(); });
    (void)!write(ready_fds[1], "r", 1);
    for (;;) pause();
  }
  close(pipe_fds[1]);
  char r;
  ASSERT_EQ(read(ready_fds[0], &r, 1), 1);
  ASSERT_EQ(SingleInstance::send_command(kIdentifier, "--toggle-dictation").has_value(), true);
  ASSERT_EQ(kill(child, SIGSTOP), 0);
  int stopped = 0;
  ASSERT_EQ(waitpid(child, &stopped, WUNTRACED), child);  // stopped indeed, not about to be
  ASSERT_TRUE(WIFSTOPPED(stopped));
  // Launches side by side against the stopped program: more than its queue holds.
  std::atomic<int> failed{0}, succeeded{0};
  std::vector<std::thread> launches;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i)
    launches.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        (SingleInstance::send_command(kIdentifier, "--toggle-dictation", std::chrono::milliseconds(300)) ? succeeded
                                                                                                         : failed)++;
    });
  for (auto& t : launches) t.join();
  EXPECT_EQ(succeeded.load(), 0);
  EXPECT_EQ(failed.load(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_EQ(kill(child, SIGCONT), 0);
  // The program goes on and reads every connection the launches left: it runs none.
  ASSERT_TRUE(SingleInstance::send_command(kIdentifier, "--toggle-dictation", std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what would run late, has
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::string ran;
  char buf[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) ran.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(ran.size(), 2u) << "commands run: the two that were answered, and none of the 200 reported failed";
  EXPECT_EQ(succeeded.load() + 2, static_cast<int>(ran.size())) << "every command run was reported as run";
  close(pipe_fds[0]);
  close(ready_fds[0]);
  close(ready_fds[1]);
}
