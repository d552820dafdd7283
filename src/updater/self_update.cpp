/*
 * Asks the configured endpoints for a release, decides whether it is newer than the running
 * version, then fetches and installs its package. make_update_checker reads the key and returns
 * the checker; check passes a reply to read_release_description, and the Release it yields is what
 * the caller hands to download and then to install, together with the downloaded bytes.
 * compare_versions relies on the checks parse_version has already made. The checker keeps only its
 * configuration and key between calls, so the caller carries the release and the package from step
 * to step.
 */
#include "src/updater/self_update.hpp"

#include "base/json.hpp"

#include <fmt/format.h>

#include <charconv>

namespace voxkite::updater {
namespace {

bool all_digits(std::string_view s) {
  // all_of is true for an empty range, so the empty string has to be ruled out separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "0" gives 0, but "01" gives nothing. A value that does not fit 64 bits, such as
// 18446744073709551616, is refused by from_chars instead of wrapping round.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the
  // placeholder is not expanded again. The searched text must not be empty, because find would
  // then match at every position.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The address without its query, which may carry a token.
std::string loggable(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // The "+" part is cut before the "-" is looked for; otherwise the dash in 1.2.3+a-b would be
  // taken for the start of a pre-release.
  text = text.substr(0, text.find('+'));
  std::string_view core = text.substr(0, text.find('-'));
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    start = dot + 1;
  }
  // The core is shorter than the text only if a dash was found. "1.2.3-" therefore gets here with
  // an empty pre-release, whose one empty identifier is refused below.
  if (core.size() < text.size()) {
    std::string_view pre = text.substr(core.size() + 1);
    std::size_t at = 0;
    for (;;) {
      const auto dot = pre.find('.', at);
      std::string_view id = pre.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
      // Numeric identifiers with leading zeros are refused here because compare_versions orders
      // numbers by their length first.
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
  }
  return v;
}

// Both versions must come from parse_version, or the numeric comparison of identifiers does not
// hold. For example 1.0.0-rc.9 < 1.0.0-rc.10 < 1.0.0-rc.x < 1.0.0.
std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release sorts after each of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Identifiers are compared as text since they may have more digits than an integer holds:
      // "9" is shorter than "10" and so smaller, and equal lengths are settled digit by digit.
      if (auto c = (x.size() <=> y.size()); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers were equal, so the longer list is the later version: alpha comes before
  // alpha.1.
  return a.pre.size() <=> b.pre.size();
}

std::expected<Release, std::string> read_release_description(std::string_view json_text, std::string_view target) {
  auto parsed = json::parse(json_text);
  if (!parsed) return std::unexpected("the release json is not valid JSON: " + parsed.error().message);
  const json::Node& root = *parsed;
  if (!root.is_object()) return std::unexpected(std::string("the release json is not an object"));
  Release r;
  const json::Node* version = root.find("version");
  if (!version || !version->is_string() || !parse_version(version->text))
    return std::unexpected(std::string("the release json has no valid version"));
  r.version = version->text;
  // parse_version accepts just one leading "v", so removing one letter leaves a version that
  // starts with a digit.
  if (r.version.starts_with('v') || r.version.starts_with('V')) r.version.erase(0, 1);
  if (const json::Node* notes = root.find("notes"); notes && notes->is_string()) r.notes = notes->text;
  if (const json::Node* date = root.find("pub_date"); date && date->is_string()) r.pub_date = date->text;
  const json::Node* package = &root;
  // A missing or null "platforms" leaves the root object as the package. Once it is an object, the
  // target must be in it; there is no falling back to a url at the top level.
  if (const json::Node* platforms = root.find("platforms"); platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected(std::string("the release json's platforms is not an object"));
    package = platforms->find(target);
    if (!package || !package->is_object())
      return std::unexpected(fmt::format("the release json offers no package for {}", target));
  }
  const json::Node* url = package->find("url");
  const json::Node* signature = package->find("signature");
  if (!url || !url->is_string() || url->text.empty())
    return std::unexpected(std::string("the release json has no package url"));
  if (!signature || !signature->is_string() || signature->text.empty())
    return std::unexpected(std::string("the release json has no package signature"));
  r.url = url->text;
  r.signature = signature->text;
  return r;
}

namespace {

class HttpUpdateChecker : public UpdateChecker {
 public:
  HttpUpdateChecker(CheckerConfig config, PublicKey key) : config_(std::move(config)), key_(key) {}

  std::expected<std::optional<Release>, std::string> check(std::string_view current_version) override {
    auto current = parse_version(current_version);
    if (!current) return std::unexpected(fmt::format("the running version {} is not a version", current_version));
    // Each failing endpoint overwrites this, so the caller sees only the last failure.
    std::string last_error = "no update endpoint";
    for (const auto& endpoint : config_.endpoints) {
      const std::string url = replace_all(endpoint, "{{target}}", config_.target);
      http::HttpRequest request;
      request.url = url;
      request.header("Accept", "application/json");
      auto reply = client().send(request);
      if (!reply) {
        last_error = fmt::format("network error fetching {}: {}", loggable(url), reply.error().message);
        continue;
      }
      if (!reply->success()) {
        last_error = fmt::format("the release json at {} answered status {}", loggable(url), reply->status);
        continue;
      }
      auto release = read_release_description(reply->body, config_.target);
      if (!release) {
        last_error = release.error();
        continue;
      }
      auto offered = parse_version(release->version);
      // The offered version has a value here, since read_release_description refuses one that does
      // not parse. An equal or older release ends the search with an empty result and no further
      // endpoint is asked.
      if (compare_versions(*offered, *current) != std::strong_ordering::greater) return std::optional<Release>{};
      return std::optional<Release>{std::move(*release)};
    }
    return std::unexpected(last_error);
  }

  std::expected<std::string, std::string> download(const Release& release, const ChunkFn& on_chunk,
                                                   const std::function<void()>& on_finished) override {
    http::HttpRequest request;
    request.url = release.url;
    request.max_reply_bytes = std::size_t{512} << 20;  // an update package, not a JSON reply
    // The lambda holds on_chunk by reference, so the request must not be used after this call
    // returns.
    request.progress = [&](std::size_t n, std::optional<std::uint64_t> total) {
      if (on_chunk) on_chunk(n, total);
    };
    auto reply = client().send(request);
    if (!reply) return std::unexpected(fmt::format("network error downloading the update: {}", reply.error().message));
    if (!reply->success())
      return std::unexpected(fmt::format("download failed: status {} from {}", reply->status, loggable(release.url)));
    // A good status only covers the start of the reply; the transfer can still break off in the
    // body, and a partial package must not be returned.
    if (reply->body_error)
      return std::unexpected(fmt::format("network error downloading the update: {}", *reply->body_error));
    // Runs after the three checks above, so a failed download never reports that it finished.
    if (on_finished) on_finished();
    return std::move(reply->body);
  }

  std::expected<void, std::string> install(const Release& release, const std::string& package) override {
    // Nothing is unpacked before the signature holds.
    if (auto ok = verify_signature(package, release.signature, key_); !ok)
      return std::unexpected("signature verification failed: " + ok.error());
    if (!config_.exchange) return std::unexpected(std::string("this installation cannot be replaced"));
    return install_package(package, config_.install_dir, config_.executable_name, config_.exchange);
  }

 private:
  http::HttpClient client() const { return config_.client ? *config_.client : http::shared_http_client(); }

  CheckerConfig config_;
  PublicKey key_;
};

}  // namespace

std::expected<std::unique_ptr<UpdateChecker>, std::string> make_update_checker(CheckerConfig config) {
  if (config.endpoints.empty()) return std::unexpected(std::string("no update endpoints are configured"));
  if (config.public_key.empty()) return std::unexpected(std::string("no update public key is configured"));
  // The key is read here once, so an unreadable one fails at construction and not at the first
  // installation. It has to happen before config is moved into the checker.
  auto key = read_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  return std::make_unique<HttpUpdateChecker>(std::move(config), *key);
}

}  // namespace voxkite::updater
