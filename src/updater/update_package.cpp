/*
 * Checks minisign signatures over a package and unpacks a gzip-compressed tar into a new folder.
 * The two verify functions share parse_signature, which only takes the signature file apart, and
 * check_signed, which does the cryptography; they differ in whether the package is in memory or
 * read from a file. The two unpack functions likewise differ in their source and share
 * unpack_from, which applies the limits and refuses unwanted entries. Unpacking does not look at
 * signatures, so the caller must verify the same bytes first. A successful verification returns
 * the trusted comment, whose fields trusted_comment_field picks out.
 */
#include "src/updater/update_package.hpp"

#include "src/updater/folder_fd.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <memory>
#include <vector>

namespace voxkite::updater {
namespace {

std::optional<std::string> base64_decode(std::string_view text) {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return std::nullopt;
  // Four base64 characters make three bytes, so the length of the text is more than enough room;
  // the real length is set after decoding.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Because an end pointer is passed, the decoder stops at a foreign character and still reports
  // success. Comparing the end with the input's length is what refuses trailing rubbish; blanks
  // and line ends are skipped and do not count as such.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// The lines are views into the given text, which must outlive them. A final line end adds no empty
// line, so "a\r\nb\n" gives "a" and "b", while empty lines in between are kept and hold their
// position.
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

// Accepts the bare key line or the whole key file encoded once more, in which case the second line
// is decoded a second time.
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
    // The lines point into raw, so raw may be replaced only now that the inner key has been
    // decoded into its own string.
    raw = *inner;
  }
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 used below.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    return std::unexpected(std::string("the update public key is not an Ed25519 minisign key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

namespace {

// The pieces of a signature file, copied out so that they do not depend on the decoded text.
// Holding one says nothing about validity; check_signed decides that.
struct ParsedSignature {
  bool prehashed = false;
  std::string signature;  // 64 bytes
  std::string comment;
  std::string global;  // 64 bytes
};

// Expects four lines: an untrusted comment, the package signature, the trusted comment, and the
// signature over that comment. The untrusted comment is only used to recognise the format, as no
// signature covers it.
std::expected<ParsedSignature, std::string> parse_signature(std::string_view signature_base64, const PublicKey& key) {
  if (sodium_init() < 0) return std::unexpected(std::string("signature check unavailable"));
  auto file = base64_decode(signature_base64);
  if (!file) return std::unexpected(std::string("the signature is not valid base64"));
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("the signature is not a minisign signature"));
  auto sig = base64_decode(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which starts at
  // offset 10.
  if (!sig || sig->size() != 74) return std::unexpected(std::string("the signature line is malformed"));
  ParsedSignature parsed;
  // The case of the second letter tells the kinds apart: "ED" signs a hash of the package, "Ed"
  // the package itself.
  parsed.prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!parsed.prehashed && !legacy) return std::unexpected(std::string("the signature algorithm is not supported"));
  // The key id is a plain label that no signature covers. Comparing it gives a clearer message for
  // a foreign key, but proves nothing about who signed.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected(std::string("the package was signed with another key"));
  parsed.signature = sig->substr(10);
  parsed.comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("the trusted comment signature is malformed"));
  parsed.global = *global;
  return parsed;
}

// The message is the package's hash for a prehashed signature and the entire package otherwise.
// The comment is returned only when both signatures hold, so a caller may rely on its fields.
std::expected<std::string, std::string> check_signed(const ParsedSignature& parsed, const unsigned char* message,
                                                     std::size_t size, const PublicKey& key) {
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(parsed.signature.data()), message, size,
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the package's signature does not match"));
  // The trusted comment is signed together with the signature bytes.
  const std::string signed_part = parsed.signature + parsed.comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(parsed.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  return parsed.comment;
}

// A package signed whole (not prehashed) must be read into memory to be checked.
constexpr std::uintmax_t kLegacySignedLimit = std::uintmax_t{64} << 20;

}  // namespace

std::expected<std::string, std::string> verify_signature(std::string_view data, std::string_view signature_base64,
                                                         const PublicKey& key) {
  auto parsed = parse_signature(signature_base64, key);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->prehashed) {
    // minisign signs the 64-byte BLAKE2b hash, which is the largest size generichash offers; a
    // shorter hash would be a different value and match no signature.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    return check_signed(*parsed, hash, sizeof hash, key);
  }
  return check_signed(*parsed, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key);
}

// Gives the same result as verify_signature on the file's bytes. A prehashed package is hashed
// block by block and needs only the buffer, whatever its size; the other kind is collected in
// memory up to the limit above.
std::expected<std::string, std::string> verify_file_signature(const std::filesystem::path& path,
                                                              std::string_view signature_base64, const PublicKey& key) {
  auto parsed = parse_signature(signature_base64, key);
  if (!parsed) return std::unexpected(parsed.error());
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(fmt::format("the downloaded package cannot be read: {}", std::strerror(errno)));
  std::string whole;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(256 * 1024);
  bool failed = false;
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    // A count of zero means either the end of the file or a read error, and only ferror tells them
    // apart. A short block is not the end; the loop just reads again.
    if (n == 0) {
      failed = std::ferror(f) != 0;
      break;
    }
    if (parsed->prehashed) {
      crypto_generichash_update(&state, buffer.data(), n);
    } else {
      // Tested before appending, so the collected bytes never exceed the limit: a package of
      // exactly 64 MiB passes and one more byte is refused.
      if (whole.size() + n > kLegacySignedLimit) {
        std::fclose(f);
        return std::unexpected(std::string("the package is too large for its kind of signature"));
      }
      whole.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
  }
  std::fclose(f);
  // Must come before the signature check, or a disk error would be reported as a signature that
  // does not match.
  if (failed) return std::unexpected(std::string("the downloaded package cannot be read"));
  if (!parsed->prehashed)
    return check_signed(*parsed, reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), key);
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  return check_signed(*parsed, hash, sizeof hash, key);
}

// Looks for "name:value" among fields separated by blanks and returns the first match. In
// "version:1.2.0 target:x", the name "version" gives "1.2.0", whereas "ver" finds nothing because
// a colon must follow the name directly. A field with an empty value is passed over. The comment
// should come from a successful verification.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
  std::size_t at = 0;
  while (at < comment.size()) {
    const auto start = comment.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    // The last field has no blank behind it; find_first_of then returns npos, which min turns into
    // the comment's end.
    const auto end = std::min(comment.find_first_of(" \t", start), comment.size());
    const std::string_view field = comment.substr(start, end - start);
    if (field.size() > name.size() + 1 && field.starts_with(name) && field[name.size()] == ':')
      return std::string(field.substr(name.size() + 1));
    at = end;
  }
  return std::nullopt;
}

namespace {

// Reads errno, so it has to be called right after the failing system call, before another call can
// change it.
std::string sys_error(std::string_view what, std::string_view name) {
  return fmt::format("{} {}: {}", what, name, std::strerror(errno));
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string read_error(archive* a) {
  // libarchive may have no message for a failure, and a null pointer must not reach the formatter.
  const char* e = archive_error_string(a);
  return fmt::format("the package is not a complete gzip-compressed tar archive ({})", e ? e : "unreadable");
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Returns the relative names of what was unpacked. The destination must not exist yet, since mkdir
// fails on an existing one, so the result never mixes with older files. On an error the files
// written so far stay in place, and removing them is left to the caller.
std::expected<UnpackedEntries, std::string> unpack_from(archive* a, const std::filesystem::path& destination,
                                                        const UnpackLimits& limits, std::string_view skip_name) {
  if (::mkdir(destination.c_str(), 0755) != 0)
    return std::unexpected(sys_error("create", destination.string()));
  // Everything below is opened relative to this descriptor and not by a full path, so renaming the
  // destination meanwhile does not redirect later files.
  Fd root = open_folder_nofollow(destination.string());
  if (!root.ok()) return std::unexpected(sys_error("open", destination.string()));

  // Files as they come, folders as they are made: a folder the package only implies
  // (a file's parent without an entry of its own) belongs to the installation too.
  UnpackedEntries entries;
  std::size_t taken = 0;
  std::uint64_t written = 0;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still comes with a usable entry and is accepted; the other codes end the
    // unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(read_error(a));
    // Packages are gzip-compressed; a plain tar or another filter is not one.
    if (taken == 0 && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
      return std::unexpected(std::string("the package is not a complete gzip-compressed tar archive (not gzip)"));
    // Counts every header, including the root and skipped entries. With a limit of 3, the fourth
    // entry is refused.
    if (taken++ >= limits.max_entries)
      return std::unexpected(std::string("the package holds too many entries"));
    // Names as stored: UTF-8 for pax headers, the raw bytes otherwise, whatever the
    // process's locale.
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    const std::string name = utf8 ? utf8 : (raw ? raw : "");
    auto parts = split_relative(name);
    if (!parts) return std::unexpected(fmt::format("the package holds an unsafe path \"{}\"", name));
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry);
    // A hard link can carry the type of a regular file, so the link fields are tested besides the
    // type. Devices, sockets and pipes fail the type test.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
      return std::unexpected(fmt::format("the package holds \"{}\", which is not a file or folder", name));
    // These are the setuid, setgid and sticky bits: 04755 & 07000 is 04000, so such an entry stops
    // the unpacking instead of merely losing the bit.
    if ((mode & 07000) != 0)
      return std::unexpected(fmt::format("the package holds \"{}\" with special permission bits", name));
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // "./", the package's root
      return std::unexpected(fmt::format("the package holds an unsafe path \"{}\"", name));
    }
    // Matches only a top-level entry of exactly this name. With "info" to be skipped, "info" is
    // left out but "lib/info" is still unpacked.
    if (parts->size() == 1 && !skip_name.empty() && parts->front() == skip_name) continue;
    const std::string rel = joined(*parts);
    if (type == AE_IFDIR) {
      // The folder is not added to the list here, because open_below gets the list and records the
      // folders it makes.
      if (!open_below(root.get(), *parts, parts->size(), true, &entries).ok())
        return std::unexpected(sys_error("create", rel));
      continue;
    }
    // The last part is the file's own name, so only the parts before it are opened as folders. For
    // "app" that is none, and for "bin/app" it is "bin".
    Fd parent = open_below(root.get(), *parts, parts->size() - 1, true, &entries);
    if (!parent.ok()) return std::unexpected(sys_error("create", rel));
    // O_EXCL: a second entry of one name (or a name taken by a folder) is refused.
    Fd file(::openat(parent.get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok()) {
      // errno still belongs to openat here, and a name that is already taken gets its own message.
      if (errno == EEXIST) return std::unexpected(fmt::format("the package holds \"{}\" twice", rel));
      return std::unexpected(sys_error("create", rel));
    }
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return std::unexpected(read_error(a));
      written += static_cast<std::uint64_t>(n);
      // The sum runs over all files and is tested before writing, so no more than max_bytes reach
      // the disk. It counts the bytes actually unpacked, not a size the archive states.
      if (written > limits.max_bytes)
        return std::unexpected(fmt::format("the package unpacks to more than {} MiB", limits.max_bytes >> 20));
      // write may take fewer bytes than asked. If it takes 4096 of 10000, the next round continues
      // at 4096 with the remaining 5904; an interrupted call is simply repeated.
      for (la_ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(file.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(sys_error("write", rel));
        }
        done += w;
      }
    }
    // Executable bits are kept; nothing is writable by others.
    if (::fchmod(file.get(), mode & 0755) != 0) return std::unexpected(sys_error("chmod", rel));
    // The file was created with mode 0600 and got its final mode just above, for example 0644 from
    // 0666. Syncing after that puts both the content and the mode on disk before the file is
    // listed.
    if (::fsync(file.get()) != 0) return std::unexpected(sys_error("sync", rel));
    entries.push_back(rel);
  }
  // An archive without entries never reaches the gzip check inside the loop, so the check is
  // needed once more here.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
    return std::unexpected(std::string("the package is not a complete gzip-compressed tar archive (not gzip)"));
  return entries;
}

// Enables only gzip and tar. libarchive also reads uncompressed input without being asked to,
// which is why unpack_from tests the filter itself.
std::unique_ptr<archive, ArchiveCloser> new_reader() {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  return a;
}

}  // namespace

// Reads the package from disk in blocks of 256 KiB, so its size does not matter for memory. The
// reader is freed on every return by its owning pointer.
std::expected<UnpackedEntries, std::string> unpack_package_file(const std::filesystem::path& package,
                                                                const std::filesystem::path& destination,
                                                                const UnpackLimits& limits, std::string_view skip_name) {
  auto a = new_reader();
  if (!a) return std::unexpected(std::string("the package reader cannot start"));
  if (archive_read_open_filename(a.get(), package.c_str(), 256 * 1024) != ARCHIVE_OK)
    return std::unexpected(read_error(a.get()));
  return unpack_from(a.get(), destination, limits, skip_name);
}

std::expected<UnpackedEntries, std::string> unpack_package(std::string_view package,
                                                           const std::filesystem::path& destination,
                                                           const UnpackLimits& limits) {
  auto a = new_reader();
  if (!a) return std::unexpected(std::string("the package reader cannot start"));
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
    return std::unexpected(read_error(a.get()));
  // The archive reads straight from the caller's bytes, which must stay valid until this returns.
  // The empty skip name means that no entry is left out.
  return unpack_from(a.get(), destination, limits, {});
}

}  // namespace voxkite::updater
