// Helpers shared by the settings and user-data tests.
#pragma once

#include "base/fs.hpp"
#include "base/log.hpp"
#include "tests/support/log_capture.hpp"
#include "src/settings/config.hpp"
#include "src/settings/user_data.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace voxkite::test {

// A private data home: the platform folder is <tmp>/share/com.voxkite.app, so the
// application data directory is <tmp>/share/VoxKite.
struct DataHome {
  TempDir tmp;
  UserDataState state;
  UserDataContext ctx{[this]() -> std::expected<std::filesystem::path, std::string> {
                        return tmp.path() / "share" / "com.voxkite.app";
                      },
                      &state};

  std::filesystem::path roaming() const { return tmp.path() / "share"; }
  std::filesystem::path app_dir() const { return roaming() / "VoxKite"; }
  std::filesystem::path logged_out_config() const { return app_dir() / "users" / "_logged_out" / "config.json"; }
  std::filesystem::path user_config(const std::string& id) const { return app_dir() / "users" / id / "config.json"; }
};

inline std::string read_text(const std::filesystem::path& p) {
  auto r = fs::read_file(p);
  return r ? *r : std::string("<missing>");
}

inline void write_text(const std::filesystem::path& p, std::string_view s) {
  std::filesystem::create_directories(p.parent_path());
  auto r = fs::write_file_atomic(p, s);
  if (!r) std::abort();
}

inline std::filesystem::path data_file(const std::string& name) {
  const char* dir = std::getenv("VOXKITE_TEST_DATA");
  return std::filesystem::path(dir ? dir : "tests/data") / "config" / name;
}

// Sources that see no development files and no bundle unless a test gives them.
inline ConfigSources no_sources() {
  ConfigSources s;
  s.dev_candidates = false;
  s.working_dir = [] { return std::optional<std::filesystem::path>(); };
  s.executable_path = [] { return std::optional<std::filesystem::path>(); };
  return s;
}

}  // namespace voxkite::test
