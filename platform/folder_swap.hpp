// Exchanges two folders in one step, so that each path always names a complete
// folder: the updater swaps a freshly unpacked installation in with it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace voxkite::platform {

// Both folders must exist on the same file system. The error is the system's text.
std::expected<void, std::string> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace voxkite::platform
