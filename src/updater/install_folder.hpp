// The installation folder and how a verified package replaces it.
//
// Only a folder that an earlier package made may be replaced: such a folder holds
// the manifest kManifestName, listing the version, the target and every file and
// folder the package put there. A folder without one, or holding anything the
// manifest does not list (the user's own files, another program), is never touched;
// the user is told in a plain sentence why this copy cannot update itself, before
// anything is downloaded.
//
// Beside an installation `<parent>/<name>` the updater keeps only names of its own,
// all starting with ".<name>.":
//   .<name>.update-XXXXXXXX    a package being unpacked (or, after a crash, an old
//                              installation exchanged out)
//   .<name>.download-XXXXXX    a package being downloaded
//   .<name>.previous           the installation before the last update, kept until
//                              the new program has started once
//   .<name>.trial              present while the new program has not started yet
// Each installation first sweeps what an interrupted one left. A leftover folder is
// emptied of exactly what its manifest lists; anything else stays. A staging folder
// without a readable manifest was never an installation (the manifest is written
// whole before the exchange, and only a folder with a readable one is exchanged
// out): it holds only what an unpacking wrote and goes whole. Removal walks from
// folder descriptors and never follows a link inside the folder.
//
// The steps of an installation, in order, each safe to be interrupted after: sweep,
// unpack into a new folder (every file synced), write its manifest, sync the folders,
// exchange it with the installation in one step, mark the trial, keep the old
// installation as the previous one.
#pragma once

#include "src/updater/update_package.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::updater {

inline constexpr std::string_view kManifestName = ".voxkite-install.json";

// What the user reads when this copy cannot replace itself (each short enough to be
// shown whole).
inline constexpr std::string_view kNotFromPackageSentence =
    "This copy of VoxKite wasn't installed from a VoxKite package, so it can't update itself. "
    "Please download the new version instead.";
inline constexpr std::string_view kForeignFilesSentence =
    "This copy of VoxKite can't update itself: its folder also holds files that aren't part of VoxKite.";
inline constexpr std::string_view kNotWritableSentence =
    "VoxKite can't update itself because you aren't allowed to change the folder it is installed in.";
inline constexpr std::string_view kMountPointSentence =
    "VoxKite can't update itself because its folder is a separate drive or mount point.";
inline constexpr std::string_view kNoExchangeSentence =
    "VoxKite can't update itself here because this drive can't swap folders safely.";

struct Manifest {
  std::string version;
  std::string target;
  std::vector<std::string> entries;  // relative paths; folders end in "/"
};

std::string render_manifest(const Manifest& manifest);
std::expected<Manifest, std::string> read_manifest(std::string_view text);

// Exchanges two folders in one step (platform/folder_swap.hpp in the program).
using FolderExchange =
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&)>;

struct InstallPlace {
  std::filesystem::path dir;  // the installation folder
  std::string executable_name = "VoxKite";

  std::filesystem::path parent() const { return dir.parent_path(); }
  std::string name() const { return dir.filename().string(); }
  std::filesystem::path previous() const { return parent() / ("." + name() + ".previous"); }
  std::filesystem::path trial_marker() const { return parent() / ("." + name() + ".trial"); }
  std::string staging_prefix() const { return "." + name() + ".update-"; }
  std::string download_prefix() const { return "." + name() + ".download-"; }
};

// The manifest of an installation that may be replaced, or the sentence saying why
// not. Also checks that the folder can take an exchange: writable, on the same file
// system as its parent and not a mount point, and (with `exchange`) that the file
// system can exchange two folders.
std::expected<Manifest, std::string> check_install_folder(const InstallPlace& place, const FolderExchange& exchange);

// Removes what interrupted installations left beside the installation (never the
// previous installation while its trial runs, unless `include_previous`; never
// `keep`, the package being installed).
void sweep_leftovers(const InstallPlace& place, bool include_previous, const std::filesystem::path& keep = {});

// Deletes of `folder` exactly the entries its own manifest lists (and the manifest),
// then the folder when nothing else is left in it. A folder without a manifest is
// removed whole, and so is a `staging` folder whose manifest cannot be read; any
// other folder with an unreadable manifest is kept. True when the folder is gone.
bool remove_installation(const std::filesystem::path& folder, bool staging = false);

struct InstallRequest {
  std::filesystem::path package;  // a verified package file
  std::string version;            // as signed with the package
  std::string target;
  UnpackLimits limits;
};

// Called after each step with its name; tests stop an installation there.
using StepHook = std::function<void(std::string_view step)>;

std::expected<void, std::string> install_package(const InstallPlace& place, const InstallRequest& request,
                                                 const FolderExchange& exchange, const StepHook& after_step = {});

// At a start of the program: when the installation of `running_version` waits for
// its first start, that start has now happened: the trial ends and the previous
// installation goes. Does nothing otherwise.
void confirm_started_installation(const InstallPlace& place, std::string_view running_version);

// The version of the installation at `place`, from its manifest.
std::optional<std::string> installed_version(const InstallPlace& place);

}  // namespace voxkite::updater
