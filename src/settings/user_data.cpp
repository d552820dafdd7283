/*
 * Resolves the data directory and the per-account paths below it, writes files there and moves
 * older data into place. Every path starts at app_data_dir, which repeats the migration check and
 * creates the folder on each call, so merely asking for a path can change the disk. The bound id,
 * the one piece of shared state, is guarded by a mutex and selects the account's directory or the
 * logged-out one. Ids become folder names unchanged, so they must pass sanitize_account_id before
 * they are bound or handed to user_dir.
 */
#include "src/settings/user_data.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <vector>

namespace voxkite {
namespace stdfs = std::filesystem;

namespace {

// Both names are part of the layout on disk; after a change, existing files would no longer be
// found.
constexpr std::string_view kUsersDir = "users";
constexpr std::string_view kLoggedOutDir = "_logged_out";

// Names earlier installations used for their data folder, most recent first.
constexpr std::string_view kOlderDataDirNames[] = {"com.voxkite.app", "com.kelun.zerin"};

}  // namespace

// The copy is made under the lock, so the caller's id stays valid when another thread binds a
// different account.
std::optional<std::string> UserDataState::bound() const {
  std::lock_guard lock(mutex_);
  return id_;
}

// None unbinds. The id is stored as given, without a check.
void UserDataState::set_bound(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  id_ = std::move(id);
}

std::expected<stdfs::path, std::string> app_data_dir(const UserDataContext& ctx) {
  // Calling an empty std::function would throw, so this case becomes an ordinary error.
  if (!ctx.platform_folder) return std::unexpected(std::string("app data dir: no data folder was given"));
  auto platform = ctx.platform_folder();
  if (!platform) return std::unexpected(fmt::format("app data dir: {}", platform.error()));
  stdfs::path folder = *platform;
  // "a/b/" has the parent "a/b" in std::filesystem; drop the empty last component first.
  if (!folder.has_filename()) folder = folder.parent_path();
  // A lone relative name has no parent, and a root directory is its own parent; neither leaves
  // room for a sibling folder. Normally "/data/com.voxkite.app" gives "/data" and then
  // "/data/VoxKite".
  if (!folder.has_parent_path() || folder.parent_path() == folder)
    return std::unexpected(std::string("app data dir has no parent"));
  stdfs::path roaming = folder.parent_path();
  stdfs::path target = roaming / kAppDataDirName;
  // This must come before the target is created: the migration does nothing once the target
  // exists, so the older data would stay behind.
  if (auto moved = migrate_app_data_dir(roaming, target); !moved) return std::unexpected(moved.error());
  // Clears away an empty per-application folder left beside the target; one with contents stays.
  remove_dir_if_empty(roaming / kAppIdentifier);
  std::error_code ec;
  fs::create_folders(target, ec);
  if (ec) return std::unexpected(fmt::format("create app support dir: {}", ec.message()));
  return target;
}

std::expected<void, std::string> migrate_app_data_dir(const stdfs::path& roaming, const stdfs::path& target) {
  std::error_code ec;
  if (stdfs::exists(target, ec)) return {};
  // The first name found wins, and a folder under the later name is then left where it is.
  for (auto name : kOlderDataDirNames) {
    stdfs::path source = roaming / name;
    if (!stdfs::exists(source, ec)) continue;
    // Source and target share a parent, so the rename moves the whole tree in one step without
    // copying files.
    stdfs::rename(source, target, ec);
    if (ec) return std::unexpected(fmt::format("move {} to {}: {}", source.string(), target.string(), ec.message()));
    log::err("[voxkite] moved local data {} \u2192 {}", name, kAppDataDirName);
    return {};
  }
  return {};
}

void remove_dir_if_empty(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  // A missing folder ends here too, because opening it sets the error.
  if (ec) return;
  if (it != stdfs::directory_iterator()) return;
  // This call refuses a directory that is not empty, so an entry created since the check above is
  // not lost.
  stdfs::remove(dir, ec);
}

std::optional<std::string> bound_user_id(const UserDataContext& ctx) {
  // Without a registered state the program counts as unbound, and the path functions choose the
  // logged-out directory.
  if (!ctx.state) return std::nullopt;
  return ctx.state->bound();
}

void set_bound_user_id(const UserDataContext& ctx, std::optional<std::string> id) {
  if (!ctx.state) return;
  ctx.state->set_bound(std::move(id));
}

std::expected<stdfs::path, std::string> user_dir(const UserDataContext& ctx, std::string_view id) {
  auto base = app_data_dir(ctx);
  if (!base) return std::unexpected(base.error());
  // Joining an absolute path would replace the base instead of extending it, one reason the id
  // must be sanitised beforehand.
  stdfs::path dir = *base / kUsersDir / std::string(id);
  std::error_code ec;
  fs::create_folders(dir, ec);
  if (ec) return std::unexpected(fmt::format("create user data dir: {}", ec.message()));
  return dir;
}

std::expected<stdfs::path, std::string> user_config_path(const UserDataContext& ctx) {
  // The id is read once and reused, so an account change during the call cannot mix two accounts
  // in one path.
  if (auto id = bound_user_id(ctx)) {
    auto dir = user_dir(ctx, *id);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "config.json";
  }
  auto base = app_data_dir(ctx);
  if (!base) return std::unexpected(base.error());
  // This directory may not exist yet; the write functions below create it with the first file.
  return *base / kUsersDir / kLoggedOutDir / "config.json";
}

std::expected<stdfs::path, std::string> user_history_path(const UserDataContext& ctx) {
  auto base = app_data_dir(ctx);
  if (!base) return std::unexpected(base.error());
  if (auto id = bound_user_id(ctx)) {
    stdfs::path dir = *base / kUsersDir / *id;
    std::error_code ec;
    // Created here and not through user_dir, which gives a failure the history-specific message.
    fs::create_folders(dir, ec);
    if (ec) return std::unexpected(fmt::format("create user history dir: {}", ec.message()));
    return dir / "history.json";
  }
  return *base / kUsersDir / kLoggedOutDir / "history.json";
}

std::optional<std::string> sanitize_account_id(std::string_view raw) {
  std::string_view id = text::trim(raw);
  // The limit counts bytes after trimming, so surrounding white space does not use it up.
  if (id.empty() || id.size() > 128) return std::nullopt;
  for (char c : id) {
    // With no dot or slash in the set, an accepted id can be neither ".." nor a nested path. "
    // abc-1 " gives "abc-1"; "a.b" gives none.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

std::size_t remove_interrupted_writes(const UserDataContext& ctx) {
  auto dir = app_data_dir(ctx);
  if (!dir) return 0;
  std::size_t removed = fs::remove_stale_temporaries(*dir);
  std::error_code ec;
  // A missing users folder sets the error at once and the loop is skipped. Only direct subfolders
  // are visited, and symbolic links are passed over so the sweep does not follow them elsewhere.
  for (stdfs::directory_iterator it(*dir / "users", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) removed += fs::remove_stale_temporaries(it->path());
  return removed;
}

namespace {

std::expected<void, std::string> write_with_parent(const stdfs::path& path, std::string_view bytes,
                                                   unsigned mode = fs::kPrivateFile) {
  stdfs::path parent = path.parent_path();
  // A bare file name has an empty parent, and there is nothing to create for it.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_folders(parent, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", parent.string(), ec.message()));
  }
  auto written = fs::write_file_atomic(path, bytes, mode);
  if (!written) {
    // The atomic writer names its failed step; keep that detail behind our own prefix.
    std::string prefix = fmt::format("write {}: ", path.string());
    // A message that already names this path is passed on as it is; adding the prefix again would
    // repeat the path.
    if (written.error().starts_with(prefix) || written.error().starts_with(fmt::format("create {}: ", path.string())))
      return std::unexpected(written.error());
    return std::unexpected(prefix + written.error());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_with_parent(const stdfs::path& path, std::string text) {
  return write_with_parent(path, text);
}

std::expected<void, std::string> write_config_file(const stdfs::path& path, std::string_view text) {
  return write_with_parent(path, text);
}

std::expected<void, std::string> write_bytes_with_parent(const stdfs::path& path, std::span<const std::uint8_t> bytes,
                                                         unsigned mode) {
  // Views the bytes as characters without copying. The explicit length keeps zero bytes in the
  // data.
  return write_with_parent(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

// ---------------------------------------------------------------------------
// Account binding

std::expected<bool, std::string> move_if_absent(const stdfs::path& source, const stdfs::path& target) {
  std::error_code ec;
  if (!stdfs::exists(source, ec)) return false;
  // An existing target is never replaced; the source then stays where it is and the result is
  // false, not an error.
  if (stdfs::exists(target, ec)) return false;
  if (target.has_parent_path()) {
    fs::create_folders(target.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("create parent: {}", ec.message()));
  }
  stdfs::rename(source, target, ec);
  if (!ec) return true;
  // A rename across file systems fails; a copy does the same job.
  std::error_code copy_ec;
  // With no overwrite option the copy fails if the target has appeared in the meantime.
  stdfs::copy_file(source, target, stdfs::copy_options::none, copy_ec);
  if (copy_ec) return std::unexpected(fmt::format("copy {}: {}", source.string(), copy_ec.message()));
  // The source goes only after a complete copy. A failed removal is ignored, since the target
  // already holds the data.
  stdfs::remove(source, ec);
  return true;
}

std::expected<void, std::string> migrate_legacy_user_data(const UserDataContext& ctx, std::string_view id) {
  auto base = app_data_dir(ctx);
  if (!base) return std::unexpected(base.error());
  stdfs::path users = *base / kUsersDir;
  stdfs::path marker = users / ".legacy_migrated";
  std::error_code ec;
  // The marker is shared by all accounts, so the first one to complete this step gets the older
  // files and later ones return here.
  if (stdfs::exists(marker, ec)) return {};
  fs::create_folders(users, ec);
  if (ec) return std::unexpected(fmt::format("create users dir: {}", ec.message()));

  auto dir = user_dir(ctx, id);
  if (!dir) return std::unexpected(dir.error());
  stdfs::path new_config = *dir / "config.json";
  stdfs::path history_dir = users / std::string(id);
  fs::create_folders(history_dir, ec);
  if (ec) return std::unexpected(fmt::format("create user history dir: {}", ec.message()));
  stdfs::path new_history = history_dir / "history.json";

  // A run that fails part way can be repeated: a file already moved has no source any more, gives
  // false, and the next one is tried.
  auto moved_config = move_if_absent(*base / "config.json", new_config);
  if (!moved_config) return std::unexpected(moved_config.error());
  auto moved_history = move_if_absent(*base / "history.json", new_history);
  if (!moved_history) return std::unexpected(moved_history.error());

  // Written last, so an earlier failure leaves no marker and the next call tries again. It is also
  // written when there was nothing to move.
  if (auto written = fs::write_file_atomic(marker, id); !written)
    return std::unexpected(fmt::format("write migration marker: {}", written.error()));
  if (*moved_config || *moved_history)
    log::err("[voxkite] migrated legacy local data to users/{}/ (config={}, history={})", id, *moved_config,
             *moved_history);
  return {};
}

}  // namespace voxkite
