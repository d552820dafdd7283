// The self-update service: finds the newest release at the configured endpoints,
// downloads its package with progress, and installs it only after its signature
// verified against the built-in public key.
//
// A release description is a JSON object {version, notes?, pub_date?} with the
// package either under "platforms" keyed by target ("linux-x86_64": {url, signature})
// or as url and signature at the top level. The endpoints are tried in order; the
// first that answers with a readable description decides. The signature is the base64
// of a minisign signature file whose trusted comment names the package's version and
// target; the package is a .tar.gz of the installation folder (update_package.hpp),
// downloaded into a file beside the installation (package_download.hpp) and
// installed as install_folder.hpp describes.
#pragma once

#include "src/net/http_client.hpp"
#include "src/updater/install_folder.hpp"
#include "src/updater/package_download.hpp"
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
#include <utility>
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
// shorter list of equal leading identifiers first. Build metadata (dot-separated
// identifiers of letters, digits and "-") is checked and then ignored.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
std::optional<Version> parse_version(std::string_view text);
std::strong_ordering compare_versions(const Version& a, const Version& b);

// Reads a release description for `target`; the error says what is wrong.
std::expected<Release, std::string> read_release_description(std::string_view json_text, std::string_view target);

// A downloaded package: a file beside the installation, removed with the value.
class DownloadedPackage {
 public:
  DownloadedPackage() = default;
  explicit DownloadedPackage(std::filesystem::path path) : path_(std::move(path)) {}
  DownloadedPackage(DownloadedPackage&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // None when the newest release is not newer than `current_version`.
  virtual std::expected<std::optional<Release>, std::string> check(std::string_view current_version) = 0;
  // Whether this installation may replace itself; when not, a sentence for the user.
  // Asked before anything is downloaded.
  virtual std::expected<void, std::string> can_install() = 0;
  // The package in a file; `on_finished` runs once the whole body arrived.
  virtual std::expected<DownloadedPackage, std::string> download(const Release& release, const ChunkFn& on_chunk,
                                                                 const std::function<void()>& on_finished) = 0;
  // Verifies the package against the release's signature, checks that it was signed
  // as this release for this target and is newer than `current_version`, then
  // installs it.
  virtual std::expected<void, std::string> install(const Release& release, const DownloadedPackage& package,
                                                   std::string_view current_version) = 0;
};

struct CheckerConfig {
  std::vector<std::string> endpoints;  // "{{target}}" is replaced by the target
  std::string public_key;              // base64 of a minisign public key (or of its file)
  std::string target = std::string(kUpdateTarget);
  InstallPlace place;                  // where the running program was installed, read once at start
  FolderExchange exchange;             // swaps the unpacked folder in
  DownloadLimits download_limits;
  UnpackLimits unpack_limits;
  std::optional<http::HttpClient> client;  // the shared client when none
  StepHook after_install_step;             // tests stop an installation at a step
};

// Fails when no endpoint or no public key is configured, or the key is unreadable.
std::expected<std::unique_ptr<UpdateChecker>, std::string> make_update_checker(CheckerConfig config);

}  // namespace voxkite::updater
