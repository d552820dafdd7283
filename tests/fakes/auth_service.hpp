// A loopback stand-in for the hosted auth service's token endpoint:
// POST /auth/v1/token?grant_type=password and ?grant_type=refresh_token, with the
// "apikey" header, JSON bodies and the service's replies: the token reply
// {"access_token","token_type","expires_in","expires_at","refresh_token","user"} and
// error bodies {"code","error_code","msg"}. Refresh tokens rotate and a spent one is
// refused, as the real service does, so a refresh token used twice shows up.
//
// Tests script it with canned replies, hold refresh replies until released, and read
// its request log.
#pragma once

#include "tests/fakes/http_test_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace voxkite::test {

// One request as the server received it.
struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string body;
  httplib::Headers headers;
  // The first header of that name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // The header names in the order received.
  std::vector<std::string> header_names() const;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // longer than the client's limit: a transport failure
  bool drop = false;                   // the connection is closed with no answer at all
};

using CannedReplies = std::map<std::string, std::deque<CannedReply>>;
// The next reply queued under `key`, taken off its queue (the caller holds the fake's lock).
std::optional<CannedReply> take_canned(CannedReplies& canned, const std::string& key);
// Waits out the reply's delay, then answers with it.
void send_canned(const CannedReply& reply, httplib::Response& res);

struct FakeUser {
  std::string id;
  std::string email;
  std::string password;
  bool email_confirmed = true;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// base64url without padding.
std::string base64url(std::string_view bytes);
// header.payload.signature with the payload as given.
std::string make_jwt(const nlohmann::json& payload);

class AuthService {
 public:
  explicit AuthService(std::string anon_key = default_anon_key(), int port = 0);
  static std::string default_anon_key();

  // "http://127.0.0.1:<port>", the auth URL the program is given.
  std::string url() const { return http_.url(); }
  const std::string& anon_key() const { return anon_key_; }

  void add_user(FakeUser user);
  // A session for the user as a sign-in would give it.
  TokenPair issue_session(const std::string& user_id);
  // The user an access token was issued to while it has not expired.
  std::optional<FakeUser> user_of_access_token(const std::string& token) const;
  std::optional<FakeUser> user(const std::string& id) const;
  bool refresh_token_live(const std::string& token) const;

  // Lifetime of new access tokens (exp = now + lifetime); 3,600 s at start.
  void set_access_lifetime(std::chrono::seconds lifetime);
  // Refresh grants answer with a new refresh token (and spend the old one); on at start.
  void set_rotate_refresh_tokens(bool rotate);

  // Canned replies for the next requests of a grant ("password", "refresh_token"),
  // used in order before the service's own behaviour.
  void push_reply(const std::string& grant, CannedReply reply);
  // Refresh grants wait until `release_refreshes` (bounded by 10 s).
  void hold_refreshes();
  void release_refreshes();

  std::vector<LoggedRequest> requests() const;
  // Requests of one grant.
  std::vector<LoggedRequest> requests_of(const std::string& grant) const;
  std::size_t count(const std::string& grant) const;
  // Waits until `n` requests of the grant arrived; false at the limit.
  bool wait_for(const std::string& grant, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void clear_log();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  nlohmann::json token_reply(const FakeUser& user, bool with_refresh, std::string* refresh_out);

  HttpTestServer http_;
  std::string anon_key_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, FakeUser> users_;  // by id
  std::map<std::string, std::string> access_;  // access token -> user id
  std::map<std::string, std::string> refresh_;  // live refresh token -> user id
  std::set<std::string> spent_;
  CannedReplies canned_;
  std::vector<LoggedRequest> log_;
  std::chrono::seconds lifetime_{3600};
  bool rotate_ = true;
  bool hold_ = false;
  std::uint64_t serial_ = 0;
};

}  // namespace voxkite::test
