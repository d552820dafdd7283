#include "src/updater/install_folder.hpp"

#include "src/updater/folder_fd.hpp"

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

namespace voxkite::updater {
namespace fsys = std::filesystem;

std::string render_manifest(const Manifest& manifest) {
  json::ordered_json j;
  j["version"] = manifest.version;
  j["target"] = manifest.target;
  j["entries"] = manifest.entries;
  return json::dump_pretty(j);
}

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));
  Manifest m;
  const json::Node* version = parsed->find("version");
  const json::Node* target = parsed->find("target");
  const json::Node* entries = parsed->find("entries");
  if (!version || !version->is_string() || !target || !target->is_string() || !entries || !entries->is_array())
    return std::unexpected(std::string("the manifest lacks its version, target or entries"));
  m.version = version->text;
  m.target = target->text;
  for (const auto& e : entries->items) {
    // A name below the folder and nothing else: an embedded NUL or other control
    // character would reach the system as another name than the one checked.
    const auto parts = e.is_string() ? split_relative(e.text) : std::nullopt;
    if (!parts || parts->empty()) return std::unexpected(std::string("the manifest lists an unusable entry"));
    m.entries.push_back(e.text);
  }
  return m;
}

namespace {

std::expected<Manifest, std::string> manifest_of(const fsys::path& folder) {
  auto text = fs::read_file(folder / kManifestName);
  if (!text) return std::unexpected(text.error());
  return read_manifest(*text);
}

// Every entry below `folder` as a manifest names it; links and other kinds as they
// are ("x" for a link, which no manifest lists as a file).
std::expected<std::vector<std::string>, std::string> entries_on_disk(const fsys::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  fsys::recursive_directory_iterator it(folder, fsys::directory_options::none, ec), end;
  if (ec) return std::unexpected(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto rel = it->path().lexically_relative(folder).generic_string();
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    if (fsys::is_symlink(status)) {
      found.push_back(rel + "\n(link)");  // never equal to a listed name
      it.disable_recursion_pending();
    } else if (fsys::is_directory(status)) {
      found.push_back(rel + "/");
    } else if (fsys::is_regular_file(status)) {
      found.push_back(rel);
    } else {
      found.push_back(rel + "\n(other)");
    }
  }
  return found;
}

int sync_path(const fsys::path& p, bool folder) {
  const int fd = ::open(p.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  ::close(fd);
  return rc;
}

// Writes `bytes` to the new file `path` and syncs it.
std::expected<void, std::string> write_synced(const fsys::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", path.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) break;
    done += static_cast<std::size_t>(w);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return std::unexpected(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  return {};
}

bool starts_with_any(const std::string& name, const InstallPlace& place) {
  return name.starts_with(place.staging_prefix()) || name.starts_with(place.download_prefix());
}

// A trial marker claimed by a watcher that went back and was stopped before it
// removed the claim.
bool claimed_marker(const std::string& name, const InstallPlace& place) {
  return name.starts_with(place.trial_marker().filename().string() + "-");
}

}  // namespace

std::expected<Manifest, std::string> check_install_folder(const InstallPlace& place, const FolderExchange& exchange) {
  struct stat dir_st {}, parent_st {};
  if (place.dir.empty() || ::lstat(place.dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode))
    return std::unexpected(std::string(kNotFromPackageSentence));
  auto manifest = manifest_of(place.dir);
  if (!manifest) return std::unexpected(std::string(kNotFromPackageSentence));
  auto on_disk = entries_on_disk(place.dir);
  if (!on_disk) return std::unexpected(std::string(kForeignFilesSentence));
  const std::set<std::string> listed(manifest->entries.begin(), manifest->entries.end());
  for (const auto& e : *on_disk) {
    if (e == kManifestName || listed.contains(e)) continue;
    log::err("[zerin] update refused: {} is not part of the installation in {}", e, place.dir.string());
    return std::unexpected(std::string(kForeignFilesSentence));
  }
  if (::stat(place.parent().c_str(), &parent_st) != 0) return std::unexpected(std::string(kNotWritableSentence));
  if (parent_st.st_dev != dir_st.st_dev) return std::unexpected(std::string(kMountPointSentence));
  if (::access(place.parent().c_str(), W_OK | X_OK) != 0 || ::access(place.dir.c_str(), W_OK | X_OK) != 0)
    return std::unexpected(std::string(kNotWritableSentence));
  if (exchange) {
    // Two scratch folders beside the installation show whether the exchange works here.
    std::random_device rd;
    const auto a = place.parent() / fmt::format("{}{:08x}", place.staging_prefix(), rd());
    const auto b = place.parent() / fmt::format("{}{:08x}", place.staging_prefix(), rd());
    std::error_code ec;
    const bool made = fsys::create_directory(a, ec) && fsys::create_directory(b, ec);
    const bool swapped = made && exchange(a, b).has_value();
    fsys::remove(a, ec);
    fsys::remove(b, ec);
    if (!made) return std::unexpected(std::string(kNotWritableSentence));
    if (!swapped) return std::unexpected(std::string(kNoExchangeSentence));
  }
  return manifest;
}

namespace {

// Deletes what `manifest` lists below the open folder `root`: files first, then
// folders from the deepest, each only when it is what was listed. Every name is
// reached from its parent's descriptor, so a listed folder that has become a link is
// never walked through.
void remove_listed(int root, const Manifest& manifest) {
  std::vector<std::vector<std::string>> folders;
  for (const auto& e : manifest.entries) {
    auto parts = split_relative(e);
    if (!parts || parts->empty()) continue;
    if (e.ends_with('/')) {
      folders.push_back(std::move(*parts));
      continue;
    }
    Fd parent = open_below(root, *parts, parts->size() - 1);
    struct stat st {};
    if (parent.ok() && ::fstatat(parent.get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      (void)::unlinkat(parent.get(), parts->back().c_str(), 0);
  }
  std::sort(folders.begin(), folders.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
  for (const auto& f : folders) {
    // Removes only an empty folder, and never a link.
    Fd parent = open_below(root, f, f.size() - 1);
    if (parent.ok()) (void)::unlinkat(parent.get(), f.back().c_str(), AT_REMOVEDIR);
  }
  (void)::unlinkat(root, std::string(kManifestName).c_str(), 0);
}

// Removes `folder` with all it holds, never following a link inside it.
bool remove_whole(const fsys::path& folder) {
  Fd parent = open_folder_nofollow(folder.parent_path().string());
  return parent.ok() && remove_tree_at(parent.get(), folder.filename().string());
}

}  // namespace

bool remove_installation(const fsys::path& folder, bool staging) {
  std::error_code ec;
  if (!fsys::is_directory(fsys::symlink_status(folder, ec))) return !fsys::exists(fsys::symlink_status(folder, ec));
  auto manifest = manifest_of(folder);
  if (!manifest) {
    // Only a folder with a readable manifest is ever exchanged out of the
    // installation's place, and a package's folder gets its manifest whole before
    // the exchange: a staging folder without one holds only what an unpacking wrote.
    // Any other folder whose manifest went bad is kept whole.
    if (fsys::exists(fsys::symlink_status(folder / kManifestName, ec)) && !staging) return false;
    return remove_whole(folder);
  }
  Fd root = open_folder_nofollow(folder.string());
  if (!root.ok()) return false;
  remove_listed(root.get(), *manifest);
  if (::rmdir(folder.c_str()) == 0) return true;
  log::err("[zerin] kept {}: it holds files that were not installed by an update", folder.string());
  return false;
}

void sweep_leftovers(const InstallPlace& place, bool include_previous, const fsys::path& keep) {
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(place.parent(), ec)) {
    const std::string name = e.path().filename().string();
    if (!keep.empty() && e.path().filename() == keep.filename() && e.path().parent_path() == keep.parent_path()) continue;
    if (claimed_marker(name, place)) {
      fsys::remove(e.path(), ec);
      continue;
    }
    if (!starts_with_any(name, place)) continue;
    if (name.starts_with(place.download_prefix())) {
      if (fsys::is_regular_file(e.symlink_status(ec))) fsys::remove(e.path(), ec);
      continue;
    }
    remove_installation(e.path(), true);
  }
  if (include_previous) {
    remove_installation(place.previous());
    fsys::remove(place.trial_marker(), ec);
  }
}

std::expected<void, std::string> install_package(const InstallPlace& place, const InstallRequest& request,
                                                 const FolderExchange& exchange, const StepHook& after_step) {
  auto step = [&](std::string_view name) {
    if (after_step) after_step(name);
  };
  if (!exchange) return std::unexpected(std::string("this installation cannot be replaced"));
  // The running program is the one in the folder: the installation before it is no
  // longer needed to go back to.
  sweep_leftovers(place, true, request.package);
  step("swept");
  if (auto checked = check_install_folder(place, {}); !checked) return std::unexpected(checked.error());

  std::random_device rd;
  const auto fresh = place.parent() / fmt::format("{}{:08x}", place.staging_prefix(), rd());
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    remove_installation(fresh, true);
    return std::unexpected(std::move(text));
  };
  auto unpacked = unpack_package_file(request.package, fresh, request.limits, kManifestName);
  step("unpacked");
  if (!unpacked) return fail(unpacked.error());
  struct stat st {};
  const auto exe = fresh / place.executable_name;
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail(fmt::format("the package holds no program \"{}\"", place.executable_name));

  Manifest manifest{request.version, request.target, std::move(*unpacked)};
  std::sort(manifest.entries.begin(), manifest.entries.end());
  // Whole or not at all: a staging folder without a readable manifest is known never
  // to have been swapped in, and goes whole with the next sweep.
  if (auto w = fs::write_file_atomic(fresh / kManifestName, render_manifest(manifest), 0644); !w)
    return fail(w.error());
  step("manifest");

  // The files are synced as they are written; their folders and the parent now, so
  // that after a power cut the exchange never shows a folder of empty files.
  for (const auto& e : manifest.entries)
    if (e.ends_with('/')) (void)sync_path(fresh / e, true);
  if (sync_path(fresh, true) != 0 || sync_path(place.parent(), true) != 0)
    return fail(fmt::format("sync {}: {}", fresh.string(), std::strerror(errno)));
  step("synced");

  // One exchange: at every moment one complete installation sits in the folder.
  if (auto swapped = exchange(fresh, place.dir); !swapped)
    return fail(fmt::format("swap in {}: {}", place.dir.string(), swapped.error()));
  step("exchanged");
  // From here on the new installation is in place; what follows only keeps the old
  // one to go back to, and an interruption leaves it for the next sweep.
  if (auto marked = write_synced(place.trial_marker(), request.version, 0644); !marked) {
    remove_installation(fresh);
    return {};
  }
  step("marked");
  std::error_code ec;
  fsys::rename(fresh, place.previous(), ec);
  if (ec) {
    remove_installation(fresh);
    fsys::remove(place.trial_marker(), ec);
  }
  (void)sync_path(place.parent(), true);
  step("kept");
  return {};
}

void confirm_started_installation(const InstallPlace& place, std::string_view running_version) {
  std::error_code ec;
  if (!fsys::exists(fsys::symlink_status(place.trial_marker(), ec))) return;
  auto version = installed_version(place);
  if (!version || *version != running_version) return;
  // Claimed by renaming, so that a watcher going back cannot take it at the same time.
  const auto claimed = place.parent() / ("." + place.name() + ".download-confirmed");
  fsys::rename(place.trial_marker(), claimed, ec);
  if (ec) return;
  fsys::remove(claimed, ec);
  remove_installation(place.previous());
  (void)sync_path(place.parent(), true);
}

std::optional<std::string> installed_version(const InstallPlace& place) {
  auto manifest = manifest_of(place.dir);
  if (!manifest) return std::nullopt;
  return manifest->version;
}

}  // namespace voxkite::updater
