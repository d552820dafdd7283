// A loopback stand-in of the batch speech-to-text upload:
//   POST /v1/speech-to-text?token=...   multipart form ("file", "model_id",
//                                        "file_format", "language_code")
// A token it issued is good for one upload; an unknown or spent token gets 401. A
// good upload is answered with {"text", "words"} of the configured transcript, one
// word per space-separated piece, 0.5 s each. Canned replies (status, body, delay)
// are used first, in order. Every request is logged with its parts in the order sent.
#pragma once

#include "tests/fakes/auth_service.hpp"
#include "tests/fakes/http_test_server.hpp"
#include "tests/fakes/maker_api.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace voxkite::test {

struct DirectRequest : MakerRequest {
  std::string query_token;  // the "token" query parameter, decoded
};

class DirectStt {
 public:
  explicit DirectStt(int port = 0);  // 0: a system-chosen port

  // "http://127.0.0.1:<port>", the origin the program is given.
  std::string origin() const { return http_.url(); }

  // A fresh single-use token.
  std::string issue_token();
  void set_transcript(std::string transcript);
  void push_reply(CannedReply reply);

  std::vector<DirectRequest> requests() const;
  std::size_t count() const;

 private:
  HttpTestServer http_;
  mutable std::mutex mu_;
  std::set<std::string> live_tokens_;
  std::uint64_t serial_ = 0;
  std::string transcript_ = "hello from the direct stand-in";
  std::deque<CannedReply> canned_;
  std::vector<DirectRequest> log_;
};

}  // namespace voxkite::test
