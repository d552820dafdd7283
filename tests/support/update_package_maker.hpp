// Update packages for tests: minisign key pairs and signatures made with libsodium,
// .tar.gz archives built from a list of entries (files, folders, links, any path),
// and installation folders marked as an earlier package would have left them.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace voxkite::test {

struct SigningKey {
  std::string public_key_base64;  // base64 of "Ed" + key id + public key
  std::string secret;             // 64-byte Ed25519 secret key
  std::string key_id;             // 8 bytes
};

SigningKey make_signing_key();
// Base64 of a minisign signature file over `data` (prehashed "ED", or legacy "Ed").
std::string sign_package(const SigningKey& key, const std::string& data, bool prehashed = true,
                         const std::string& trusted_comment = "timestamp:1700000000\tfile:VoxKite.tar.gz");

// The text of a minisign secret key file holding `key` unencrypted (as minisign -G -W
// writes it), for signing with the minisign program itself.
std::string minisign_secret_key_file(const SigningKey& key);

// The trusted comment of a release package: what the package is for is signed with it.
std::string release_comment(const std::string& version, const std::string& target = "linux-x86_64");
// Base64 of a prehashed signature naming `version` and `target`.
std::string sign_release(const SigningKey& key, const std::string& data, const std::string& version,
                         const std::string& target = "linux-x86_64");

struct TarEntry {
  std::string name;
  std::string content;     // files only
  char type = '0';         // '0' file, '5' folder, '2' symbolic link, '3' device
  unsigned mode = 0644;
  std::string link_target;  // links only
};
std::string make_tar_gz(const std::vector<TarEntry>& entries);
// A package holding an executable shell script `VoxKite` that prints `text`.
std::string make_program_package(const std::string& text);

// Fills `dir` with `files` (name → content; the program executable, the rest plain)
// and the manifest an installation of `version` carries.
void make_installation(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& version);
// An installation whose program `VoxKite` prints `text`.
void make_program_installation(const std::filesystem::path& dir, const std::string& text, const std::string& version);

}  // namespace voxkite::test
