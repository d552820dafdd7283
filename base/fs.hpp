// Files the program owns. Every write goes to a temporary file in the same folder
// and is renamed over the target, so a crash mid-write leaves the old file whole.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

namespace voxkite::fs {

// What the program keeps is the user's alone: dictated text, settings, sessions.
inline constexpr unsigned kPrivateFile = 0600;
inline constexpr unsigned kPrivateFolder = 0700;

// Writes `bytes` to `path` atomically: creates missing parent folders (0700), writes
// "<name>.tmp-XXXXXX" beside the target, sets `mode`, flushes it to disk, renames it
// over the target and syncs the folder. A target that is a symbolic link is written
// through: the link stays and its target gets the bytes. Errors are
// "create {path}: {reason}" when no file could be made, "write {path}: {reason}"
// otherwise; either way the old file is untouched and no temporary is left.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   unsigned mode = kPrivateFile);

// Creates `folder` and its missing parents, each new one with `mode`.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder, unsigned mode = kPrivateFolder);
// The same in std::filesystem's manner: `ec` holds the system's error, or is cleared.
void create_folders(const std::filesystem::path& folder, std::error_code& ec, unsigned mode = kPrivateFolder);

// Removes the temporary files an interrupted write_file_atomic left in `folder` (not
// below it). Run at start, before anything writes there. Gives how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

// True for a name write_file_atomic gives its temporary files.
bool is_temporary_name(std::string_view file_name);

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// This process's command line as the kernel keeps it (empty when it cannot be read).
std::vector<std::string> own_arguments();

// The system calls the writer makes that tests cannot make fail otherwise.
struct WriterCalls {
  int (*fsync)(int fd);
  int (*fchmod)(int fd, mode_t mode);
};
// Replaces them (a test's seam); gives the previous ones.
WriterCalls set_writer_calls(WriterCalls calls);

}  // namespace voxkite::fs
