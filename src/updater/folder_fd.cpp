/*
 * Turns relative paths into components and walks them one descriptor at a time, so a name swapped
 * for a link midway fails to open instead of leading elsewhere. Removal recurses between
 * remove_tree_at and empty_folder, holding one open folder per level.
 */
#include "src/updater/folder_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace voxkite::updater {

std::optional<std::vector<std::string>> split_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "a//./b/" gives {"a", "b"}: the empty pieces and "." fall away, while ".." anywhere refuses
  // the whole path.
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

Fd open_folder_nofollow(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Fd open_below(int root, const std::vector<std::string>& parts, std::size_t count, bool create,
              std::vector<std::string>* created) {
  // A duplicate, so that closing `current` leaves the caller's `root` open.
  Fd current(::dup(root));
  std::string rel;
  for (std::size_t i = 0; i < count && current.ok(); ++i) {
    rel += parts[i] + "/";
    if (create) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) == 0) {
        if (created) created->push_back(rel);
      } else if (errno != EEXIST) {
        // EEXIST says nothing about the kind of entry; the openat below refuses a link or a plain
        // file.
        return Fd();
      }
    }
    current = Fd(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

namespace {

// Empties the open folder `fd`, never leaving it through a link.
bool empty_folder(int fd) {
  // closedir also closes the descriptor it was given, and `fd` is still needed for the removals.
  const int dup_fd = ::dup(fd);
  if (dup_fd < 0) return false;
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    ::close(dup_fd);
    return false;
  }
  bool ok = true;
  // Names are gathered first, since deleting while readdir runs may disturb the listing.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  // The call stands before `&& ok`, so one failure does not spare the remaining names.
  for (const auto& n : names) ok = remove_tree_at(fd, n) && ok;
  return ok;
}

}  // namespace

bool remove_tree_at(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
  Fd inner(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner.ok()) return false;
  const bool emptied = empty_folder(inner.get());
  return emptied && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace voxkite::updater
