// The XDG base-directory rules over the process environment.
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace voxkite::platform {
namespace stdfs = std::filesystem;

namespace {

class XdgPaths final : public Paths {
 public:
  // HOME wins when set and not empty; otherwise the user database is asked for the real user id,
  // and nullopt means neither gave a folder.
  std::optional<stdfs::path> home() const override {
    if (const char* home = std::getenv("HOME"); home && *home) return stdfs::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no size, hence the fallback of 16384 bytes. The strings of pw
    // lie in buf, so the path is built while buf lives.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when there is no entry, so found is tested as well.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
      return stdfs::path(found->pw_dir);
    return std::nullopt;
  }

  std::expected<stdfs::path, std::string> data_home() const override {
    // A relative XDG_DATA_HOME is ignored, as the base-directory rules say.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && stdfs::path(xdg).is_absolute())
      return stdfs::path(xdg);
    if (auto h = home()) return *h / ".local" / "share";
    return std::unexpected(std::string("the user's home folder is unknown"));
  }

  std::optional<stdfs::path> cache_home() const override {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return stdfs::path(xdg);
    if (auto h = home()) return *h / ".cache";
    return std::nullopt;
  }

  // The kernel's link names the running binary whatever argv[0] says.
  std::optional<stdfs::path> executable() const override {
    std::error_code ec;
    auto p = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
  }

  std::optional<stdfs::path> working_dir() const override {
    std::error_code ec;
    auto p = stdfs::current_path(ec);
    if (ec) return std::nullopt;
    return p;
  }
};

}  // namespace

std::shared_ptr<const Paths> system_paths() { return std::make_shared<XdgPaths>(); }

// Only builds the path and creates nothing: /home/u/.local/share with "app" gives
// /home/u/.local/share/app. The identifier must be relative, as an absolute one would replace the
// data folder.
std::expected<stdfs::path, std::string> app_data_folder(const Paths& paths, std::string_view identifier) {
  auto home = paths.data_home();
  if (!home) return std::unexpected(home.error());
  return *home / identifier;
}

}  // namespace voxkite::platform
