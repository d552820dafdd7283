// A cpp-httplib server on 127.0.0.1 at a system-chosen port (or the one given), listening on its own
// thread from construction until destruction. Tests add their routes to `server()`
// before the first request.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace voxkite::test {

// Closes the connection that carried `req` (both directions) from inside its
// handler, so that its client meets the end of the connection where it waits for
// an answer. False when the connection was not found.
bool drop_connection(const httplib::Request& req);

class HttpTestServer {
 public:
  explicit HttpTestServer(int port = 0);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace voxkite::test
