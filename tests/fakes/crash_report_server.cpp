/*
 * Takes in crash envelopes over loopback HTTP and keeps them parsed for tests to inspect. Each
 * POST is parsed on a server thread, stored and announced under one mutex, and answered once no
 * hold is set. Test threads wait on the same condition variable and read copies of the stored
 * list, so an envelope is visible to them while its reply is still held.
 */
#include "tests/fakes/crash_report_server.hpp"

namespace voxkite::test {

const EnvelopeItem* ReceivedEnvelope::item(const std::string& type) const {
  for (const auto& i : items) {
    if (i.header.is_object() && i.header.value("type", "") == type) return &i;
  }
  return nullptr;
}

namespace {
nlohmann::json parse_or_null(const std::string& s) {
  // Input that does not parse gives a discarded value instead of an exception; is_object() is
  // false for it, which the callers rely on.
  return nlohmann::json::parse(s, nullptr, /*allow_exceptions=*/false);
}
}  // namespace

ReceivedEnvelope parse_envelope(const std::string& raw) {
  ReceivedEnvelope env;
  env.raw = raw;
  std::size_t pos = raw.find('\n');
  env.header = parse_or_null(raw.substr(0, pos));
  bool ok = env.header.is_object() && !env.header.is_discarded();
  if (pos == std::string::npos) {
    env.well_formed = false;
    return env;
  }
  ++pos;
  while (pos < raw.size()) {
    std::size_t eol = raw.find('\n', pos);
    if (eol == std::string::npos) {
      ok = false;
      break;
    }
    EnvelopeItem item;
    item.header = parse_or_null(raw.substr(pos, eol - pos));
    if (!item.header.is_object()) {
      ok = false;
      break;
    }
    pos = eol + 1;
    // With the text {} newline {"type":"event","length":2} newline {} newline, the item header
    // starts at 3 and the payload at 31; two bytes are taken, the newline at 33 is skipped and pos
    // ends at 34, the size.
    if (item.header.contains("length")) {
      std::size_t len = item.header["length"].get<std::size_t>();
      if (pos + len > raw.size()) {
        ok = false;
        break;
      }
      item.payload = raw.substr(pos, len);
      pos += len;
      if (pos < raw.size() && raw[pos] == '\n') ++pos;
    } else {
      std::size_t end = raw.find('\n', pos);
      item.payload = raw.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? raw.size() : end + 1;
    }
    item.json = parse_or_null(item.payload);
    // The item is kept with its raw payload, and parsing goes on, but the envelope no longer
    // counts as well formed.
    if (item.json.is_discarded()) {
      item.json = nullptr;
      ok = false;
    }
    env.items.push_back(std::move(item));
  }
  env.well_formed = ok && !env.items.empty();
  return env;
}

CrashReportServer::CrashReportServer(int port) : http_(port) {
  http_.server().Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedEnvelope env = parse_envelope(req.body);
    env.project = req.matches[1];
    env.auth = req.get_header_value("X-Sentry-Auth");
    env.content_type = req.get_header_value("Content-Type");
    int status;
    {
      std::unique_lock lock(mu_);
      received_.push_back(std::move(env));
      cv_.notify_all();
      // The wait gives up the mutex, so release() and set_status() can run meanwhile; the status
      // is read afterwards and may have changed during the hold.
      cv_.wait(lock, [&] { return !held_; });
      status = status_;
    }
    res.status = status;
    res.set_content("{}", "application/json");
  });
}

// Lifts a hold first, because stopping the server would otherwise wait for a handler that nobody
// wakes.
CrashReportServer::~CrashReportServer() { release(); }

void CrashReportServer::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void CrashReportServer::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

std::string CrashReportServer::dsn(const std::string& key, const std::string& project) const {
  return "http://" + key + "@127.0.0.1:" + std::to_string(http_.port()) + "/" + project;
}

bool CrashReportServer::wait_for(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

std::vector<ReceivedEnvelope> CrashReportServer::envelopes() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<ReceivedEnvelope> CrashReportServer::of_type(const std::string& type) const {
  std::vector<ReceivedEnvelope> out;
  for (auto& e : envelopes()) {
    if (!e.items.empty() && e.items.front().header.value("type", "") == type) out.push_back(e);
  }
  return out;
}

std::size_t CrashReportServer::count() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

void CrashReportServer::clear() {
  std::lock_guard lock(mu_);
  received_.clear();
}

void CrashReportServer::set_status(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

}  // namespace voxkite::test
