// Update packages: minisign signature checks and the installation of a verified
// .tar.gz of the program's installation folder.
//
// Signatures: the public key is base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key
// (or base64 of a minisign .pub file holding that line). The signature is base64 of a
// minisign .minisig file: an untrusted comment line, base64 of algorithm ("Ed": the
// file itself is signed; "ED": its BLAKE2b-512 hash is) + key id + 64-byte signature,
// a "trusted comment: " line, and base64 of the global signature over the signature
// bytes followed by the trusted comment. Both signatures and the key id must match.
//
// Installation: the archive is unpacked next to the installation folder, checked
// (regular files and folders only, every path inside the folder, the executable
// present), then swapped in with one atomic exchange of the two folders, so that an
// interrupted installation leaves the old program in place and working.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace voxkite::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

std::expected<PublicKey, std::string> read_public_key(std::string_view base64_text);

// Ok when `signature_base64` is a valid signature of `data` by `key`.
std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature_base64,
                                                  const PublicKey& key);

// Unpacks `package` (gzip-compressed tar) into the new folder `destination`, which must
// not exist yet. Refuses absolute paths, "..", links and device files.
std::expected<void, std::string> unpack_package(std::string_view package, const std::filesystem::path& destination);

// Exchanges two folders in one step (platform/folder_swap.hpp in the program).
using FolderExchange =
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&)>;

// Installs a verified package over `install_dir`, which must hold `executable_name`
// afterwards. The old folder is removed once the new one is in place.
std::expected<void, std::string> install_package(std::string_view package, const std::filesystem::path& install_dir,
                                                 std::string_view executable_name, const FolderExchange& exchange);

}  // namespace voxkite::updater
