// A loopback stand-in of the maker's update endpoints: the release description at
// /v1/desktop/{target}/latest.json or /v1/desktop/latest.json, and the package at
// /packages/<name>. Answers are set by the test; every request is logged.
#pragma once

#include "tests/fakes/http_test_server.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxkite::test {

class UpdateServer {
 public:
  UpdateServer();

  // The release description served at the target endpoint (none: 404 there) and at
  // the generic one (none: 404).
  void set_target_release(std::optional<std::string> json);
  void set_generic_release(std::optional<std::string> json);
  // The package bytes served at /packages/<name>; `announce_length` false sends the
  // body chunked, without a Content-Length.
  void set_package(const std::string& name, std::string bytes, bool announce_length = true);
  std::string package_url(const std::string& name) const;
  // The two endpoint templates as the program is configured with them.
  std::vector<std::string> endpoints() const;
  std::string origin() const { return http_.url(); }
  std::vector<std::string> requested_paths() const;

 private:
  HttpTestServer http_;
  mutable std::mutex mu_;
  std::optional<std::string> target_release_, generic_release_;
  std::string package_name_, package_;
  bool announce_length_ = true;
  std::vector<std::string> log_;
};

}  // namespace voxkite::test
