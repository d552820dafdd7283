// Files the program owns. Every write goes to a temporary file in the same folder
// and is renamed over the target, so a crash mid-write leaves the old file whole.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace voxkite::fs {

// Creates missing parent folders, writes `bytes` to "<name>.tmp-XXXXXX" beside the
// target, flushes it to disk and renames it over `path`. Errors name the failed step.
// `mode` is the new file's permission bits (0600 for files holding a secret).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   unsigned mode = 0644);

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace voxkite::fs
