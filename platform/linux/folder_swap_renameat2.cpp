/*
 * Swaps two existing paths on one filesystem in a single atomic rename step; on failure neither
 * moves and errno's text is returned.
 */
#include "platform/folder_swap.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

namespace voxkite::platform {

std::expected<void, std::string> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace voxkite::platform
