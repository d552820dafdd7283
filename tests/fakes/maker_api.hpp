// A loopback stand-in for the maker's API endpoints of the speech and text services:
//   GET  /health                  no bearer; 200 {"ok":true}
//   POST /v1/dictate              multipart "audio" (+ "profile", "prefer_fallback");
//                                 200 a dictate reply with the configured transcript
//   POST /v1/dictate/complete     JSON; 200 a dictate reply echoing transcript_native
//   POST /v1/polish               JSON; 200 {"polished_english","request_id"}
//   POST /v1/stt-token            JSON {"language"}; 200 the configured token reply
//   GET  /v1/desktop-prefs        the account's stored reply, 404 when none
//   PUT  /v1/desktop-prefs        stores the push (shortcuts under its platform,
//                                 other platforms kept, "v" counted up); 200 the reply
//   GET  /v1/mode-catalog         200 {"modes": the configured catalog}
// Every endpoint but /health checks the bearer against the auth-service stand-in and
// answers 401 UNAUTHORIZED for a token it did not mint (or that expired). Error
// replies are {"error":{"code","message","request_id"}}.
//
// Tests queue canned replies per method and path (used in order before the own
// behaviour; one may close the connection with no answer), hold replies of a path until released, and read the request log, with
// multipart parts in the order sent.
#pragma once

#include "tests/fakes/auth_service.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace voxkite::test {

struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct MakerRequest : LoggedRequest {
  std::vector<FormPart> parts;  // multipart requests: in the order sent
  std::vector<std::string> part_names() const;
  const FormPart* part(const std::string& name) const;
  // The JSON body (null when it is not JSON).
  nlohmann::json json() const;
};

class MakerApi {
 public:
  explicit MakerApi(AuthService& auth, int port = 0);
  ~MakerApi();

  // "http://127.0.0.1:<port>", the API origin the program is given.
  std::string origin() const { return http_.url(); }
  httplib::Server& server() { return http_.server(); }

  // Serves the session endpoints (/v1/session/claim, /v1/session/handoff,
  // /v1/session/handoff/exchange) by passing them on to the session stand-in at
  // `origin`, so that the program sees one API origin. Call before the first request.
  void forward_sessions_to(const std::string& origin);

  // Canned replies for the next requests of a method and path ("PUT", "/v1/desktop-prefs").
  void push_reply(const std::string& method, const std::string& path, CannedReply reply);
  // Replies of the path ("/v1/desktop-prefs", or one method's: "PUT /v1/desktop-prefs")
  // wait until `release` of the same text (bounded by 10 s); the request is logged first.
  void hold(const std::string& path);
  void release(const std::string& path);
  // Drops every queued canned reply.
  void clear_replies();

  // The own behaviour's answers.
  void set_transcript(std::string transcript);
  void set_stt_token_reply(nlohmann::json reply);
  void set_catalog(nlohmann::json modes);
  // The account's stored reply body ({"payload":..., "updated_at":...}), none to clear.
  void set_stored_prefs(const std::string& user_id, std::optional<nlohmann::json> reply);
  std::optional<nlohmann::json> stored_prefs(const std::string& user_id) const;

  std::vector<MakerRequest> requests() const;
  std::vector<MakerRequest> requests_to(const std::string& method, const std::string& path) const;
  std::size_t count(const std::string& method, const std::string& path) const;
  // Waits until `n` requests of the method and path arrived; false at the limit.
  bool wait_for(const std::string& method, const std::string& path, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
  void clear_log();

 private:
  void handle(const httplib::Request& req, httplib::Response& res, std::vector<FormPart> parts);
  void own_reply(const MakerRequest& req, const FakeUser& user, httplib::Response& res, std::uint64_t serial);

  AuthService& auth_;
  HttpTestServer http_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  CannedReplies canned_;
  std::set<std::string> held_;
  std::vector<MakerRequest> log_;
  std::string transcript_ = "hello from the stand-in";
  nlohmann::json stt_token_ = {{"mode", "none"}, {"token", ""}, {"stt_model", ""}};
  nlohmann::json catalog_;
  std::map<std::string, nlohmann::json> prefs_;  // by user id
  std::uint64_t serial_ = 0;
};

}  // namespace voxkite::test
