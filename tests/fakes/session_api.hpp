// A loopback stand-in for the maker's session endpoints:
//   POST /v1/session/claim              bearer; 200 {"ok":true}, 401 UNAUTHORIZED,
//                                       403 EMAIL_NOT_CONFIRMED for an unconfirmed user
//   POST /v1/session/handoff            bearer; 200 {"code": one-time code}
//   POST /v1/session/handoff/exchange   {"code"}; 200 {"access_token","refresh_token"}
//                                       for a live code (spent on use), else 400
// Error replies are {"error":{"code","message","request_id"}}. Bearer tokens are
// checked against the auth-service stand-in that minted them.
#pragma once

#include "tests/fakes/auth_service.hpp"

namespace voxkite::test {

class SessionApi {
 public:
  explicit SessionApi(AuthService& auth);

  // "http://127.0.0.1:<port>", the API origin the program is given.
  std::string origin() const { return http_.url(); }

  // A one-time hand-off code for the user, as the web site hands it to the browser.
  std::string issue_handoff_code(const std::string& user_id);
  bool handoff_code_live(const std::string& code) const;

  // Canned replies for the next requests to a path, used before the own behaviour.
  void push_reply(const std::string& path, CannedReply reply);

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(const std::string& path) const;
  std::size_t count(const std::string& path) const;
  // The users whose sessions were claimed, in order.
  std::vector<std::string> claimed_users() const;
  void clear_log();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<FakeUser> bearer_user(const httplib::Request& req) const;

  AuthService& auth_;
  HttpTestServer http_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> codes_;  // live code -> user id
  CannedReplies canned_;
  std::vector<LoggedRequest> log_;
  std::vector<std::string> claimed_;
  std::uint64_t serial_ = 0;
};

}  // namespace voxkite::test
