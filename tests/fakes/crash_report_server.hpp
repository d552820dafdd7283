// A loopback stand-in for the crash-report service: accepts envelopes posted to
// /api/<project>/envelope/, keeps each one parsed (envelope header, items with
// their headers and JSON payloads) together with its X-Sentry-Auth header.
#pragma once

#include "tests/fakes/http_test_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace voxkite::test {

struct EnvelopeItem {
  nlohmann::json header;
  std::string payload;    // as received
  nlohmann::json json;    // the payload parsed; null when it is not JSON
};

struct ReceivedEnvelope {
  std::string project;
  std::string auth;       // the X-Sentry-Auth header
  std::string content_type;
  std::string raw;
  nlohmann::json header;  // null when the first line is not JSON
  std::vector<EnvelopeItem> items;
  bool well_formed = false;  // header and every item parsed, lengths matched

  // The first item of that type, or nullptr.
  const EnvelopeItem* item(const std::string& type) const;
};

// Splits an envelope as the service reads it: header line, then items whose
// payload runs for "length" bytes or, without a length, to the next newline.
ReceivedEnvelope parse_envelope(const std::string& raw);

class CrashReportServer {
 public:
  explicit CrashReportServer(int port = 0);
  ~CrashReportServer();

  // A DSN of this server: "http://<key>@127.0.0.1:<port>/<project>".
  std::string dsn(const std::string& key = "0123456789abcdef0123456789abcdef",
                  const std::string& project = "42") const;
  // Waits until at least `count` envelopes arrived; false at the limit.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<ReceivedEnvelope> envelopes() const;
  // Envelopes whose first item has this type ("event", "transaction").
  std::vector<ReceivedEnvelope> of_type(const std::string& type) const;
  std::size_t count() const;
  void clear();
  // The status every later envelope is answered with (200 at start).
  void set_status(int status);
  // While held, envelopes are taken in (and counted) but not answered; a release
  // answers those waiting.
  void hold();
  void release();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedEnvelope> received_;
  int status_ = 200;
  bool held_ = false;
  HttpTestServer http_;  // last: stopped before what its handlers use goes away
};

}  // namespace voxkite::test
