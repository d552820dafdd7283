// Helpers shared by the settings and user-data tests.
#pragma once

#include "src/fs.hpp"
#include "src/log.hpp"
#include "src/user_data.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace voxkite::test {

// Captures log lines while alive.
class LogCapture : public log::Sink {
 public:
  LogCapture() : previous_(log::set_sink(this)) {}
  ~LogCapture() override { log::set_sink(previous_); }

  void write(bool to_stderr, std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(to_stderr, std::string(line));
  }
  std::vector<std::string> out() const { return pick(false); }
  std::vector<std::string> err() const { return pick(true); }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::vector<std::string> pick(bool to_stderr) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> v;
    for (const auto& [e, l] : lines_)
      if (e == to_stderr) v.push_back(l);
    return v;
  }
  log::Sink* previous_;
  mutable std::mutex mutex_;
  std::vector<std::pair<bool, std::string>> lines_;
};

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

}  // namespace voxkite::test
