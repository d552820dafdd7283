#include "tests/fakes/http_test_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace voxkite::test {

HttpTestServer::HttpTestServer(int port) {
  server_.set_keep_alive_max_count(1000);
  // Short, because stopping waits for idle kept-alive connections to time out.
  server_.set_keep_alive_timeout(1);
  if (port > 0) {
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  } else {
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  // Thrown before the thread exists, so a failed bind leaves nothing to join.
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port" + (port > 0 ? " " + std::to_string(port) : ""));
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpTestServer::~HttpTestServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

bool drop_connection(const httplib::Request& req) {
  // httplib hands no socket to a handler: find this process's TCP socket whose ends
  // are the request's two ports.
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return false;
  bool dropped = false;
  while (dirent* e = ::readdir(fds)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_in local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        local.sin_family != AF_INET || ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
      continue;
    // The order of the ports matters when the client lives in this process too: its socket has the
    // same two ports swapped, and only the server's end has the local port first.
    if (ntohs(local.sin_port) != req.local_port || ntohs(peer.sin_port) != req.remote_port) continue;
    // Shut down but not closed: the descriptor still belongs to httplib, and closing it here would
    // free its number for reuse.
    dropped = ::shutdown(static_cast<int>(fd), SHUT_RDWR) == 0;
    break;
  }
  ::closedir(fds);
  return dropped;
}

std::string HttpTestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace voxkite::test
