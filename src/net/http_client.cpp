#include "src/net/http_client.hpp"

#include "base/log.hpp"
#include "build_config.hpp"
#include "base/process_end.hpp"
#include "base/text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

namespace voxkite::http {

MultipartPart MultipartPart::text(std::string name, std::string value) {
  return MultipartPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
}

MultipartPart MultipartPart::file(std::string name, std::string bytes, std::string file_name,
                                  std::string content_type) {
  return MultipartPart{std::move(name), std::move(bytes), std::move(file_name), std::move(content_type)};
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

HttpRequest& HttpRequest::bearer(std::string_view token) {
  return header("Authorization", fmt::format("Bearer {}", token));
}

HttpRequest& HttpRequest::json(std::string json_body) {
  body = std::move(json_body);
  return header("Content-Type", "application/json");
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  auto wanted = text::ascii_lower(name);
  for (const auto& h : headers) {
    if (text::ascii_lower(h.name) == wanted) return std::string_view(h.value);
  }
  return std::nullopt;
}

ClientSettings shared_client_settings() {
  using namespace std::chrono;
  ClientSettings s;
  s.connect_timeout = seconds(15);
  s.request_timeout = seconds(600);
  s.idle_timeout = seconds(90);
  s.max_idle_per_host = 4;
  s.tcp_keepalive = seconds(30);
  return s;
}

bool is_loopback_host(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (text::ascii_lower(host) == "localhost") return true;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

HttpError invalid(std::string message) { return HttpError{HttpError::Kind::InvalidRequest, std::move(message)}; }

// Scheme, host and port of a URL, checked against the transport rules.
struct Target {
  std::string origin;  // "scheme://host:port", the pool's key
};

std::expected<Target, HttpError> check_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::unexpected(invalid("out of memory"));
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_u{u};
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(invalid(fmt::format("invalid URL: {}", curl_url_strerror(rc))));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* p = nullptr;
    if (curl_url_get(u, which, &p, flags) != CURLUE_OK || !p) return {};
    std::string s(p);
    curl_free(p);
    return s;
  };
  std::string scheme = text::ascii_lower(part(CURLUPART_SCHEME, 0));
  std::string host = text::ascii_lower(part(CURLUPART_HOST, 0));
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme != "https" && scheme != "http") {
    return std::unexpected(invalid(fmt::format("unsupported URL scheme \"{}\"", scheme)));
  }
  if (host.empty()) return std::unexpected(invalid("invalid URL: no host"));
  if (scheme == "http" && !is_loopback_host(host)) {
    return std::unexpected(
        invalid(fmt::format("plain http is refused for {}: only loopback hosts may be reached without TLS", host)));
  }
  return Target{fmt::format("{}://{}:{}", scheme, host, port)};
}

HttpError::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::InvalidRequest;
    default:
      return HttpError::Kind::Transport;
  }
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
  });
}

struct Transfer {
  HttpResponse response;
  const ProgressFn* progress = nullptr;
  CURL* easy = nullptr;
  std::size_t max_body = kJsonReplyCap;
  bool headers_done = false;
  bool callback_failed = false;
  bool too_large = false;
};

// The Content-Length a reply announced; 0 when it announced none or one unreadable
// (libcurl itself refuses a malformed length).
std::uint64_t announced_length(const HttpResponse& response) {
  auto value = response.header("content-length");
  if (!value) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  return ec == std::errc() && end == value->data() + value->size() ? n : 0;
}

// Whether a transfer failed on a connection it took again from the pool, before any
// byte of a reply arrived (so no callback has written into the transfer either).
bool died_on_reuse(CURL* easy, CURLcode rc) {
  if (rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR && rc != CURLE_GOT_NOTHING) return false;
  long new_connections = -1, header_bytes = -1;
  return curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections) == CURLE_OK &&
         curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes) == CURLE_OK && new_connections == 0 &&
         header_bytes == 0;
}

std::string too_large_text(std::size_t cap) { return fmt::format("reply larger than {} bytes", cap); }

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (len > t->max_body - t->response.body.size()) {
    // Nothing of a reply past its cap is kept: the transfer ends here.
    t->too_large = true;
    return 0;
  }
  try {
    t->response.body.append(data, len);
    if (t->progress && *t->progress) {
      curl_off_t total = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      (*t->progress)(len, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
    }
  } catch (...) {
    t->callback_failed = true;
    return 0;  // aborts the transfer
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line (an interim 100 reply came first): start over.
      t->response.headers.clear();
      t->headers_done = false;
    } else if (line.empty()) {
      t->headers_done = true;
      // An announced length past the cap ends the transfer before any body arrives.
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && announced_length(t->response) > t->max_body) {
        t->too_large = true;
        return 0;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.push_back(
          {std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1)))});
    }
  } catch (...) {
    t->callback_failed = true;
    return 0;
  }
  return len;
}

}  // namespace

struct HttpClient::Pool {
  ClientSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  struct Idle {
    CURL* easy;
    std::chrono::steady_clock::time_point since;
  };
  mutable std::mutex mu;
  std::map<std::string, std::vector<Idle>> idle;  // by origin, most recently used last

  ~Pool() {
    for (auto& [origin, handles] : idle) {
      for (auto& h : handles) curl_easy_cleanup(h.easy);
    }
    if (share) curl_share_cleanup(share);
  }

  std::chrono::steady_clock::time_point now() const {
    return (settings.clock ? settings.clock : &SystemClock::instance())->steady_now();
  }

  // An easy handle for the origin: the most recently used idle one still within
  // its idle lifetime, else a fresh one. Expired handles are closed.
  CURL* acquire(const std::string& origin) {
    std::vector<CURL*> expired;
    CURL* easy = nullptr;
    {
      std::lock_guard lock(mu);
      auto t = now();
      auto it = idle.find(origin);
      if (it != idle.end()) {
        auto& handles = it->second;
        std::erase_if(handles, [&](const Idle& h) {
          if (t - h.since < settings.idle_timeout) return false;
          expired.push_back(h.easy);
          return true;
        });
        if (!handles.empty()) {
          easy = handles.back().easy;
          handles.pop_back();
        }
      }
    }
    for (CURL* e : expired) curl_easy_cleanup(e);
    return easy ? easy : curl_easy_init();
  }

  // Back into the pool, unless the host already has its share of idle ones.
  void release(const std::string& origin, CURL* easy, bool reusable) {
    if (reusable) {
      std::lock_guard lock(mu);
      auto& handles = idle[origin];
      if (handles.size() < settings.max_idle_per_host) {
        curl_easy_reset(easy);  // keeps the live connection
        handles.push_back({easy, now()});
        return;
      }
    }
    curl_easy_cleanup(easy);  // closes its connection
  }
};

std::expected<HttpClient, std::string> HttpClient::create(ClientSettings settings) {
  ensure_curl_global();
  auto pool = std::make_shared<Pool>();
  pool->settings = settings;
  pool->share = curl_share_init();
  if (!pool->share) return std::unexpected(std::string("curl_share_init failed"));
  auto lock_fn = +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_locks[data].lock();
  };
  auto unlock_fn = +[](CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->share_locks[data].unlock(); };
  CURLSHcode rc = CURLSHE_OK;
  auto set = [&](CURLSHoption opt, auto value) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(pool->share, opt, value);
  };
  set(CURLSHOPT_USERDATA, static_cast<void*>(pool.get()));
  set(CURLSHOPT_LOCKFUNC, lock_fn);
  set(CURLSHOPT_UNLOCKFUNC, unlock_fn);
  // Name lookups and TLS sessions are shared by all connections of the pool; each
  // pooled handle keeps its own single connection, so the pool can count them.
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) return std::unexpected(std::string(curl_share_strerror(rc)));
  return HttpClient(std::move(pool));
}

const ClientSettings& HttpClient::settings() const { return pool_->settings; }

std::size_t HttpClient::idle_connections() const {
  std::lock_guard lock(pool_->mu);
  std::size_t n = 0;
  for (auto& [origin, handles] : pool_->idle) n += handles.size();
  return n;
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  auto target = check_url(request.url);
  if (!target) return std::unexpected(target.error());
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || has_line_break(h.value)) {
      return std::unexpected(invalid(fmt::format("invalid header \"{}\"", is_token(h.name) ? h.name : "?")));
    }
  }
  if (!request.multipart.empty() && !request.body.empty()) {
    return std::unexpected(invalid("a request has either a body or multipart parts, not both"));
  }

  const ClientSettings& s = pool_->settings;
  CURL* easy = pool_->acquire(target->origin);
  if (!easy) return std::unexpected(HttpError{HttpError::Kind::Transport, "curl_easy_init failed"});

  Transfer t;
  t.easy = easy;
  t.progress = &request.progress;
  t.max_body = request.max_reply_bytes;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  bool ok_setup = true;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) ok_setup = false;
    else headers = next;
  };

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::max<std::int64_t>(
                       1, std::chrono::duration_cast<std::chrono::seconds>(s.idle_timeout).count())));
  if (s.connect_timeout) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout->count()));
  auto whole = request.timeout ? request.timeout : s.request_timeout;
  if (whole) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(whole->count())));
  if (s.tcp_keepalive) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive->count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.tcp_keepalive->count()));
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);

  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (text::ascii_lower(h.name) == "content-type") has_content_type = true;
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No "Expect: 100-continue" round trip before large bodies.
  add_header("Expect:");

  if (!request.multipart.empty()) {
    mime = curl_mime_init(easy);
    if (!mime) ok_setup = false;
    for (const auto& p : request.multipart) {
      if (!ok_setup) break;
      curl_mimepart* part = curl_mime_addpart(mime);
      if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
          curl_mime_data(part, p.data.data(), p.data.size()) != CURLE_OK ||
          (p.file_name && curl_mime_filename(part, p.file_name->c_str()) != CURLE_OK) ||
          (p.content_type && curl_mime_type(part, p.content_type->c_str()) != CURLE_OK)) {
        ok_setup = false;
      }
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  } else if (!request.body.empty() || request.method != Method::Get) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl would label a bare body as a form; send it unlabelled instead.
    if (!has_content_type) add_header("Content-Type:");
  }
  switch (request.method) {
    case Method::Get:
      if (request.body.empty() && request.multipart.empty()) curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      else curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
      break;
    case Method::Post:
      break;
    case Method::Put:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Delete:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case Method::Patch:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = ok_setup ? curl_easy_perform(easy) : CURLE_OUT_OF_MEMORY;
  if (ok_setup && died_on_reuse(easy, rc)) {
    // A kept-alive connection that the server closed just as it was taken again:
    // libcurl starts again on a fresh connection when that shows before the body is
    // on its way or at the reply's first read, but not when the body's sending fails
    // ("Send failure: Broken pipe"). Nothing of a reply came: as libcurl does on those
    // paths, the request goes once more, on a connection of its own.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    rc = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not point at this call's header list, form or buffers once pooled.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  curl_mime_free(mime);

  if (rc != CURLE_OK) {
    std::string message = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    if (t.callback_failed) message = "the response could not be taken in (" + message + ")";
    if (t.too_large) message = too_large_text(t.max_body);
    pool_->release(target->origin, easy, false);
    if (status > 0 && t.headers_done) {
      // The reply had begun: a response whose body could not be read.
      t.response.status = status;
      t.response.body.clear();
      t.response.body_error = std::move(message);
      return std::move(t.response);
    }
    return std::unexpected(HttpError{kind_of(rc), std::move(message)});
  }
  pool_->release(target->origin, easy, true);
  t.response.status = status;
  return std::move(t.response);
}

namespace {
std::mutex g_shared_mutex;
std::optional<HttpClient> g_shared;  // filled once, never emptied
std::atomic<bool> g_shared_built{false};
}  // namespace

namespace {
// The test build's shorter whole-request limit, when its variable holds one (100 ms
// to 10 min); the user's build has no variable and keeps the settings as they are.
ClientSettings with_test_request_timeout(ClientSettings settings) {
  if (build::kRequestTimeoutVariable.empty()) return settings;
  const char* text = std::getenv(std::string(build::kRequestTimeoutVariable).c_str());
  std::string_view v = text ? text : "";
  std::uint32_t ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || end != v.data() + v.size() || ms < 100 || ms > 600'000) return settings;
  log::err("[voxkite] test build: a request of the shared HTTP client ends after {} ms", ms);
  settings.request_timeout = std::chrono::milliseconds(ms);
  return settings;
}
}  // namespace

void build_shared_http_client() {
  std::unique_lock lock(g_shared_mutex);
  if (g_shared) return;
  auto client = HttpClient::create(with_test_request_timeout(shared_client_settings()));
  if (!client) {
    // Off the main thread the fatal end stops only this thread: the lock must not go with it.
    lock.unlock();
    process_end::fatal(fmt::format("failed to build the shared HTTP client: {}", client.error()));
  }
  g_shared = std::move(*client);
  g_shared_built.store(true, std::memory_order_release);
}

HttpClient shared_http_client() {
  if (!g_shared_built.load(std::memory_order_acquire)) build_shared_http_client();
  return *g_shared;  // never changes once built
}

}  // namespace voxkite::http
