// A loopback TCP server that plays a script, one step per connection: close the
// connection at once (the client sees a transport failure) or read one whole HTTP
// request and answer it with a status and body, then close — or keep the connection
// open after the answer, read only the head of the next request on it and close it
// then, with that request's body unread (a kept-alive connection the server drops
// while the client is sending on it again). After the script every connection is
// closed at once. For tests that mix transport failures with replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxkite::test {

class ScriptedSocketServer {
 public:
  struct Step {
    bool close = true;
    int status = 200;
    std::string body;
    bool keep_then_drop = false;
    static Step drop() { return {}; }
    static Step reply(int status, std::string body = "") { return {false, status, std::move(body)}; }
    static Step reply_then_drop_next(int status, std::string body = "") {
      return {false, status, std::move(body), true};
    }
  };

  explicit ScriptedSocketServer(std::vector<Step> script = {}) : script_(script.begin(), script.end()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSocketServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  ScriptedSocketServer(const ScriptedSocketServer&) = delete;
  ScriptedSocketServer& operator=(const ScriptedSocketServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  // The requests that were read whole (replied steps), raw.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      ++accepted_;
      Step step;
      {
        std::lock_guard lock(mu_);
        if (!script_.empty()) {
          step = script_.front();
          script_.pop_front();
        }
      }
      if (!step.close) answer(c, step);
      ::close(c);
    }
  }

  // Reads into `in` until the end of a request's head; its position, or npos when the
  // connection ended first.
  static std::size_t read_head(int c, std::string& in) {
    char buf[4096];
    std::size_t header_end = in.find("\r\n\r\n");
    while (header_end == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return std::string::npos;
      in.append(buf, static_cast<std::size_t>(n));
      header_end = in.find("\r\n\r\n");
    }
    return header_end;
  }

  void answer(int c, const Step& step) {
    std::string in;
    char buf[4096];
    const std::size_t header_end = read_head(c, in);
    if (header_end == std::string::npos) return;
    std::string head = in.substr(0, header_end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::size_t length = 0;
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
      length = std::stoul(lower.substr(p + 17));
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
      const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(c, cont.data(), cont.size(), MSG_NOSIGNAL);
    }
    while (in.size() < header_end + 4 + length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(in);
    }
    std::string out = "HTTP/1.1 " + std::to_string(step.status) + " Scripted\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(step.body.size()) +
                      (step.keep_then_drop ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + step.body;
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    if (step.keep_then_drop) {
      std::string next = in.substr(std::min(in.size(), header_end + 4 + length));
      (void)read_head(c, next);  // closed by the caller with the body unread: a reset
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::deque<Step> script_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace voxkite::test
