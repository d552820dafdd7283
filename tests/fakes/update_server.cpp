#include "tests/fakes/update_server.hpp"

namespace voxkite::test {

UpdateServer::UpdateServer() {
  auto& s = http_.server();
  s.Get(R"(/v1/desktop/([^/]+)/latest\.json)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    log_.push_back(req.path);
    if (!target_release_ || req.matches[1] != "linux-x86_64") {
      res.status = 404;
      return;
    }
    res.set_content(*target_release_, "application/json");
  });
  s.Get("/v1/desktop/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    log_.push_back(req.path);
    if (!generic_release_) {
      res.status = 404;
      return;
    }
    res.set_content(*generic_release_, "application/json");
  });
  s.Get(R"(/packages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    log_.push_back(req.path);
    if (req.matches[1] != package_name_) {
      res.status = 404;
      return;
    }
    if (announce_length_) {
      res.set_content(package_, "application/gzip");
      return;
    }
    auto body = std::make_shared<std::string>(package_);
    res.set_chunked_content_provider("application/gzip", [body](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      const std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
      sink.write(body->data() + offset, n);
      return true;
    });
  });
}

void UpdateServer::set_target_release(std::optional<std::string> json) {
  std::lock_guard lock(mu_);
  target_release_ = std::move(json);
}

void UpdateServer::set_generic_release(std::optional<std::string> json) {
  std::lock_guard lock(mu_);
  generic_release_ = std::move(json);
}

void UpdateServer::set_package(const std::string& name, std::string bytes, bool announce_length) {
  std::lock_guard lock(mu_);
  package_name_ = name;
  package_ = std::move(bytes);
  announce_length_ = announce_length;
}

std::string UpdateServer::package_url(const std::string& name) const { return http_.url("/packages/" + name); }

std::vector<std::string> UpdateServer::endpoints() const {
  return {http_.url("/v1/desktop/{{target}}/latest.json"), http_.url("/v1/desktop/latest.json")};
}

std::vector<std::string> UpdateServer::requested_paths() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace voxkite::test
