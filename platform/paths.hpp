// The user's folders and the running program's own file, as the operating system
// names them. The core never reads the environment, the user database or /proc
// for these: it is handed a `Paths`.
//
// Thread rules: every member may be called from any thread; nothing is cached, so a
// changed environment is seen on the next call.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::platform {

class Paths {
 public:
  virtual ~Paths() = default;
  // The user's home folder: $HOME when set, else the user database's entry.
  virtual std::optional<std::filesystem::path> home() const = 0;
  // Per-user data: $XDG_DATA_HOME when it is an absolute path, else
  // <home>/.local/share; "the user's home folder is unknown" without a home.
  virtual std::expected<std::filesystem::path, std::string> data_home() const = 0;
  // Per-user cache: $XDG_CACHE_HOME when set, else <home>/.cache; none without a home.
  virtual std::optional<std::filesystem::path> cache_home() const = 0;
  // The running program's file; none when the system does not say.
  virtual std::optional<std::filesystem::path> executable() const = 0;
  // The process's working folder; none when it cannot be read.
  virtual std::optional<std::filesystem::path> working_dir() const = 0;
};

// The running system's folders (platform/system/paths_xdg.cpp).
std::shared_ptr<const Paths> system_paths();

// The platform's per-application data folder, <data home>/<identifier>. This is the
// one place the program works it out.
std::expected<std::filesystem::path, std::string> app_data_folder(const Paths& paths, std::string_view identifier);

}  // namespace voxkite::platform
