// Update packages: minisign signatures and the reading of a package's archive.
//
// Signatures: the public key is base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key
// (or base64 of a minisign .pub file holding that line). The signature is base64 of a
// minisign .minisig file: an untrusted comment line, base64 of algorithm ("Ed": the
// file itself is signed; "ED": its BLAKE2b-512 hash is) + key id + 64-byte signature,
// a "trusted comment: " line, and base64 of the global signature over the signature
// bytes followed by the trusted comment. Both signatures and the key id must match.
//
// What a package is for is signed with it: the trusted comment carries whitespace
// separated "name:value" fields, of which "version:" and "target:" must be present
// (minisign -t "timestamp:… file:VoxKite.tar.gz version:0.2.0 target:linux-x86_64"),
// so that a genuine package cannot be offered as another version or for another
// system.
//
// Archives: a gzip-compressed tar (ustar, pax or GNU) read with libarchive and
// written out entry by entry, never held in memory whole. Only regular files and
// folders are taken, each path inside the destination; links, devices, set-id bits,
// absolute paths and ".." are refused, and the unpacked size is bounded.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

std::expected<PublicKey, std::string> read_public_key(std::string_view base64_text);

// The trusted comment when `signature_base64` is a valid signature of `data` by `key`.
std::expected<std::string, std::string> verify_signature(std::string_view data, std::string_view signature_base64,
                                                         const PublicKey& key);
// The same for the file at `path`, read in pieces.
std::expected<std::string, std::string> verify_file_signature(const std::filesystem::path& path,
                                                              std::string_view signature_base64, const PublicKey& key);

// The value of "name:value" in a trusted comment; none when the field is absent.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{2} << 30;  // all files' contents together
  std::size_t max_entries = 100'000;
};

// What was unpacked, as paths relative to the destination: folders end in "/".
using UnpackedEntries = std::vector<std::string>;

// Unpacks a package into the new folder `destination`, which must not exist yet.
// Every file is synced to disk before it is closed. An entry named `skip_name` at
// the top is left out (the installation's own manifest is never taken from a package).
std::expected<UnpackedEntries, std::string> unpack_package_file(const std::filesystem::path& package,
                                                                const std::filesystem::path& destination,
                                                                const UnpackLimits& limits = {},
                                                                std::string_view skip_name = {});
std::expected<UnpackedEntries, std::string> unpack_package(std::string_view package,
                                                           const std::filesystem::path& destination,
                                                           const UnpackLimits& limits = {});

}  // namespace voxkite::updater
