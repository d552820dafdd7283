// Where the program keeps its files: the application data directory (a sibling
// "VoxKite" of the platform's per-application folder, with the one-time move of an
// older installation's directory), the per-user directories under "users", the
// account id they are bound to, and the writes that create a file's parent first.
//
// Nothing here caches a path: every call resolves the directory again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace voxkite {

// The account id whose per-user directory is bound; none means "_logged_out".
// The id stored here has always passed `sanitize_account_id`.
class UserDataState {
 public:
  std::optional<std::string> bound() const;
  void set_bound(std::optional<std::string> id);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

// The platform's per-application data folder, <data home>/"com.voxkite.app", or the
// reason it cannot be named (platform::app_data_folder in the program).
using PlatformDataFolder = std::function<std::expected<std::filesystem::path, std::string>()>;

inline constexpr std::string_view kAppIdentifier = "com.voxkite.app";
inline constexpr std::string_view kAppDataDirName = "VoxKite";

// What the path operations need of the application: where the platform keeps its
// per-application folder, and the registered user-data state (nullptr while it is
// not registered).
struct UserDataContext {
  PlatformDataFolder platform_folder;  // empty: no folder can be named
  UserDataState* state = nullptr;
};

// <parent of the platform folder>/"VoxKite", created when missing, after moving an
// older installation's directory into place. Errors: "app data dir: {}",
// "app data dir has no parent", "move {} to {}: {}", "create app support dir: {}".
std::expected<std::filesystem::path, std::string> app_data_dir(const UserDataContext& ctx);

// Renames <roaming>/"com.voxkite.app" (else <roaming>/"com.kelun.zerin") to `target`
// when `target` does not exist yet.
std::expected<void, std::string> migrate_app_data_dir(const std::filesystem::path& roaming,
                                                      const std::filesystem::path& target);

// Removes `dir` when it exists and has no entries; never fails.
void remove_dir_if_empty(const std::filesystem::path& dir);

// Removes the temporary files interrupted writes left in the data folder and in each
// account's folder (run at start, before anything writes there). Gives how many.
std::size_t remove_interrupted_writes(const UserDataContext& ctx);

// A copy of the bound id; none when unbound or when the state is not registered.
std::optional<std::string> bound_user_id(const UserDataContext& ctx);
// Replaces the bound id; dropped when the state is not registered.
void set_bound_user_id(const UserDataContext& ctx, std::optional<std::string> id);

// <app data>/"users"/<id>, created with its ancestors ("create user data dir: {}").
std::expected<std::filesystem::path, std::string> user_dir(const UserDataContext& ctx, std::string_view id);
// config.json of the bound account (its directory created), or of "_logged_out"
// (nothing created).
std::expected<std::filesystem::path, std::string> user_config_path(const UserDataContext& ctx);
// history.json of the bound account (its directory created, "create user history
// dir: {}"), or of "_logged_out" (nothing created).
std::expected<std::filesystem::path, std::string> user_history_path(const UserDataContext& ctx);

// The trimmed id when it is 1 to 128 bytes of ASCII letters, digits, '-' and '_'.
std::optional<std::string> sanitize_account_id(std::string_view raw);

// Create the file's parent (and ancestors), then write the whole file. The file is
// replaced atomically (temporary file beside it, then rename), so a write that dies
// midway never leaves a half-written file. Errors: "create {}: {}" (parent path),
// "write {}: {}" (file path).
std::expected<void, std::string> write_file_with_parent(const std::filesystem::path& path, std::string text);
std::expected<void, std::string> write_config_file(const std::filesystem::path& path, std::string_view text);
// `mode`: the file's permission bits (0600 for a file holding a secret).
std::expected<void, std::string> write_bytes_with_parent(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes, unsigned mode = 0600);

// ---------------------------------------------------------------------------
// The one-time move of an older installation's files into an account's directory.

// Once per installation, moves <app data>/config.json and history.json into the
// account's directory, then writes the marker <app data>/users/.legacy_migrated
// holding the id. Returns at once when the marker exists. Errors: "create users dir:
// {}", "create user history dir: {}", "write migration marker: {}" and those of
// `user_dir` and `move_if_absent`.
std::expected<void, std::string> migrate_legacy_user_data(const UserDataContext& ctx, std::string_view id);
// Moves `source` to `target` when the source exists and the target does not (rename,
// else copy and delete); true when it moved. Errors: "create parent: {}", "copy {}: {}".
std::expected<bool, std::string> move_if_absent(const std::filesystem::path& source,
                                                const std::filesystem::path& target);
}  // namespace voxkite
