/*
 * Answers the session claim, hand-off and code exchange requests, using the auth service for users
 * and tokens. All three routes go through handle, which logs the request, prefers a canned reply
 * and otherwise acts on the path. A hand-off stores a code in codes_, and the exchange removes it
 * in return for a new session. mu_ guards the codes, canned replies, logs and serial, and is
 * released before calls into the auth service.
 */
#include "tests/fakes/session_api.hpp"

#include <random>
#include <thread>

namespace voxkite::test {

namespace {

nlohmann::json api_error(const std::string& code, const std::string& message, std::uint64_t serial) {
  return {{"error", {{"code", code}, {"message", message}, {"request_id", "req_" + std::to_string(serial)}}}};
}

std::string random_code() {
  // One generator per thread, so concurrent requests need no lock to draw from it.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(chars[rng() % 36]);
  return s;
}

}  // namespace

// Keeps a reference to auth, which must outlive this object.
SessionApi::SessionApi(AuthService& auth) : auth_(auth) {
  for (const char* path : {"/v1/session/claim", "/v1/session/handoff", "/v1/session/handoff/exchange"})
    http_.server().Post(path, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

// Locks mu_, so it must not be called with that mutex held.
std::string SessionApi::issue_handoff_code(const std::string& user_id) {
  std::lock_guard lock(mu_);
  std::string code = random_code();
  codes_[code] = user_id;
  return code;
}

bool SessionApi::handoff_code_live(const std::string& code) const {
  std::lock_guard lock(mu_);
  return codes_.count(code) > 0;
}

void SessionApi::push_reply(const std::string& path, CannedReply reply) {
  std::lock_guard lock(mu_);
  canned_[path].push_back(std::move(reply));
}

std::vector<LoggedRequest> SessionApi::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<LoggedRequest> SessionApi::requests_to(const std::string& path) const {
  std::vector<LoggedRequest> out;
  // Works on the copy made by requests(), which does the locking.
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t SessionApi::count(const std::string& path) const { return requests_to(path).size(); }

std::vector<std::string> SessionApi::claimed_users() const {
  std::lock_guard lock(mu_);
  return claimed_;
}

// Live codes, canned replies and the serial are kept, so request ids go on rising.
void SessionApi::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
  claimed_.clear();
}

std::optional<FakeUser> SessionApi::bearer_user(const httplib::Request& req) const {
  std::string auth = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  // Tests only the start of the header and is case-sensitive. Any other scheme counts as no user
  // and leads to a 401.
  if (auth.rfind(prefix, 0) != 0) return std::nullopt;
  return auth_.user_of_access_token(auth.substr(prefix.size()));
}

void SessionApi::handle(const httplib::Request& req, httplib::Response& res) {
  std::optional<CannedReply> canned;
  std::uint64_t serial;
  {
    std::lock_guard lock(mu_);
    log_.push_back({req.method, req.target, req.path, req.body, req.headers});
    serial = ++serial_;
    // Taken before any check, so a canned reply needs no valid token and leaves a posted code
    // unspent.
    canned = take_canned(canned_, req.path);
  }
  if (canned) {
    send_canned(*canned, res);
    return;
  }
  auto reply = [&](int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };

  if (req.path == "/v1/session/handoff/exchange") {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    // Invalid JSON, a missing code or a non-string code becomes an empty string. Issued codes have
    // 32 characters, so it matches none and ends in the 400 reply.
    std::string code = body.is_object() && body.contains("code") && body["code"].is_string()
                           ? body["code"].get<std::string>()
                           : std::string();
    std::string user_id;
    {
      std::lock_guard lock(mu_);
      // Lookup and removal happen under one lock, so two simultaneous exchanges of the same code
      // cannot both succeed.
      auto it = codes_.find(code);
      if (it != codes_.end()) {
        user_id = it->second;
        codes_.erase(it);
      }
    }
    if (user_id.empty()) return reply(400, api_error("VALIDATION_ERROR", "Invalid or expired code.", serial));
    TokenPair pair = auth_.issue_session(user_id);
    return reply(200, {{"access_token", pair.access_token}, {"refresh_token", pair.refresh_token}});
  }

  auto user = bearer_user(req);
  if (!user) return reply(401, api_error("UNAUTHORIZED", "Please sign in again.", serial));
  if (req.path == "/v1/session/claim") {
    // Refused before the claim is recorded, so claimed_users lists confirmed users only.
    if (!user->email_confirmed)
      return reply(403, api_error("EMAIL_NOT_CONFIRMED",
                                  "Confirm your email address before using VoxKite.", serial));
    {
      std::lock_guard lock(mu_);
      claimed_.push_back(user->id);
    }
    return reply(200, {{"ok", true}});
  }
  // /v1/session/handoff
  std::string code = issue_handoff_code(user->id);
  reply(200, {{"code", code}});
}

}  // namespace voxkite::test
