/*
 * Ties a folder on disk to an object's lifetime.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace voxkite::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "voxkite-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so `tmpl` names the folder only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removal errors go to `ec`: one thrown from a destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace voxkite::test
