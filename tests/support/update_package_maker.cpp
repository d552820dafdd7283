/*
 * Builds signed update packages in memory and installation folders on disk. A key pair from
 * make_signing_key feeds both signing paths, which work on raw bytes and turn to base64 only for
 * the finished text. Archive bytes from make_tar_gz or make_program_package go to sign_release,
 * which puts version and target into the trusted comment and leaves the signing to sign_package.
 * The installation helpers share no state with the signing code.
 */
#include "tests/support/update_package_maker.hpp"

#include "base/fs.hpp"
#include "src/updater/install_folder.hpp"

#include <sodium.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace voxkite::test {
namespace {

std::string base64(const std::string& bytes) {
  // The encoded length counts the terminating NUL, so the string is cut back at that NUL after
  // encoding.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string detached(const std::string& secret, const std::string& message) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secret.data()));
  return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

// Zero-padded octal filling width - 1 characters, then a NUL.
void put_octal(char* field, std::size_t width, unsigned long long value) {
  // Digits are written from the right, starting at width - 2. Width 8 with 0755 gives "0000755"
  // and a NUL; higher digits that do not fit are dropped.
  for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  field[width - 1] = '\0';
}

}  // namespace

SigningKey make_signing_key() {
  // A negative result is the only failure: libsodium returns 1 when it is already initialised, so
  // repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  SigningKey key;
  key.key_id.resize(8);
  randombytes_buf(key.key_id.data(), 8);
  key.secret.assign(reinterpret_cast<char*>(sk), sizeof sk);
  // 2 + 8 + 32 = 42 raw bytes, which make 56 base64 characters without padding.
  key.public_key_base64 = base64("Ed" + key.key_id + std::string(reinterpret_cast<char*>(pk), sizeof pk));
  return key;
}

// The trusted comment must stay on one line, because the signature file is split by line breaks.
// The result is base64 twice over: the two signatures inside the file, then the whole file.
std::string sign_package(const SigningKey& key, const std::string& data, bool prehashed,
                         const std::string& trusted_comment) {
  std::string message = data;
  // Prehashed mode signs the 64-byte BLAKE2b hash in place of the data; the "ED" or "Ed" tag below
  // must match this choice.
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message.assign(reinterpret_cast<char*>(hash), sizeof hash);
  }
  const std::string signature = detached(key.secret, message);
  const std::string line = std::string(prehashed ? "ED" : "Ed") + key.key_id + signature;
  // The second signature covers the raw 64 signature bytes followed by the comment, so neither can
  // be exchanged without the other.
  const std::string global = detached(key.secret, signature + trusted_comment);
  const std::string file = "untrusted comment: signature from test key\n" + base64(line) + "\ntrusted comment: " +
                           trusted_comment + "\n" + base64(global) + "\n";
  return base64(file);
}

std::string minisign_secret_key_file(const SigningKey& key) {
  // Algorithm, no key derivation, BLAKE2b checksum; salt and limits unused; the key id,
  // the secret key and the checksum over algorithm, key id and secret key.
  std::string raw = std::string("Ed") + std::string(2, '\0') + "B2" + std::string(32 + 8 + 8, '\0');
  const std::string keynum = key.key_id + key.secret;
  const std::string summed = "Ed" + keynum;
  unsigned char checksum[32];
  crypto_generichash(checksum, sizeof checksum, reinterpret_cast<const unsigned char*>(summed.data()), summed.size(),
                     nullptr, 0);
  // The header is 2 + 2 + 2 + 48 = 54 bytes; key id, secret key and checksum add 8 + 64 + 32, for
  // 158 in all.
  raw += keynum + std::string(reinterpret_cast<char*>(checksum), sizeof checksum);
  return "untrusted comment: minisign secret key for tests\n" + base64(raw) + "\n";
}

std::string release_comment(const std::string& version, const std::string& target) {
  return "timestamp:1700000000\tfile:VoxKite.tar.gz\tversion:" + version + "\ttarget:" + target;
}

std::string sign_release(const SigningKey& key, const std::string& data, const std::string& version,
                         const std::string& target) {
  return sign_package(key, data, true, release_comment(version, target));
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const TarEntry& e : entries) {
    char h[512] = {};
    // The name field holds 100 bytes: a longer name is cut, and one of exactly 100 has no NUL.
    std::strncpy(h, e.name.c_str(), 100);
    put_octal(h + 100, 8, e.mode);
    put_octal(h + 108, 8, 0);
    put_octal(h + 116, 8, 0);
    // Only regular files carry a size, since only they are followed by content blocks; a reader
    // would otherwise skip over the next header.
    put_octal(h + 124, 12, e.type == '0' ? e.content.size() : 0);
    put_octal(h + 136, 12, 1'700'000'000);
    // The checksum is defined with its own field read as eight spaces, so they must be in place
    // before the sum.
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    std::strncpy(h + 157, e.link_target.c_str(), 100);
    // The literal is split so that "\0" does not swallow the following zeros as one octal escape.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    // Bytes are summed as unsigned, so a non-ASCII name does not subtract from the total.
    for (unsigned char c : h) sum += c;
    put_octal(h + 148, 7, sum);
    h[155] = ' ';
    tar.append(h, 512);
    if (e.type == '0') {
      tar += e.content;
      // Pads to a full 512-byte block: 13 bytes of content get 499 zeros, while 512 or 0 bytes get
      // none.
      tar.append((512 - e.content.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of the archive.
  tar.append(1024, '\0');

  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized for the worst case, so a single deflate call with Z_FINISH can complete
  // the stream.
  std::string out(deflateBound(&zs, tar.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(tar.data());
  zs.avail_in = static_cast<uInt>(tar.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string make_program_package(const std::string& text) {
  // The text sits inside single quotes in the script, so it must not contain one itself.
  return make_tar_gz({{"VoxKite", "#!/bin/sh\necho '" + text + "'\n", '0', 0755},
                      {"resources", "", '5', 0755},
                      {"resources/notes.txt", "release notes", '0', 0644}});
}

void make_installation(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& version) {
  std::filesystem::create_directories(dir);
  updater::Manifest manifest{version, "linux-x86_64", {}};
  for (const auto& [name, content] : files) {
    const auto path = dir / name;
    std::filesystem::create_directories(path.parent_path());
    // Lists each parent folder with a trailing slash, innermost first: "a/b/c.txt" adds "a/b/",
    // "a/", then the file. Names must be relative, because the parent of "/" is "/" again and the
    // loop would not end.
    for (auto p = std::filesystem::path(name).parent_path(); !p.empty(); p = p.parent_path())
      manifest.entries.push_back(p.generic_string() + "/");
    (void)fs::write_file_atomic(path, content, name == "VoxKite" ? 0755 : 0644);
    manifest.entries.push_back(name);
  }
  (void)fs::write_file_atomic(dir / updater::kManifestName, updater::render_manifest(manifest), 0644);
}

void make_program_installation(const std::filesystem::path& dir, const std::string& text, const std::string& version) {
  make_installation(dir, {{"VoxKite", "#!/bin/sh\necho '" + text + "'\n"}}, version);
}

}  // namespace voxkite::test
