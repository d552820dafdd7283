/*
 * Decides which process listens on a per-user unix socket, and carries later launches' arguments
 * or commands to it as one JSON object per connection. `acquire` either connects and hands over or
 * binds the socket itself; `start` then runs `Impl::run` on a thread that polls the connections,
 * collects each message and passes it to `serve`. `send_command` is the asking side: it writes a
 * command, ends its writing and waits for the one-line answer that `serve` gives. The listener
 * thread shares `Impl` with the owner without a lock, so the callbacks are set before the thread
 * starts, and `release` joins it before closing what it polls.
 */
#include "shell/gtk/single_instance.hpp"
#include "shell/shell.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace voxkite::shell::gtk {

namespace {

// Reads `errno` as it stands, so call it before anything else that may change it, such as a
// `close`.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The size check keeps room for the terminating zero, which the copy includes: with Linux's
// 108-byte `sun_path`, a path of 107 bytes fits and one of 108 is refused rather than cut short.
std::expected<sockaddr_un, std::string> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Connects to a listening primary; none when nobody listens.
std::expected<int, std::string> connect_to(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // `close` may overwrite `errno`, so the cause of the failed connect is kept across it for the
  // message.
  int err = errno;
  close(fd);
  errno = err;
  return std::unexpected(errno_text("connect"));
}

// Asks the kernel who is at the other end, so nothing the peer sends can influence the answer. A
// query that fails or returns a short structure counts as another user.
bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == getuid();
}

// Sends the rest after each partial write. `MSG_NOSIGNAL` turns a closed peer into an error, where
// a SIGPIPE would by default end the process. On the listener's non-blocking connections a full
// buffer counts as failure too; on the blocking one of a hand-over, `send` waits instead.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// What the listener thread works on. The thread holds a plain pointer to it, so it must live until
// `release` has joined the thread.
struct SingleInstance::Impl {
  std::string path;
  // Open from `acquire` until `release`; -1 afterwards, which also makes `start` do nothing.
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written to stop the listener
  threads::Thread listener;
  OnMessage on_message;
  OnCommand on_command;
  Post post;

  // A connection gets this long to deliver its whole message. Every connection is
  // read at once, side by side, so one that stalls holds no other behind it.
  static constexpr int kClientLimitMs = 1000;
  // Connections open at once; beyond that the one open longest is dropped (a flood of
  // idle ones must not use up the process's files).
  static constexpr std::size_t kMaxClients = 256;

  // `deadline` is fixed when the connection is accepted and is not moved by arriving data, so a
  // sender that trickles bytes gets no extra time.
  struct Client {
    int fd = -1;
    std::string data;
    std::chrono::steady_clock::time_point deadline;
  };

  // Each pass sleeps until the nearest deadline or an event, reads the connections that have
  // something, drops the late ones and then accepts new ones. The connection list is local to this
  // thread, so it needs no lock.
  void run() {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      // With no connection open this stays -1 and `poll` waits until a launch connects or
      // `release` writes to the pipe.
      int timeout = -1;
      for (const auto& c : clients) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
        // The cast above cuts off fractions, so one millisecond is added: 0.4 ms left becomes 0
        // and then 1. Without it `poll` would return just before the deadline and the loop would
        // spin until it passed.
        left = left < 0 ? 0 : left + 1;
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      // The two fixed entries come first, so `clients[i]` belongs to `fds[i + 2]`. The array is
      // rebuilt on each pass because the list may have changed.
      fds.assign({{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}});
      for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      // What the connections sent, before new ones come in (the vector changes).
      std::size_t late = 0;
      // Taken once, after the wait, so a command that runs long in `serve` makes no other
      // connection late within this pass.
      now = std::chrono::steady_clock::now();
      // Goes from the back so that erasing entry i shifts only entries already handled; the lower
      // ones still match their place in `fds`.
      for (std::size_t i = clients.size(); i-- > 0;) {
        Client& c = clients[i];
        bool done = false;
        if (fds[i + 2].revents) {
          switch (read_some(c)) {
            case Read::More: break;
            case Read::Whole: serve(c.fd, c.data); done = true; break;
            case Read::Bad: done = true; break;
          }
        }
        // Checked after reading, so a message whose end has arrived is served even if its deadline
        // has just passed.
        if (!done && now >= c.deadline) {
          ++late;
          done = true;
        }
        if (done) {
          close(c.fd);
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (late)
        log::err("[voxkite] single-instance: {} launch(es) that sent no whole message within {} ms were dropped", late,
                 kClientLimitMs);
      if (fds[0].revents & POLLIN) accept_all(clients);
    }
    // Connections still unfinished when the listener stops are closed without being served.
    for (auto& c : clients) close(c.fd);
  }

  // Takes in connections until `accept4` has no more to give. This relies on the listening socket
  // being non-blocking, as `acquire` makes it; otherwise the last call would hold up the
  // connections already open.
  void accept_all(std::vector<Client>& clients) {
    for (;;) {
      int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EINTR) continue;
        // Out of files: the connection open longest makes room, once.
        if ((errno == EMFILE || errno == ENFILE) && !clients.empty()) {
          close(clients.front().fd);
          clients.erase(clients.begin());
          continue;
        }
        return;
      }
      if (!peer_is_own_user(client)) {
        close(client);
        continue;
      }
      // New connections go to the back, so the front is the oldest. With 256 open, the front one
      // is closed and the new one brings the count back to 256.
      if (clients.size() >= kMaxClients) {
        close(clients.front().fd);
        clients.erase(clients.begin());
      }
      clients.push_back({client, {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientLimitMs)});
    }
  }

  // More: the end has not come yet, keep the connection. Whole: the sender ended its writing, so
  // the data can be parsed. Bad: over the size limit or a read error, close it unserved.
  enum class Read { More, Whole, Bad };
  // Reads what has come; a message ends with the sender's end of writing.
  Read read_some(Client& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n > 0) {
        c.data.append(buf, static_cast<std::size_t>(n));
        // Checked after each piece, so the buffer grows past the limit by at most one 4096-byte
        // read. A message of exactly 65536 bytes still passes.
        if (c.data.size() > kMaxMessageBytes) {
          log::err("[voxkite] single-instance: a message over {} bytes was dropped", kMaxMessageBytes);
          return Read::Bad;
        }
        continue;
      }
      if (n == 0) return Read::Whole;
      if (errno == EINTR) continue;
      return errno == EAGAIN ? Read::More : Read::Bad;
    }
  }

  // Runs on the listener thread, so while a command or its action runs, no other connection is
  // read. An object with a "command" member is treated as a command even if it also has "args";
  // without one it is a launch's hand-over, which gets no answer.
  void serve(int fd, const std::string& data) {
    auto parsed = json::parse_value(data);
    if (!parsed || !parsed->is_object()) {
      log::err("[voxkite] single-instance: a message that is no JSON object was dropped");
      return;
    }
    if (auto c = parsed->find("command"); c != parsed->end()) {
      // A command that is not a string is dropped without an answer; the sender sees the
      // connection close.
      if (!c->is_string()) return;
      const std::string command = c->get<std::string>();
      auto action = on_command ? on_command(command)
                               : CommandAction(std::unexpected(std::string("VoxKite is still starting; try again in a moment.")));
      if (!action) {
        (void)write_all(fd, "no " + action.error() + "\n");
        return;
      }
      // The answer first, and the command only once it has reached the launch: a
      // launch that gave up (and told its user the command failed) has closed its
      // reading end, so the answer fails and the command never runs.
      if (!write_all(fd, "ok\n")) {
        log::err("[voxkite] desktop command {} came after its launch had given up; it was not run", command);
        return;
      }
      // An accepted command may carry an empty action; "ok" has been sent and there is nothing to
      // run.
      if (*action) (*action)();
      return;
    }
    std::vector<std::string> args;
    std::string cwd;
    if (auto a = parsed->find("args"); a != parsed->end() && a->is_array())
      for (auto& v : *a)
        if (v.is_string()) args.push_back(v.get<std::string>());
    if (auto c = parsed->find("cwd"); c != parsed->end() && c->is_string()) cwd = c->get<std::string>();
    // The posted function owns copies of the callback and the data and does not refer to `Impl`,
    // so it may still run after `release` or destruction.
    if (on_message && post)
      post([cb = on_message, args = std::move(args), cwd = std::move(cwd)]() mutable { cb(std::move(args), std::move(cwd)); });
  }
};

// Gives, for identifier "app" and runtime directory "/run/user/1000", the path
// "/run/user/1000/app.instance". A relative directory is refused, since it would name different
// places depending on the working folder.
std::expected<std::string, std::string> SingleInstance::socket_path(const std::string& identifier) {
  // A folder others can write to (the system's temporary one) would let another user
  // put a listener in our place, so there is none to fall back on.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::unexpected(std::string("XDG_RUNTIME_DIR is not set"));
  struct stat st {};
  if (stat(runtime, &st) != 0) return std::unexpected(errno_text(runtime));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(runtime) + " is not a folder");
  // Only write permission for others matters: mode 0755 passes, while 0770 has the group's write
  // bit set and is refused.
  if (st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(std::string(runtime) + " is not private to this user");
  if (access(runtime, W_OK | X_OK) != 0) return std::unexpected(errno_text(runtime));
  return std::string(runtime) + "/" + identifier + ".instance";
}

// `out` is set only together with `Role::Primary`; on a hand-over or an error it is left as it
// was.
std::expected<SingleInstance::Role, std::string> SingleInstance::acquire(const std::string& identifier,
                                                                          const std::vector<std::string>& args,
                                                                          const std::string& cwd,
                                                                          std::unique_ptr<SingleInstance>& out) {
  auto where = socket_path(identifier);
  if (!where) return std::unexpected(where.error());
  const std::string& path = *where;
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());

  json::ordered_json message = {{"args", args}, {"cwd", cwd}};
  auto hand_over = [&](int fd) -> Role {
    write_all(fd, json::dump_compact(message));
    close(fd);
    return Role::HandedOver;
  };

  // The second round is for a launch that lost the race to bind: its bind gives EADDRINUSE, and
  // the next connect should find the winner listening. If that round fails to bind as well, the
  // socket is reported as busy.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto fd = connect_to(*addr)) {
      // Checked before anything is written, so the arguments never go to another user's listener.
      if (peer_is_own_user(*fd)) return hand_over(*fd);
      close(*fd);
      return std::unexpected("the single-instance socket " + path + " belongs to another user");
    }
    // Nobody listens: a stale socket of an instance that ended is removed.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    // From `listen` on, the kernel queues connections. A launch that comes before `start` can
    // already connect, and its message waits until the listener thread accepts it.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 && listen(fd, SOMAXCONN) == 0) {
      chmod(path.c_str(), 0600);
      auto guard = std::unique_ptr<SingleInstance>(new SingleInstance());
      guard->impl_ = std::make_unique<Impl>();
      guard->impl_->path = path;
      guard->impl_->listen_fd = fd;
      out = std::move(guard);
      return Role::Primary;
    }
    int err = errno;
    close(fd);
    if (err != EADDRINUSE) {
      errno = err;
      return std::unexpected(errno_text("bind"));
    }
    // Another launch bound it between our connect and bind: hand over to it.
  }
  return std::unexpected("single-instance socket is busy: " + path);
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::start(OnMessage on_message, OnCommand on_command, Post post) {
  // Does nothing without a socket from `acquire`, after `release`, or while a listener thread is
  // already there; the callbacks of the first call then stay in place.
  if (!impl_ || impl_->listen_fd < 0 || impl_->listener.joinable()) return;
  impl_->on_message = std::move(on_message);
  impl_->on_command = std::move(on_command);
  impl_->post = std::move(post);
  // The pipe must exist before the thread starts, since `run` polls its reading end and `release`
  // has no other way to wake the thread.
  if (pipe2(impl_->wake, O_CLOEXEC) != 0) {
    log::err("[voxkite] single-instance: {}", errno_text("pipe"));
    return;
  }
  Impl* impl = impl_.get();
  auto thread = threads::spawn("voxkite-instance", [impl] { impl->run(); });
  if (!thread) {
    log::err("[voxkite] single-instance: {}", thread.error());
    return;
  }
  impl_->listener = std::move(*thread);
}

// Joins the thread, so it must not be called from `on_command` or its action, which run on that
// thread. A command in progress is waited for, so it must not itself wait for the caller. A second
// call finds the descriptors at -1 and removes nothing, which matters because another launch may
// have bound the path by then.
void SingleInstance::release() {
  if (!impl_) return;
  // Wake, join, then close: the descriptors are closed only when `run` can no longer poll them.
  if (impl_->listener.joinable()) {
    (void)!write(impl_->wake[1], "x", 1);
    impl_->listener.join();
  }
  for (int& fd : impl_->wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (impl_->listen_fd >= 0) {
    close(impl_->listen_fd);
    unlink(impl_->path.c_str());
  }
  impl_->listen_fd = -1;
}

// The connect, the sending and the wait for the answer all draw on the same deadline, so a slow
// step leaves less time for the next.
std::expected<void, SingleInstance::CommandFailure> SingleInstance::send_command(const std::string& identifier,
                                                                               const std::string& command,
                                                                               std::chrono::milliseconds limit) {
  using Kind = CommandFailure::Kind;
  auto fail = [](Kind kind, std::string sentence) { return std::unexpected(CommandFailure{kind, std::move(sentence)}); };
  const char* kNoAnswer = "VoxKite is running but did not answer the command.";
  auto where = socket_path(identifier);
  if (!where) return fail(Kind::Unusable, "VoxKite cannot reach a running instance: " + where.error());
  auto addr = address_of(*where);
  if (!addr) return fail(Kind::Unusable, addr.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Never negative, because `poll` takes a negative timeout as waiting without end. At 0, `poll`
    // only looks at what is ready.
    return left < 0 ? 0 : static_cast<int>(left);
  };
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Kind::Unusable, "VoxKite cannot reach a running instance: " + errno_text("socket"));
  // Closes the socket on every way out, including the early failures below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // A program that has stopped takes no connection: its queue fills and a blocking
  // connect would wait without end, so the connect is retried within the limit.
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    if (errno == EINTR) continue;
    // ENOENT means there is no socket file; ECONNREFUSED means the file is there but nobody
    // listens on it, as after an instance that ended without `release`.
    if (errno == ENOENT || errno == ECONNREFUSED) return fail(Kind::NotRunning, "VoxKite is not running; start it first.");
    if (errno != EAGAIN && errno != EINPROGRESS)
      return fail(Kind::Unusable, "VoxKite cannot reach a running instance: " + errno_text("connect"));
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (poll(&p, 1, left_ms()) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        return fail(Kind::NoAnswer, kNoAnswer);
      break;
    }
    // Reached on EAGAIN, the listener's queue being full. The `poll` without descriptors below is
    // a plain pause of at most 10 ms, shorter when less time is left.
    if (left_ms() == 0) return fail(Kind::NoAnswer, kNoAnswer);
    (void)poll(nullptr, 0, std::min(10, left_ms()));
  }
  if (!peer_is_own_user(fd))
    return fail(Kind::Unusable, "the single-instance socket " + *where + " belongs to another user");
  json::ordered_json message = {{"command", command}};
  const std::string text = json::dump_compact(message);
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer is waited for within the time left; any other error, or a closed peer,
    // ends the try.
    pollfd p{fd, POLLOUT, 0};
    if (n < 0 && errno == EAGAIN && poll(&p, 1, left_ms()) == 1) continue;
    return fail(Kind::NoAnswer, kNoAnswer);
  }
  // The end of writing is what marks the message as complete for `read_some`. Without it the
  // listener would keep waiting and drop the connection at its deadline.
  if (shutdown(fd, SHUT_WR) != 0) return fail(Kind::NoAnswer, kNoAnswer);
  std::string reply;
  // Collects what is there into `reply`. True means stop waiting: a line end came, the peer
  // closed, or more than 4096 bytes arrived. False means `read` gave an error, normally that
  // nothing more is there yet.
  auto take = [&] {
    char buf[512];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;  // the end (true), or nothing more now
      reply.append(buf, static_cast<std::size_t>(n));
      if (reply.find('\n') != std::string::npos || reply.size() > 4096) return true;
    }
  };
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (take()) break;
  }
  if (reply.find('\n') == std::string::npos) {
    // Given up on: the reading end is closed first, so an answer the program writes
    // from now on fails there and the command is not run; one that came just before
    // is still read.
    shutdown(fd, SHUT_RD);
    // Its result is not needed, as `reply` itself is judged below: an "ok" picked up here still
    // counts as success.
    take();
  }
  if (reply == "ok\n") return {};
  // Cuts off "no " in front and the line end: "no busy\n" has 8 characters, so 4 are taken from
  // position 3, giving "busy". A refusal without a sentence, "no \n", has only 4 characters and
  // falls through to the no-answer failure.
  if (reply.starts_with("no ") && reply.ends_with("\n") && reply.size() > 4)
    return fail(Kind::Refused, reply.substr(3, reply.size() - 4));
  return fail(Kind::NoAnswer, kNoAnswer);
}

}  // namespace voxkite::shell::gtk

namespace voxkite::shell {
// Passes no limit, so the default of 2000 ms applies.
std::expected<void, CommandFailure> send_command_to_running_instance(const std::string& identifier,
                                                                     const std::string& command) {
  return gtk::SingleInstance::send_command(identifier, command);
}
}  // namespace voxkite::shell
