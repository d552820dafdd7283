// Folders a test names itself; every value starts empty (unknown).
#pragma once

#include "platform/paths.hpp"

namespace voxkite::platform {

class FakePaths final : public Paths {
 public:
  std::optional<std::filesystem::path> home_dir;
  std::optional<std::filesystem::path> data_dir;  // none: "the user's home folder is unknown"
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::filesystem::path> exe;
  std::optional<std::filesystem::path> cwd;

  std::optional<std::filesystem::path> home() const override { return home_dir; }
  std::expected<std::filesystem::path, std::string> data_home() const override;
  std::optional<std::filesystem::path> cache_home() const override { return cache_dir; }
  std::optional<std::filesystem::path> executable() const override { return exe; }
  std::optional<std::filesystem::path> working_dir() const override { return cwd; }
};

}  // namespace voxkite::platform
