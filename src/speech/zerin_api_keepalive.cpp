// The keep-alive of the maker's API: a health ping every 45 s (less than the pool's
// 90 s idle limit) and a fresh name lookup of the realtime speech-to-text host, so
// that a pooled connection and a cached address are at hand when a dictation starts.
#include "base/log.hpp"
#include "base/threads.hpp"
#include "src/speech/zerin_api.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

namespace voxkite::api {

namespace {

void system_resolve(const std::string& host) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  (void)resolver.resolve(host, "443", ec);  // addresses and failures alike are dropped
}

}  // namespace

std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  auto end = url.find_first_of("/?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') {
    auto close = url.find(']');
    return std::string(url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (auto colon = url.find(':'); colon != std::string_view::npos) url = url.substr(0, colon);
  return std::string(url);
}

void ping_api(const std::string& origin) {
  http::HttpRequest request;
  request.method = http::Method::Get;
  request.url = origin + "/health";
  request.timeout = std::chrono::seconds(5);
  auto response = http::shared_http_client().send(request);
  if (!response) {
    log::err("[voxkite] api keep-alive failed: {}", response.error().message);
    return;
  }
  if (!response->success()) log::err("[voxkite] api keep-alive status={}", response->status);
}

void keepalive_job(const KeepAlive& keepalive) {
  auto resolve = keepalive.resolve ? keepalive.resolve : system_resolve;
  auto round = [&] {
    ping_api(keepalive.origin);
    if (!keepalive.realtime_host.empty()) resolve(keepalive.realtime_host);
  };
  round();
  for (;;) {
    if (keepalive.wait) {
      if (!keepalive.wait(keepalive.interval)) return;
    } else {
      std::this_thread::sleep_for(keepalive.interval);
    }
    round();
  }
}

void spawn_api_keepalive(KeepAlive keepalive) {
  (void)threads::spawn_detached("voxkite-api-keepalive", [k = std::move(keepalive)] { keepalive_job(k); });
}

}  // namespace voxkite::api
