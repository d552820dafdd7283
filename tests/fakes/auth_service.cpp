/*
 * Answers the token endpoint of a Supabase-style auth server in process, so tests can sign in,
 * refresh and watch a client's traffic. A request is logged first, then perhaps held, then
 * answered from a queued canned reply or, failing that, by the real grant rules. Issued tokens map
 * to user ids in memory, and later lookups go through those maps. Server handlers and test code
 * share this state under mu_, and cv_ wakes both held refreshes and tests waiting for requests.
 */
#include "tests/fakes/auth_service.hpp"

#include <algorithm>
#include <random>
#include <thread>

namespace voxkite::test {

// An absent header and an empty one both give ""; has_header tells them apart.
std::string LoggedRequest::header(const std::string& name) const {
  auto it = headers.find(name);  // httplib's header map compares names case-insensitively
  return it == headers.end() ? std::string() : it->second;
}

bool LoggedRequest::has_header(const std::string& name) const { return headers.find(name) != headers.end(); }

// A header sent twice is listed twice, since the map keeps one entry per value.
std::vector<std::string> LoggedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) names.push_back(k);
  return names;
}

// Unpadded base64url. acc gathers bits and bits counts those not yet written. The single byte 0x4D
// gives 010011 (T), then the left-over 01 is shifted up to 010000 (Q), so the result is "TQ" with
// no "=".
std::string base64url(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// The third part is a fixed text, not computed from the payload, so a client can decode these
// tokens but not verify them.
std::string make_jwt(const nlohmann::json& payload) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload.dump()) + "." +
         base64url("not-a-real-signature");
}

namespace {

std::string random_token(std::size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(chars[rng() % 62]);
  return s;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::json gotrue_error(int status, const std::string& code, const std::string& msg) {
  return {{"code", status}, {"error_code", code}, {"msg", msg}};
}

}  // namespace

// The payload is constant, so each call returns the same string.
std::string AuthService::default_anon_key() {
  // The shape of an anonymous client key: a JWT whose role is "anon".
  return make_jwt({{"iss", "supabase"}, {"ref", "loopbackfake"}, {"role", "anon"}, {"iat", 1700000000},
                   {"exp", 2000000000}});
}

AuthService::AuthService(std::string anon_key, int port) : http_(port), anon_key_(std::move(anon_key)) {
  http_.server().Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

// Adding an id again replaces the user. Tokens already issued hold only the id, so they then
// resolve to the new data.
void AuthService::add_user(FakeUser user) {
  std::lock_guard lock(mu_);
  // std::move is only a cast here: user.id is still intact when it picks the slot, and the move
  // happens in the assignment.
  users_[user.id] = std::move(user);
}

// The caller must hold mu_, as this changes access_, refresh_ and serial_. The serial in
// session_id keeps two tokens issued to one user within the same second distinct.
nlohmann::json AuthService::token_reply(const FakeUser& user, bool with_refresh, std::string* refresh_out) {
  std::int64_t exp = unix_now() + lifetime_.count();
  std::string access = make_jwt({{"aud", "authenticated"},
                                 {"exp", exp},
                                 {"iat", unix_now()},
                                 {"sub", user.id},
                                 {"email", user.email},
                                 {"role", "authenticated"},
                                 {"session_id", std::to_string(++serial_)}});
  access_[access] = user.id;
  nlohmann::json reply = {{"access_token", access},
                          {"token_type", "bearer"},
                          {"expires_in", lifetime_.count()},
                          {"expires_at", exp}};
  if (with_refresh) {
    // The serial just used for the access token is appended, so refresh tokens differ even if
    // their random parts were equal.
    std::string refresh = random_token(12) + std::to_string(serial_);
    refresh_[refresh] = user.id;
    reply["refresh_token"] = refresh;
    if (refresh_out) *refresh_out = refresh;
  }
  reply["user"] = {{"id", user.id}, {"aud", "authenticated"}, {"email", user.email}};
  return reply;
}

// Signs a user in without an HTTP request, so nothing is logged. An unknown id throws from at().
TokenPair AuthService::issue_session(const std::string& user_id) {
  std::lock_guard lock(mu_);
  const FakeUser& user = users_.at(user_id);
  std::string refresh;
  nlohmann::json reply = token_reply(user, true, &refresh);
  return {reply["access_token"].get<std::string>(), refresh};
}

std::optional<FakeUser> AuthService::user_of_access_token(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = access_.find(token);
  if (it == access_.end()) return std::nullopt;
  // exp is inside the token; the fake trusts its own tokens and checks only time.
  auto dot1 = token.find('.');
  // The payload lies between the two dots; this undoes base64url. "TQ" is 19 and 16: acc becomes
  // 19 * 64 + 16 = 1232, and 1232 >> 4 gives back 0x4D. The 4 bits left over are padding and are
  // dropped.
  auto dot2 = token.find('.', dot1 + 1);
  std::string piece = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : piece) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-' ? 62 : 63;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  auto payload = nlohmann::json::parse(bytes, nullptr, false);
  // A token ends at the very second of exp, so a lifetime of zero yields one that is already
  // expired. A payload without exp counts as expired too.
  if (payload.is_discarded() || payload.value("exp", std::int64_t{0}) <= unix_now()) return std::nullopt;
  auto user = users_.find(it->second);
  if (user == users_.end()) return std::nullopt;
  return user->second;
}

std::optional<FakeUser> AuthService::user(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

bool AuthService::refresh_token_live(const std::string& token) const {
  std::lock_guard lock(mu_);
  return refresh_.count(token) > 0;
}

// Affects tokens issued from now on; earlier ones carry their own exp.
void AuthService::set_access_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  lifetime_ = lifetime;
}

void AuthService::set_rotate_refresh_tokens(bool rotate) {
  std::lock_guard lock(mu_);
  rotate_ = rotate;
}

void AuthService::push_reply(const std::string& grant, CannedReply reply) {
  std::lock_guard lock(mu_);
  canned_[grant].push_back(std::move(reply));
}

void AuthService::hold_refreshes() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void AuthService::release_refreshes() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  // Tests in wait_for sleep on the same cv_, so waking a single waiter could miss the held
  // refresh.
  cv_.notify_all();
}

std::vector<LoggedRequest> AuthService::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<LoggedRequest> AuthService::requests_of(const std::string& grant) const {
  std::vector<LoggedRequest> out;
  // The whole target must match, so a request with further query parameters is not counted.
  for (auto& r : requests())
    if (r.target == "/auth/v1/token?grant_type=" + grant) out.push_back(r);
  return out;
}

std::size_t AuthService::count(const std::string& grant) const { return requests_of(grant).size(); }

// Counts requests since the last clear_log, including those already there. They are logged on
// arrival, so this can return true while a refresh is still held and unanswered.
bool AuthService::wait_for(const std::string& grant, std::size_t n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] {
    std::size_t c = 0;
    for (auto& r : log_)
      if (r.target == "/auth/v1/token?grant_type=" + grant) ++c;
    return c >= n;
  });
}

void AuthService::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Replies leave in the order they were pushed, each used once. The caller guards the map.
std::optional<CannedReply> take_canned(CannedReplies& canned, const std::string& key) {
  auto it = canned.find(key);
  if (it == canned.end() || it->second.empty()) return std::nullopt;
  CannedReply reply = std::move(it->second.front());
  it->second.pop_front();
  return reply;
}

void send_canned(const CannedReply& reply, httplib::Response& res) {
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

void AuthService::handle(const httplib::Request& req, httplib::Response& res) {
  std::string grant = req.has_param("grant_type") ? req.get_param_value("grant_type") : "";
  std::optional<CannedReply> canned;
  {
    std::unique_lock lock(mu_);
    // Logged before any check, so requests refused later are counted as well.
    log_.push_back({req.method, req.target, req.path, req.body, req.headers});
    cv_.notify_all();
    // Waiting releases mu_, so other requests and release_refreshes can proceed. After 10 seconds
    // the refresh goes on even if still held.
    if (grant == "refresh_token" && hold_)
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !hold_; });
    // Taken after the hold, so a reply pushed meanwhile still applies. It also bypasses the API
    // key check below.
    canned = take_canned(canned_, grant);
  }
  if (canned) {
    send_canned(*canned, res);
    return;
  }

  auto reply = [&](int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };
  std::string key = req.get_header_value("apikey");
  if (key.empty()) return reply(401, {{"message", "No API key found in request"}});
  if (key != anon_key_) return reply(401, {{"message", "Invalid API key"}});
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return reply(400, gotrue_error(400, "bad_json", "Could not parse request body as JSON"));

  std::lock_guard lock(mu_);
  if (grant == "password") {
    std::string email = body.value("email", "");
    std::string password = body.value("password", "");
    for (const auto& [id, user] : users_) {
      // An unconfirmed address is reported only when the password is right; a wrong password and
      // an unknown email get the same error.
      if (user.email != email || user.password != password) continue;
      if (!user.email_confirmed) return reply(400, gotrue_error(400, "email_not_confirmed", "Email not confirmed"));
      return reply(200, token_reply(user, true, nullptr));
    }
    return reply(400, gotrue_error(400, "invalid_credentials", "Invalid login credentials"));
  }
  if (grant == "refresh_token") {
    std::string token = body.value("refresh_token", "");
    // Without spent_, a rotated token would be reported as not found instead of already used.
    if (spent_.count(token))
      return reply(400, gotrue_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used"));
    auto it = refresh_.find(token);
    if (it == refresh_.end())
      return reply(400, gotrue_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"));
    const FakeUser& user = users_.at(it->second);
    if (rotate_) {
      spent_.insert(token);
      refresh_.erase(it);
    }
    // Without rotation the reply carries no refresh_token, and the one presented stays live.
    nlohmann::json out = token_reply(user, rotate_, nullptr);
    return reply(200, out);
  }
  reply(400, gotrue_error(400, "validation_failed", "Unsupported grant type"));
}

}  // namespace voxkite::test
