// Folders walked by descriptor, never through a link: what the updater writes or
// removes stays below the folder it was given, whatever a name inside has become.
//
// Paths here are relative and plain: `split_relative` refuses absolute ones, ".." and
// control characters, and drops "./" and empty components.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

namespace voxkite::updater {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The components of a relative path; none when it is absolute, climbs with "..", or
// holds a control character. The root itself ("", ".", "./") gives an empty list.
std::optional<std::vector<std::string>> split_relative(std::string_view path);

// Opens the folder `path` itself (its last component not followed when a link).
Fd open_folder_nofollow(const std::string& path);

// Opens the first `count` components below the folder `root`, each a folder and none
// a link; with `create`, missing ones are made (0755) and each made one is appended
// to `created` as its relative name. An invalid Fd (errno set) when one is missing,
// a link or not a folder.
Fd open_below(int root, const std::vector<std::string>& parts, std::size_t count, bool create = false,
              std::vector<std::string>* created = nullptr);

// Removes `name` in the folder `parent` with all it holds, never following a link
// (a link is removed, not what it names). False when something could not go.
bool remove_tree_at(int parent, const std::string& name);

}  // namespace voxkite::updater
