/*
 * Serves release descriptions and one downloadable package over HTTP, logging the path of each
 * request. The setters choose what is served and may be called between requests, since they share
 * mu_ with the handlers. A package request is settled in order: redirect, 404 for another name,
 * stalling body, generated body, stored bytes. Streamed bodies are produced after the handler has
 * returned and released mu_, so their callbacks can lock it again.
 */
#include "tests/fakes/update_server.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

namespace voxkite::test {

UpdateServer::UpdateServer() {
  auto& s = http_.server();
  s.Get(R"(/v1/desktop/([^/]+)/latest\.json)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    log_.push_back(req.path);
    // Only this one target has a release; any other gets 404 even when a release is set.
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
    // Looked up before the package name, so a redirected name need not be the current package. The
    // pair holds the location and the status.
    if (auto r = redirects_.find(req.matches[1]); r != redirects_.end()) {
      res.status = r->second.second;
      res.set_header("Location", r->second.first);
      return;
    }
    if (req.matches[1] != package_name_) {
      res.status = 404;
      return;
    }
    if (stall_after_ > 0) {
      // Copied because the callback runs later, when a setter may have changed the member.
      const std::size_t first = stall_after_;
      res.set_chunked_content_provider("application/gzip", [this, first](std::size_t offset, httplib::DataSink& sink) {
        // offset is the number of bytes already sent: the first call sends them all, and the next
        // one waits. Returning false then aborts the response, so the body is never properly
        // ended.
        if (offset < first) {
          const std::string some(first, 'x');
          sink.write(some.data(), some.size());
          return true;
        }
        // Nothing more: wait (bounded) until the client gives up or the server stops.
        std::unique_lock wait(mu_);
        stop_cv_.wait_for(wait, std::chrono::seconds(30), [&] { return stopping_ || !sink.is_writable(); });
        return false;
      });
      return;
    }
    if (generated_bytes_ > 0) {
      const std::uint64_t total = generated_bytes_;
      auto provide = [this](std::uint64_t, std::uint64_t left, httplib::DataSink& sink) {
        // Built once and reused for each piece, so a huge package costs only 256 KiB of memory.
        static const std::string block = [] {
          std::string b(256 * 1024, '\0');
          for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
          return b;
        }();
        {
          // Checked before each piece, so shutdown can interrupt a long download.
          std::lock_guard stop(mu_);
          if (stopping_) return false;
        }
        // A total of 600,000 bytes goes out as 262,144, 262,144 and 75,712. With nothing left,
        // done() ends the chunked body.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        return n == 0 ? (sink.done(), true) : sink.write(block.data(), n);
      };
      // An announced length is sent as Content-Length. The chunked form gives the client no size
      // in advance.
      if (announce_length_) {
        res.set_content_provider(static_cast<std::size_t>(total), "application/gzip",
                                 [provide](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   return provide(offset, length, sink);
                                 });
      } else {
        res.set_chunked_content_provider("application/gzip", [provide, total](std::size_t offset, httplib::DataSink& sink) {
          // Clamping the offset keeps the unsigned subtraction from wrapping around.
          return provide(offset, total - std::min<std::uint64_t>(offset, total), sink);
        });
      }
      return;
    }
    if (announce_length_) {
      res.set_content(package_, "application/gzip");
      return;
    }
    // The callback shares ownership of this copy, so a later set_package cannot alter a download
    // in progress.
    auto body = std::make_shared<std::string>(package_);
    res.set_chunked_content_provider("application/gzip", [body](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      // 10,000 bytes are sent as 4,096, 4,096 and 1,808.
      const std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
      sink.write(body->data() + offset, n);
      return true;
    });
  });
}

// This body runs before any member is destroyed, so waiting and generating callbacks are told to
// stop while http_ still exists. Setting the flag under the lock keeps a waiter from missing the
// notification.
UpdateServer::~UpdateServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

void UpdateServer::set_generated_package(const std::string& name, std::uint64_t bytes, bool announce_length) {
  std::lock_guard lock(mu_);
  package_name_ = name;
  package_.clear();
  generated_bytes_ = bytes;
  // Stalling is tested before generation, so a leftover value would hide the generated package.
  stall_after_ = 0;
  announce_length_ = announce_length;
}

// The body is always chunked here, whatever announce_length_ says.
void UpdateServer::set_stalling_package(const std::string& name, std::size_t bytes) {
  std::lock_guard lock(mu_);
  package_name_ = name;
  stall_after_ = bytes;
  generated_bytes_ = 0;
}

// from is the name after /packages/, and to is sent unchanged as the Location header. A repeated
// from replaces the earlier entry.
void UpdateServer::set_redirect(const std::string& from, const std::string& to, int status) {
  std::lock_guard lock(mu_);
  redirects_[from] = {to, status};
}

// Passing nullopt withdraws the release, and its route answers 404 again.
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
  // Both special modes are switched off, since either would take precedence over the stored bytes.
  generated_bytes_ = 0;
  stall_after_ = 0;
}

std::string UpdateServer::package_url(const std::string& name) const { return http_.url("/packages/" + name); }

std::vector<std::string> UpdateServer::endpoints() const {
  // {{target}} is returned literally, for the client to replace with its platform name.
  return {http_.url("/v1/desktop/{{target}}/latest.json"), http_.url("/v1/desktop/latest.json")};
}

std::vector<std::string> UpdateServer::requested_paths() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace voxkite::test
