/*
 * Plays the speech-to-text upload endpoint with tokens that work once. A handler reads the whole
 * upload, then logs it, takes a canned reply if one is queued and spends the token, all under one
 * lock. After that it answers without the lock: the canned reply first, else 401 for a bad token,
 * else the transcript cut into timed words.
 */
#include "tests/fakes/direct_stt.hpp"

#include <nlohmann/json.hpp>

namespace voxkite::test {

DirectStt::DirectStt(int port) : http_(port) {
  http_.server().Post("/v1/speech-to-text", [this](const httplib::Request& req, httplib::Response& res,
                                                   const httplib::ContentReader& reader) {
    DirectRequest logged;
    logged.method = req.method;
    logged.target = req.target;
    logged.path = req.path;
    logged.headers = req.headers;
    logged.query_token = req.get_param_value("token");
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& file) {
            logged.parts.push_back({file.name, file.filename, file.content_type, {}});
            return true;
          },
          [&](const char* data, size_t n) {
            // One part's content may arrive in several pieces; they belong to the part begun last.
            logged.parts.back().content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        logged.body.append(data, n);
        return true;
      });
    }
    std::optional<CannedReply> canned;
    bool token_ok = false;
    std::string transcript;
    {
      std::lock_guard lock(mu_);
      log_.push_back(logged);
      if (!canned_.empty()) {
        canned = canned_.front();
        canned_.pop_front();
      }
      // Erasing is both the check and the spending, so two uploads with one token cannot both
      // pass. The token is spent even when a canned reply answers.
      token_ok = live_tokens_.erase(logged.query_token) > 0;
      transcript = transcript_;
    }
    if (canned) return send_canned(*canned, res);
    if (!token_ok) {
      res.status = 401;
      res.set_content(R"({"detail":{"status":"invalid_token","message":"token unknown or spent"}})",
                      "application/json");
      return;
    }
    nlohmann::json words = nlohmann::json::array();
    double t = 0;
    // For "a b" the pieces are "a" from 0 to 0.5 and "b" from 0.5 to 1.0. Two spaces in a row give
    // an empty word that also takes 0.5 s, and an empty transcript gives no words.
    for (std::size_t start = 0; start < transcript.size();) {
      std::size_t space = transcript.find(' ', start);
      if (space == std::string::npos) space = transcript.size();
      words.push_back({{"text", transcript.substr(start, space - start)}, {"start", t}, {"end", t + 0.5},
                       {"type", "word"}});
      t += 0.5;
      start = space + 1;
    }
    res.status = 200;
    res.set_content(nlohmann::json{{"language_code", "en"}, {"text", transcript}, {"words", words}}.dump(),
                    "application/json");
  });
}

std::string DirectStt::issue_token() {
  std::lock_guard lock(mu_);
  std::string token = "sut_" + std::to_string(++serial_) + "+/=&";  // characters the query must encode
  // The handler looks up the decoded query value, so a client that leaves "&" unencoded sends a
  // cut-off token and gets 401.
  live_tokens_.insert(token);
  return token;
}

void DirectStt::set_transcript(std::string transcript) {
  std::lock_guard lock(mu_);
  transcript_ = std::move(transcript);
}

void DirectStt::push_reply(CannedReply reply) {
  std::lock_guard lock(mu_);
  canned_.push_back(std::move(reply));
}

std::vector<DirectRequest> DirectStt::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::size_t DirectStt::count() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

}  // namespace voxkite::test
