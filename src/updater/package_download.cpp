/*
 * Fetches a package over http or https into a descriptor the caller opened and keeps. Redirects
 * are followed by the loop in download_to_file, not by libcurl, so that every address passes the
 * scheme and host checks before it is contacted. While a request runs, on_body writes the bytes
 * and leaves its counts and any failure in a Transfer, which the loop reads afterwards. After an
 * error the descriptor may hold part of a package.
 */
#include "src/updater/package_download.hpp"

#include "src/net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace voxkite::updater {
namespace {

// The address without its query, which may carry a token.
std::string loggable(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

struct UrlParts {
  std::string scheme, host;
};

// A part the address lacks stays empty, and the caller refuses an empty scheme. libcurl allocates
// both strings, so they are copied and then released with curl_free.
std::optional<UrlParts> parts_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  UrlParts out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) out.scheme = scheme;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out.host = host;
  curl_free(scheme);
  curl_free(host);
  return out;
}

// State of one request, made anew for each hop. It holds references to the caller's limits and
// callback, so it must not outlive the download call.
struct Transfer {
  int fd;
  const DownloadLimits& limits;
  const ChunkFn& on_chunk;
  CURL* easy = nullptr;
  bool body_wanted = false;
  bool decided = false;
  // Empty until a 2xx body begins, and also when the server gave no length.
  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  std::string failure;  // why the write callback stopped the transfer
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Status and length are known once the first body bytes arrive, so they are read once, here.
  if (!t->decided) {
    t->decided = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->body_wanted = status >= 200 && status < 300;
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (t->body_wanted && length >= 0) {
      t->announced = static_cast<std::uint64_t>(length);
      if (*t->announced > t->limits.max_bytes) {
        t->failure = fmt::format("the update package is too large (announced as more than the {} bytes allowed)",
                                 t->limits.max_bytes);
        return 0;
      }
    }
  }
  // Returning n tells libcurl the bytes were taken; any smaller count would abort the transfer and
  // lose the redirect.
  if (!t->body_wanted) return n;  // a redirect's or an error's body
  t->received += n;
  if (t->received > t->limits.max_bytes) {
    t->failure = fmt::format("the update package is too large (more than the {} bytes allowed)", t->limits.max_bytes);
    return 0;
  }
  if (t->announced && t->received > *t->announced) {
    t->failure = "the update server sent more than it announced";
    return 0;
  }
  // write may take only part of the chunk, so the rest is offered again.
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      t->failure = fmt::format("the update package cannot be written: {}", std::strerror(errno));
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  // Reported after writing, with the size of this chunk and not the running total.
  if (t->on_chunk) t->on_chunk(n, t->announced);
  return n;
}

}  // namespace

std::expected<void, std::string> download_to_file(const std::string& first_url, int fd, const DownloadLimits& limits,
                                                  const ChunkFn& on_chunk) {
  http::ensure_curl_global();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return std::unexpected(std::string("network error downloading the update: no transfer handle"));

  std::string url = first_url;
  bool secure_seen = false;
  for (int hop = 0;; ++hop) {
    auto parts = parts_of(url);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http"))
      return std::unexpected(fmt::format("the update package address {} is not usable", loggable(url)));
    // Stays set for all later hops: http to https is allowed, but going back to http is refused
    // even for a loopback host.
    if (parts->scheme == "https") secure_seen = true;
    if (parts->scheme == "http" && secure_seen)
      return std::unexpected(fmt::format("refused a redirect from https to plain http ({})", loggable(url)));
    if (parts->scheme == "http" && !http::is_loopback_host(parts->host))
      return std::unexpected(fmt::format("refused plain http for {}: only loopback hosts may be reached without TLS",
                                         parts->host));

    // Each hop starts with an empty file at offset 0, so nothing the descriptor held before can
    // remain behind a shorter package.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
      return std::unexpected(fmt::format("the update package cannot be written: {}", std::strerror(errno)));
    Transfer t{fd, limits, on_chunk};
    t.easy = easy.get();
    CURL* e = easy.get();
    // Clears the options but keeps open connections, which the next hop may reuse.
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
    // Less than one byte per second throughout stall_timeout ends the transfer. There is no limit
    // on the total time, so a slow download that keeps moving goes on.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    // Asks for an uncompressed body, so that the bytes counted in on_body can be compared with the
    // announced length.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(e);
    // Checked before rc, because a stop by on_body reaches libcurl only as a general write error.
    if (!t.failure.empty()) return std::unexpected(t.failure);
    // The announced length alone is over the cap: nothing was received.
    if (rc == CURLE_FILESIZE_EXCEEDED)
      return std::unexpected(
          fmt::format("the update package is too large (announced as more than the {} bytes allowed)", limits.max_bytes));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return std::unexpected(fmt::format("network error downloading the update: timed out, nothing arrived for {} s",
                                         limits.stall_timeout.count()));
    if (rc != CURLE_OK)
      return std::unexpected(fmt::format("network error downloading the update: {}", curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
      if (!next) return std::unexpected(fmt::format("download failed: status {} without a new address", status));
      // With max_redirects at 3, hops 0 to 2 may redirect; a redirect at hop 3 gives 4 > 3 and
      // fails, so at most four requests are made.
      if (hop + 1 > limits.max_redirects)
        return std::unexpected(fmt::format("download failed: more than {} redirects", limits.max_redirects));
      // Copied at once: the string belongs to the handle and would not survive its next use.
      url = next;
      continue;
    }
    if (status < 200 || status >= 300)
      return std::unexpected(fmt::format("download failed: status {} from {}", status, loggable(url)));
    // A surplus was already stopped in on_body, so a difference here means bytes are lacking.
    if (t.announced && t.received != *t.announced)
      return std::unexpected(fmt::format("network error downloading the update: {} of {} bytes arrived", t.received,
                                         *t.announced));
    return {};
  }
}

}  // namespace voxkite::updater
