// Fuzz target: an old installation's manifest, as the updater reads it and removes
// what it lists. Whatever the manifest says, nothing outside the installation's
// folder goes: not through a listed folder that has become a link to the user's
// files, not through ".." or a name the system would read shorter (an embedded NUL),
// not the folders beside it. A manifest that reads lists only plain names below the
// folder.
#include "src/updater/install_folder.hpp"
#include "tests/fuzz/quiet_log.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fsys = std::filesystem;
using namespace voxkite;

void write(const fsys::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A scratch root for the process: the user's files beside the installations.
const fsys::path& root() {
  static const fsys::path made = [] {
    std::string pattern = (fsys::temp_directory_path() / "voxkite-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const fsys::path r = pattern;
    fsys::create_directories(r / "outside" / "sub");
    write(r / "outside" / "keep", "the user's");
    std::atexit([] { fsys::remove_all(root()); });
    return r;
  }();
  return made;
}

bool outside_intact() {
  std::error_code ec;
  return fsys::is_regular_file(root() / "outside" / "keep", ec) && fsys::is_directory(root() / "outside" / "sub", ec) &&
         fsys::is_regular_file(root() / "case" / "beside", ec) && fsys::is_directory(root() / "case" / "VoxKite-app", ec);
}

// An old installation holding the manifest: a program, a folder, and a listed folder
// that is now a link to the user's files.
void make_old(const fsys::path& dir, std::string_view manifest) {
  fsys::create_directories(dir / "share");
  write(dir / "VoxKite", "old");
  write(dir / "share" / "a.txt", "a");
  fsys::create_directory_symlink(root() / "outside", dir / "data");
  write(dir / updater::kManifestName, manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = updater::read_manifest(text)) {
    for (const auto& e : manifest->entries) {
      if (e.empty() || e.front() == '/') std::abort();
      for (unsigned char c : e)
        if (c < 0x20 || c == 0x7f) std::abort();
      if (("/" + e + "/").find("/../") != std::string::npos) std::abort();
    }
  }
  const fsys::path place_dir = root() / "case" / "VoxKite-app";
  const updater::InstallPlace place{.dir = place_dir};
  fsys::create_directories(place_dir);
  write(root() / "case" / "beside", "beside");
  make_old(place.previous(), text);
  make_old(root() / "case" / ".VoxKite-app.update-0000abcd", text);
  updater::sweep_leftovers(place, true);
  if (!outside_intact()) std::abort();
  fsys::remove_all(root() / "case");
  return 0;
}
