/*
 * Replaces files whole, so that a reader finds the old content or the new, never a mixture: bytes
 * go to a temporary beside the target, are synced, and are renamed over it. Missing folders are
 * made on the way. An interrupted write can leave its temporary behind, and a separate sweep
 * recognises such leftovers by the name pattern the writer uses. The sync and permission calls go
 * through process-wide pointers that can be swapped. Plain reading of files and of the process's
 * own arguments completes the set.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace voxkite::fs {

namespace {

// Shared by the writer and the sweep: after a change here, leftovers named the old way are no
// longer recognised.
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporarySuffix = 6;  // mkstemp's XXXXXX

// The two pointers are swapped one after the other, so a write running meanwhile may use one old
// and one new call.
std::atomic<int (*)(int)> g_fsync{&::fsync};
std::atomic<int (*)(int, mode_t)> g_fchmod{&::fchmod};

// The file a chain of symbolic links ends at (the path itself when it is none).
std::expected<std::filesystem::path, std::string> resolve_links(std::filesystem::path path) {
  // The limit ends link loops. A chain of 39 links still resolves; with 40, the last round is
  // spent reading the final link and ELOOP is reported.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    // A path that does not exist is returned as it is, so a new file, or the missing target of a
    // link, can be created there.
    if (ec || !std::filesystem::is_symlink(status)) return path;
    auto next = std::filesystem::read_symlink(path, ec);
    if (ec) return std::unexpected(ec.message());
    // A relative link counts from the link's own folder: /home/a/conf pointing to ../dot/conf
    // becomes /home/a/../dot/conf.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(std::string(std::strerror(ELOOP)));
}

// Best effort: a folder some file systems cannot sync still holds the renamed file.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)g_fsync.load()(fd);
  ::close(fd);
}

}  // namespace

// Returns the previous pair so the caller can put it back. Both pointers must be non-null, as they
// are called without a check.
WriterCalls set_writer_calls(WriterCalls calls) {
  return WriterCalls{g_fsync.exchange(calls.fsync), g_fchmod.exchange(calls.fchmod)};
}

// Accepts prefs.json.tmp-a1B2c3; rejects .tmp-a1B2c3, which has no file name in front, and
// x.tmp-abc, whose suffix has three characters instead of six.
bool is_temporary_name(std::string_view name) {
  auto at = name.rfind(kTemporaryInfix);
  if (at == std::string_view::npos || at == 0) return false;
  auto suffix = name.substr(at + kTemporaryInfix.size());
  if (suffix.size() != kTemporarySuffix) return false;
  for (char c : suffix)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

namespace {

// 0 or the errno of the first folder that could not be made.
int make_folders(const std::filesystem::path& folder, unsigned mode) {
  if (folder.empty()) return 0;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return 0;
  // Parents come first, each made with the same mode. The comparison with the folder itself stops
  // the recursion at the root, which is its own parent.
  if (auto parent = folder.parent_path(); !parent.empty() && parent != folder)
    if (int err = make_folders(parent, mode)) return err;
  // EEXIST is accepted because another process may have made the folder since the check above; the
  // next test catches a plain file of that name.
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return errno;
  if (!std::filesystem::is_directory(folder, ec)) return ENOTDIR;
  return 0;
}

}  // namespace

std::expected<void, std::string> create_folders(const std::filesystem::path& folder, unsigned mode) {
  if (int err = make_folders(folder, mode))
    return std::unexpected(fmt::format("create directory {}: {}", folder.string(), std::strerror(err)));
  return {};
}

void create_folders(const std::filesystem::path& folder, std::error_code& ec, unsigned mode) {
  int err = make_folders(folder, mode);
  ec = err ? std::error_code(err, std::generic_category()) : std::error_code();
}

// Looks at this folder only, not below it. Run it before writers use the folder: it cannot tell a
// leftover from a temporary still in use, and that write's rename would then fail.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary_name(it->path().filename().string())) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so links need their own test to be left alone.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   unsigned mode) {
  auto fail = [&](std::string_view step, int err) {
    return std::unexpected(fmt::format("{} {}: {}", step, path.string(), std::strerror(err)));
  };
  // Users keep settings in a dotfiles folder behind a link: the link stays, the file
  // it names is replaced (beside itself, so the rename stays on one file system).
  auto target = resolve_links(path);
  if (!target) return std::unexpected(fmt::format("write {}: {}", path.string(), target.error()));
  auto parent = target->parent_path();
  // New parent folders get the private mode, whatever mode the file asks for.
  if (int err = make_folders(parent, kPrivateFolder)) return fail("create", err);

  // mkostemp replaces the six X's in place, so tmpl then holds the real name for the later unlink
  // and rename.
  std::string tmpl = target->string() + std::string(kTemporaryInfix) + std::string(kTemporarySuffix, 'X');
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("create", errno);
  // Takes the error number by value, read before close and unlink can overwrite errno.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail("write", err);
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    // A write may take only part: if 4 of 10 bytes go out, the next round starts at the fifth with
    // 6 left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // mkstemp creates 0600, so a secret is never readable by others, even for a moment.
  if (g_fchmod.load()(fd, static_cast<mode_t>(mode)) != 0) return abandon(errno);
  // Must come before the rename, or a crash could leave the final name on incomplete data.
  if (g_fsync.load()(fd) != 0) return abandon(errno);
  // Does not use abandon, which would close the descriptor a second time; by then its number may
  // belong to another thread's file.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail("write", e);
  }
  if (::rename(tmpl.c_str(), target->c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail("write", e);
  }
  // The rename itself reaches the disk only with the folder.
  sync_folder(parent);
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Tests the input stream only: an empty file sets the fail bit on the string stream, yet
  // correctly gives an empty string.
  if (in.bad()) return std::unexpected(fmt::format("{}: read failed", path.string()));
  return ss.str();
}

// Linux ends each argument with a zero byte, so empty arguments are kept and no extra one appears
// at the end. The list is empty if the file cannot be opened.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace voxkite::fs
