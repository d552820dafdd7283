#include "src/updater/update_package.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <vector>

namespace voxkite::updater {
namespace {

std::optional<std::string> base64_decode(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view base64_text) {
  auto decoded = base64_decode(base64_text);
  if (!decoded) return std::unexpected(std::string("the update public key is not valid base64"));
  std::string raw = *decoded;
  // The whole .pub file, base64-encoded: its second line holds the key.
  if (raw.starts_with("untrusted comment:")) {
    auto lines = lines_of(raw);
    if (lines.size() < 2) return std::unexpected(std::string("the update public key file has no key line"));
    auto inner = base64_decode(lines[1]);
    if (!inner) return std::unexpected(std::string("the update public key line is not valid base64"));
    raw = *inner;
  }
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    return std::unexpected(std::string("the update public key is not an Ed25519 minisign key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature_base64,
                                                  const PublicKey& key) {
  if (sodium_init() < 0) return std::unexpected(std::string("signature check unavailable"));
  auto file = base64_decode(signature_base64);
  if (!file) return std::unexpected(std::string("the signature is not valid base64"));
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("the signature is not a minisign signature"));
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return std::unexpected(std::string("the signature line is malformed"));
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(std::string("the signature algorithm is not supported"));
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected(std::string("the package was signed with another key"));
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int verified = -1;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           key.key.data());
  }
  if (verified != 0) return std::unexpected(std::string("the package's signature does not match"));

  // The trusted comment is signed together with the signature bytes.
  const std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("the trusted comment signature is malformed"));
  std::string signed_part(sig->data() + 10, 64);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  return {};
}

namespace {

std::expected<std::string, std::string> gunzip(std::string_view package) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("gzip: cannot start"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(package.data()));
  zs.avail_in = static_cast<uInt>(package.size());
  std::string out;
  char buffer[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - zs.avail_out);
    if (out.size() > (std::size_t{1} << 31)) {
      rc = Z_MEM_ERROR;
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(std::string("the package is not a complete gzip file"));
  return out;
}

std::optional<std::uint64_t> octal(std::string_view field) {
  std::uint64_t v = 0;
  bool any = false;
  for (char c : field) {
    if (c == '\0' || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  return v;
}

std::string field_text(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// A relative path of plain components, or none.
std::optional<std::filesystem::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::filesystem::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (!f) return std::unexpected(fmt::format("create {}: {}", path.string(), std::strerror(errno)));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return std::unexpected(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  if (::chmod(path.c_str(), mode & 0755) != 0)
    return std::unexpected(fmt::format("chmod {}: {}", path.string(), std::strerror(errno)));
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_package(std::string_view package, const std::filesystem::path& destination) {
  auto tar = gunzip(package);
  if (!tar) return std::unexpected(tar.error());
  std::error_code ec;
  if (!std::filesystem::create_directory(destination, ec) || ec)
    return std::unexpected(fmt::format("create {}: {}", destination.string(), ec ? ec.message() : "exists"));
  std::string long_name;
  std::size_t pos = 0;
  while (pos + 512 <= tar->size()) {
    const char* h = tar->data() + pos;
    if (std::all_of(h, h + 512, [](char c) { return c == '\0'; })) return {};  // end of archive
    // The header's checksum counts its own field as spaces.
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    auto stored = octal(std::string_view(h + 148, 8));
    if (!stored || *stored != sum) return std::unexpected(std::string("the package's archive is damaged"));
    auto size = octal(std::string_view(h + 124, 12));
    if (!size) return std::unexpected(std::string("the package's archive is damaged"));
    const char type = h[156];
    const std::size_t body = pos + 512;
    const std::size_t padded = static_cast<std::size_t>((*size + 511) / 512 * 512);
    if (body + *size > tar->size()) return std::unexpected(std::string("the package's archive is truncated"));
    const bool had_long_name = !long_name.empty();
    std::string name = had_long_name ? long_name : field_text(h, 100);
    long_name.clear();
    if (!had_long_name && std::memcmp(h + 257, "ustar", 5) == 0) {
      std::string prefix = field_text(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    pos = body + padded;
    if (type == 'L') {  // GNU long name for the next entry
      long_name = field_text(tar->data() + body, static_cast<std::size_t>(*size));
      continue;
    }
    if (type == 'x' || type == 'g') continue;  // pax headers carry nothing we need
    auto rel = safe_relative(name);
    if (!rel) return std::unexpected(fmt::format("the package holds an unsafe path \"{}\"", name));
    const auto target = destination / *rel;
    auto mode = octal(std::string_view(h + 100, 8)).value_or(0644);
    if (type == '5') {
      std::filesystem::create_directories(target, ec);
      if (ec) return std::unexpected(fmt::format("create {}: {}", target.string(), ec.message()));
    } else if (type == '0' || type == '\0' || type == '7') {
      std::filesystem::create_directories(target.parent_path(), ec);
      if (ec) return std::unexpected(fmt::format("create {}: {}", target.parent_path().string(), ec.message()));
      // A parent that is not a plain folder inside the destination could only come from
      // an earlier entry; entries never create links, so the folders are all ours.
      if (auto w = write_whole(target, std::string_view(tar->data() + body, static_cast<std::size_t>(*size)),
                               static_cast<unsigned>(mode));
          !w)
        return w;
    } else {
      return std::unexpected(fmt::format("the package holds \"{}\", which is not a file or folder", name));
    }
  }
  return std::unexpected(std::string("the package's archive is truncated"));
}

std::expected<void, std::string> install_package(std::string_view package, const std::filesystem::path& install_dir,
                                                 std::string_view executable_name, const FolderExchange& exchange) {
  const auto parent = install_dir.parent_path();
  std::random_device rd;
  const auto suffix = fmt::format("{:08x}", rd());
  const auto fresh = parent / fmt::format(".{}.update-{}", install_dir.filename().string(), suffix);
  std::error_code ec;
  auto cleanup = [&](const std::filesystem::path& p) { std::filesystem::remove_all(p, ec); };
  if (auto unpacked = unpack_package(package, fresh); !unpacked) {
    cleanup(fresh);
    return unpacked;
  }
  const auto exe = fresh / std::string(executable_name);
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    cleanup(fresh);
    return std::unexpected(fmt::format("the package holds no program \"{}\"", executable_name));
  }
  // One atomic exchange: at every moment one complete installation sits at install_dir.
  if (auto swapped = exchange(fresh, install_dir); !swapped) {
    cleanup(fresh);
    return std::unexpected(fmt::format("swap in {}: {}", install_dir.string(), swapped.error()));
  }
  // `fresh` now holds the old installation; the running process keeps its open files.
  cleanup(fresh);
  return {};
}

}  // namespace voxkite::updater
