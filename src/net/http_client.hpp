// The blocking HTTP client. Every request of the speech and text services goes
// through one process-wide client (`shared_http_client`) so that they share one
// pool of kept-alive TLS connections and one set of time limits; callers that need
// a client of their own settings build one with `HttpClient::create`.
//
// A reply with any status is a response; only transport failures (no connection,
// TLS, time limit, a refused URL) are errors. Certificates are always verified;
// plain http is accepted only to loopback hosts (127.0.0.0/8, ::1, localhost).
// Clients are cheap handles: copies share one pool and may be used from several
// threads at once. A request blocks its calling thread until it completes.
#pragma once

#include "base/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::http {

enum class Method { Get, Post, Put, Delete, Patch };

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// One part of a multipart/form-data body: a text field, or a file held in memory.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;

  static MultipartPart text(std::string name, std::string value);
  static MultipartPart file(std::string name, std::string bytes, std::string file_name, std::string content_type);
};

// What a reply body may hold unless the request says otherwise: the services'
// JSON replies are a few kilobytes, so a few MiB is far past any honest one.
inline constexpr std::size_t kJsonReplyCap = std::size_t{4} << 20;

// Called for each received chunk of the response body with the chunk's length and
// the total length when the server announced one. Runs on the requesting thread.
using ProgressFn = std::function<void(std::size_t chunk_bytes, std::optional<std::uint64_t> total_bytes)>;

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  std::string body;                      // bytes sent as they are (none for an empty GET)
  std::vector<MultipartPart> multipart;  // when not empty: the body is this form (`body` must be empty)
  // Replaces the client's whole-request limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  ProgressFn progress;
  // The reply body is taken in up to this many bytes; a longer one ends the
  // transfer and the response carries body_error "reply larger than N bytes".
  std::size_t max_reply_bytes = kJsonReplyCap;

  HttpRequest& header(std::string name, std::string value);
  HttpRequest& bearer(std::string_view token);  // Authorization: Bearer <token>
  HttpRequest& json(std::string body);          // Content-Type: application/json + body
};

struct HttpResponse {
  long status = 0;
  Headers headers;   // in the order received
  std::string body;  // empty when it could not be read whole (see body_error)
  // The transfer failed after the status and headers had arrived.
  std::optional<std::string> body_error;

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    InvalidRequest,  // malformed or refused URL, bad header, unsupported scheme
    Connect,         // name resolution or TCP connect failed
    Tls,             // handshake or certificate verification failed
    Timeout,         // the connect or whole-request limit passed
    Transport,       // any other failure while sending or receiving
  };
  Kind kind = Kind::Transport;
  std::string message;  // the client's failure text; never holds the URL's query
};

struct ClientSettings {
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: the library's default
  std::optional<std::chrono::milliseconds> request_timeout;  // from connecting until the body is read; none: no limit
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};  // an idle pooled connection is closed after this
  std::size_t max_idle_per_host = SIZE_MAX;                           // further idle connections are closed
  std::optional<std::chrono::seconds> tcp_keepalive;  // first probe after this long without traffic; none: off
  // Measures how long pooled connections were idle; the system clock when null.
  const Clock* clock = nullptr;
};

// The settings of the shared client: connect 15 s, whole request 600 s, idle
// connections closed after 90 s, at most 4 idle per host, TCP keep-alive 30 s.
ClientSettings shared_client_settings();

class HttpClient {
 public:
  // Fails with the library's text when the client cannot be set up.
  static std::expected<HttpClient, std::string> create(ClientSettings settings = {});

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  const ClientSettings& settings() const;
  // Connections waiting in the pool for reuse, over all hosts.
  std::size_t idle_connections() const;

  // Copies of one client compare equal.
  friend bool operator==(const HttpClient& a, const HttpClient& b) { return a.pool_ == b.pool_; }

  struct Pool;

 private:
  explicit HttpClient(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

// A copy of the one process-wide client, built on first use under a once-guard by
// `build_shared_http_client`. A failure to build it is fatal to the process
// (process_end::fatal: reported when crash reporting is on, exit code 101).
HttpClient shared_http_client();
void build_shared_http_client();

// True for the host part of a URL naming this machine: localhost, 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

// libcurl's process-wide set-up, once; every transfer of ours calls it before its
// first handle (the shared client does, and so does any transfer made elsewhere).
void ensure_curl_global();

}  // namespace voxkite::http
