/*
 * Gives the data folder a test has set, or an error text when there is none.
 */
#include "platform/fake/fake_paths.hpp"

namespace voxkite::platform {

std::expected<std::filesystem::path, std::string> FakePaths::data_home() const {
  if (data_dir) return *data_dir;
  return std::unexpected(std::string("the user's home folder is unknown"));
}

}  // namespace voxkite::platform
