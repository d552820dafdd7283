#include "shell/gtk/single_instance.hpp"

#include "base/json.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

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
  guint listen_source = 0;
  OnMessage on_message;
  struct Client {
    std::string data;
    guint source = 0;
  };
  std::map<int, Client> clients;

  static gboolean on_accept(gint fd, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return G_SOURCE_CONTINUE;
    if (!peer_is_own_user(client)) {
      close(client);
      return G_SOURCE_CONTINUE;
    }
    auto& c = self->clients[client];
    c.source = g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_client, self);
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_client(gint fd, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    auto it = self->clients.find(fd);
    if (it == self->clients.end()) return G_SOURCE_REMOVE;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        it->second.data.append(buf, static_cast<std::size_t>(n));
        if (it->second.data.size() > (1u << 20)) break;  // far beyond any command line
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
      break;  // end of message or error
    }
    std::string data = std::move(it->second.data);
    self->clients.erase(it);
    close(fd);
    auto parsed = json::parse_value(data);
    if (parsed && parsed->is_object() && self->on_message) {
      std::vector<std::string> args;
      std::string cwd;
      if (auto a = parsed->find("args"); a != parsed->end() && a->is_array())
        for (auto& v : *a)
          if (v.is_string()) args.push_back(v.get<std::string>());
      if (auto c = parsed->find("cwd"); c != parsed->end() && c->is_string()) cwd = c->get<std::string>();
      self->on_message(std::move(args), std::move(cwd));
    }
    return G_SOURCE_REMOVE;
  }
};

std::expected<std::string, std::string> SingleInstance::socket_path(const std::string& identifier) {
  // A folder others can write to (the system's temporary one) would let another user
  // put a listener in our place, so there is none to fall back on.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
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

void SingleInstance::start(OnMessage on_message) {
  if (!impl_ || impl_->listen_fd < 0) return;
  impl_->on_message = std::move(on_message);
  impl_->listen_source = g_unix_fd_add(impl_->listen_fd, G_IO_IN, Impl::on_accept, impl_.get());
}

void SingleInstance::release() {
  if (!impl_) return;
  if (impl_->listen_source) g_source_remove(impl_->listen_source);
  impl_->listen_source = 0;
  for (auto& [fd, c] : impl_->clients) {
    if (c.source) g_source_remove(c.source);
    close(fd);
  }
  impl_->clients.clear();
  if (impl_->listen_fd >= 0) {
    close(impl_->listen_fd);
    unlink(impl_->path.c_str());
  }
  impl_->listen_fd = -1;
}

}  // namespace voxkite::shell::gtk
