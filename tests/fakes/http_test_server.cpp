#include "tests/fakes/http_test_server.hpp"

#include <chrono>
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

std::string HttpTestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace voxkite::test
