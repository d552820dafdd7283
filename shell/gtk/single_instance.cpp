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
#include <cstdlib>
#include <optional>

namespace voxkite::shell::gtk {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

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
  int err = errno;
  close(fd);
  errno = err;
  return std::unexpected(errno_text("connect"));
}

bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == getuid();
}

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

struct SingleInstance::Impl {
  std::string path;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written to stop the listener
  threads::Thread listener;
  OnMessage on_message;
  OnCommand on_command;
  Post post;

  // A connection gets this long to deliver its whole message: one that stalls must
  // not hold the commands behind it.
  static constexpr int kClientLimitMs = 1000;

  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) continue;
      if (peer_is_own_user(client)) serve(client);
      close(client);
    }
  }

  // Reads one message (until the sender's end of writing), bounded in size and time.
  std::optional<std::string> read_message(int fd) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientLimitMs);
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > kMaxMessageBytes) {
          log::err("[voxkite] single-instance: a message over {} bytes was dropped", kMaxMessageBytes);
          return std::nullopt;
        }
        continue;
      }
      if (n == 0) return data;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        log::err("[voxkite] single-instance: a launch that sent no whole message within {} ms was dropped",
                 kClientLimitMs);
        return std::nullopt;
      }
      pollfd p{fd, POLLIN, 0};
      (void)poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  void serve(int fd) {
    auto data = read_message(fd);
    if (!data) return;
    auto parsed = json::parse_value(*data);
    if (!parsed || !parsed->is_object()) {
      log::err("[voxkite] single-instance: a message that is no JSON object was dropped");
      return;
    }
    if (auto c = parsed->find("command"); c != parsed->end()) {
      if (!c->is_string()) return;
      if (on_command) on_command(c->get<std::string>());
      write_all(fd, "ok\n");
      return;
    }
    std::vector<std::string> args;
    std::string cwd;
    if (auto a = parsed->find("args"); a != parsed->end() && a->is_array())
      for (auto& v : *a)
        if (v.is_string()) args.push_back(v.get<std::string>());
    if (auto c = parsed->find("cwd"); c != parsed->end() && c->is_string()) cwd = c->get<std::string>();
    if (on_message && post)
      post([cb = on_message, args = std::move(args), cwd = std::move(cwd)]() mutable { cb(std::move(args), std::move(cwd)); });
  }
};

std::expected<std::string, std::string> SingleInstance::socket_path(const std::string& identifier) {
  // A folder others can write to (the system's temporary one) would let another user
  // put a listener in our place, so there is none to fall back on.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::unexpected(std::string("XDG_RUNTIME_DIR is not set"));
  struct stat st {};
  if (stat(runtime, &st) != 0) return std::unexpected(errno_text(runtime));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(runtime) + " is not a folder");
  if (st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(std::string(runtime) + " is not private to this user");
  if (access(runtime, W_OK | X_OK) != 0) return std::unexpected(errno_text(runtime));
  return std::string(runtime) + "/" + identifier + ".instance";
}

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

  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto fd = connect_to(*addr)) {
      if (peer_is_own_user(*fd)) return hand_over(*fd);
      close(*fd);
      return std::unexpected("the single-instance socket " + path + " belongs to another user");
    }
    // Nobody listens: a stale socket of an instance that ended is removed.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 && listen(fd, 16) == 0) {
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
  if (!impl_ || impl_->listen_fd < 0 || impl_->listener.joinable()) return;
  impl_->on_message = std::move(on_message);
  impl_->on_command = std::move(on_command);
  impl_->post = std::move(post);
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

void SingleInstance::release() {
  if (!impl_) return;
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

std::expected<void, std::string> SingleInstance::send_command(const std::string& identifier, const std::string& command,
                                                               std::chrono::milliseconds limit) {
  auto where = socket_path(identifier);
  if (!where) return std::unexpected("VoxKite cannot reach a running instance: " + where.error());
  auto addr = address_of(*where);
  if (!addr) return std::unexpected(addr.error());
  auto fd = connect_to(*addr);
  if (!fd) return std::unexpected(std::string("VoxKite is not running; start it first."));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{*fd};
  if (!peer_is_own_user(*fd)) return std::unexpected("the single-instance socket " + *where + " belongs to another user");
  json::ordered_json message = {{"command", command}};
  if (!write_all(*fd, json::dump_compact(message)) || shutdown(*fd, SHUT_WR) != 0)
    return std::unexpected(std::string("VoxKite did not take the command: ") + std::strerror(errno));
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{*fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos) break;
  }
  if (reply != "ok\n") return std::unexpected(std::string("VoxKite is running but did not answer the command."));
  return {};
}

}  // namespace voxkite::shell::gtk

namespace voxkite::shell {
std::expected<void, std::string> send_command_to_running_instance(const std::string& identifier,
                                                                  const std::string& command) {
  return gtk::SingleInstance::send_command(identifier, command);
}
}  // namespace voxkite::shell
