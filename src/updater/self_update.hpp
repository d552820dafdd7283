// The self-update service: finds the newest release at the configured endpoints,
// downloads its package with progress, and installs it only after its signature
// verified against the built-in public key.
//
// A release description is a JSON object {version, notes?, pub_date?} with the
// package either under "platforms" keyed by target ("linux-x86_64": {url, signature})
// or as url and signature at the top level. The endpoints are tried in order; the
// first that answers with a readable description decides. The signature is the base64
// of a minisign signature file; the package is a .tar.gz of the installation folder
// (update_package.hpp).
#pragma once

#include "src/net/http_client.hpp"
#include "src/updater/update_package.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::updater {

// This build's target name in release descriptions and endpoint addresses.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// Semantic versions: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], with an optional leading
// "v". A pre-release sorts before its release; its dot-separated identifiers compare
// numerically when both are numbers, numbers before words, words by bytes, and a
// shorter list of equal leading identifiers first. Build metadata is ignored.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
std::optional<Version> parse_version(std::string_view text);
std::strong_ordering compare_versions(const Version& a, const Version& b);

// Reads a release description for `target`; the error says what is wrong.
std::expected<Release, std::string> read_release_description(std::string_view json_text, std::string_view target);

// Called for each received chunk with its length and the announced total length.
using ChunkFn = std::function<void(std::size_t chunk_bytes, std::optional<std::uint64_t> total_bytes)>;

class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // None when the newest release is not newer than `current_version`.
  virtual std::expected<std::optional<Release>, std::string> check(std::string_view current_version) = 0;
  // The package's bytes; `on_finished` runs once the whole body arrived.
  virtual std::expected<std::string, std::string> download(const Release& release, const ChunkFn& on_chunk,
                                                           const std::function<void()>& on_finished) = 0;
  // Verifies `package` against the release's signature, then installs it.
  virtual std::expected<void, std::string> install(const Release& release, const std::string& package) = 0;
};

struct CheckerConfig {
  std::vector<std::string> endpoints;  // "{{target}}" is replaced by the target
  std::string public_key;              // base64 of a minisign public key (or of its file)
  std::string target = std::string(kUpdateTarget);
  std::filesystem::path install_dir;   // the folder the running program was installed into
  std::string executable_name = "VoxKite";
  FolderExchange exchange;             // swaps the unpacked folder in
  std::optional<http::HttpClient> client;  // the shared client when none
};

// Fails when no endpoint or no public key is configured, or the key is unreadable.
std::expected<std::unique_ptr<UpdateChecker>, std::string> make_update_checker(CheckerConfig config);

}  // namespace voxkite::updater
