// scripts/package as a release engineer meets it, on a program built with the
// loopback updater key: a package is signed only by the key built into the program,
// a failed or unsigned run leaves no signature or description of an earlier run
// beside its archive, a key file that cannot be read stops the run before anything
// is written, and the same program gives the same bytes.
#include "base/fs.hpp"
#include "build_config.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_package_maker.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace voxkite;

namespace {

const std::filesystem::path kSource = test::source_dir();
const std::filesystem::path kProgram = [] {
  const char* build = std::getenv("VOXKITE_BUILD_DIR");
  return build ? std::filesystem::path(build) / "release-road" / "1.0.0" / "VoxKite-main" : std::filesystem::path();
}();
constexpr const char* kName = "VoxKite-1.0.0-linux-x86_64";

using Outcome = test::CommandOutcome;

struct PackageScript : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path out = dir / "dist";
  std::filesystem::path loopback_key = dir / "loopback.key";
  std::filesystem::path other_key = dir / "other.key";

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram;
    ASSERT_TRUE(fs::write_file_atomic(loopback_key, test::minisign_secret_key_file(test::loopback_signing_key()), 0600));
    ASSERT_TRUE(fs::write_file_atomic(other_key, test::minisign_secret_key_file(test::make_signing_key()), 0600));
  }

  // scripts/package --program on the loopback program, with `env` before it.
  Outcome package(const std::string& env) {
    const std::string command = "env -u VOXKITE_SIGNING_KEY -u VOXKITE_SIGNING_KEY_FILE VOXKITE_PACKAGE_OUT='" +
                                out.string() + "' " + env + " '" + (kSource / "scripts" / "package").string() +
                                "' --program '" + kProgram.string() + "' 1.0.0 2>&1";
    return test::run_command(command);
  }
  std::filesystem::path file(const std::string& suffix) const { return out / (std::string(kName) + suffix); }
  std::string bytes(const std::string& suffix) const { return fs::read_file(file(suffix)).value_or(""); }
  bool exists(const std::string& suffix) const { return std::filesystem::exists(file(suffix)); }
  // The signature checked with minisign itself against the key built into the program.
  bool verifies() const {
    const std::string command = "minisign -V -q -P '" + test::loopback_signing_key().public_key_base64 + "' -m '" +
                                file(".tar.gz").string() + "' -x '" + file(".tar.gz.minisig").string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
};

TEST_F(PackageScript, AKeyOtherThanTheBuiltInOneLeavesNothingSigned) {
  // What an earlier, signed run left.
  const Outcome first = package("VOXKITE_SIGNING_KEY_FILE='" + loopback_key.string() + "'");
  ASSERT_EQ(first.code, 0) << first.out;
  ASSERT_TRUE(exists(".tar.gz.minisig") && exists(".json")) << first.out;

  const Outcome wrong = package("VOXKITE_SIGNING_KEY_FILE='" + other_key.string() + "'");
  EXPECT_NE(wrong.code, 0) << wrong.out;
  EXPECT_NE(wrong.out.find("the signing key is not the one built into"), std::string::npos) << wrong.out;
  EXPECT_EQ(wrong.out.find("package: signed"), std::string::npos) << wrong.out;
  for (const char* suffix : {".tar.gz", ".tar.gz.minisig", ".json"}) EXPECT_FALSE(exists(suffix)) << suffix;

  // The key given as text in the environment is checked the same way.
  const std::string other_text = fs::read_file(other_key).value_or("");
  const Outcome wrong_text = package("VOXKITE_SIGNING_KEY='" + other_text + "'");
  EXPECT_NE(wrong_text.code, 0) << wrong_text.out;
  EXPECT_FALSE(exists(".tar.gz.minisig"));
}

TEST_F(PackageScript, ALaterRunLeavesNoSignatureThatDoesNotMatchAndTheBytesRepeat) {
  const Outcome signed_run = package("VOXKITE_SIGNING_KEY_FILE='" + loopback_key.string() + "'");
  ASSERT_EQ(signed_run.code, 0) << signed_run.out;
  EXPECT_NE(signed_run.out.find("package: signed"), std::string::npos) << signed_run.out;
  EXPECT_TRUE(verifies());
  const auto release = nlohmann::json::parse(bytes(".json"), nullptr, false);
  EXPECT_EQ(release.value("version", ""), "1.0.0");
  const std::string signed_archive = bytes(".tar.gz");
  ASSERT_FALSE(signed_archive.empty());

  // Without a key: the archive alone, the earlier signature and description gone.
  const Outcome unsigned_run = package("");
  ASSERT_EQ(unsigned_run.code, 0) << unsigned_run.out;
  EXPECT_TRUE(exists(".tar.gz"));
  EXPECT_FALSE(exists(".tar.gz.minisig"));
  EXPECT_FALSE(exists(".json"));
  // The same program, minutes apart, signed or not: the same bytes; the gzip header
  // holds the fixed time stamp and no file name.
  const std::string archive = bytes(".tar.gz");
  EXPECT_EQ(archive, signed_archive);
  ASSERT_GE(archive.size(), 10u);
  EXPECT_EQ(archive.substr(4, 4), std::string("\x00\xf1\x53\x65", 4)) << "mtime 1700000000";
  EXPECT_EQ(archive[3] & 0x08, 0) << "no file name";

  // A key file that cannot be read: exit 2, and no archive either.
  const Outcome missing_key = package("VOXKITE_SIGNING_KEY_FILE='" + (dir / "nowhere.key").string() + "'");
  EXPECT_EQ(missing_key.code, 2) << missing_key.out;
  EXPECT_NE(missing_key.out.find("cannot be read"), std::string::npos) << missing_key.out;
  for (const char* suffix : {".tar.gz", ".tar.gz.minisig", ".json"}) EXPECT_FALSE(exists(suffix)) << suffix;
}

// A program built with the default values (this build's own VoxKite-main) makes a
// package whose installations can neither sign in nor update: the script says both.
TEST_F(PackageScript, AProgramWithPlaceholderValuesIsPackagedWithBothWarnings) {
  const char* build = std::getenv("VOXKITE_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string version(voxkite::build::kVersion);
  const std::string command = "VOXKITE_PACKAGE_OUT='" + out.string() + "' '" + (kSource / "scripts" / "package").string() +
                              "' --program '" + (std::filesystem::path(build) / "VoxKite-main").string() + "' " +
                              version + " 2>&1";
  const auto [code, log] = test::run_command(command);
  EXPECT_EQ(code, 0) << log;
  EXPECT_NE(log.find("warning: this program has no VOXKITE_UPDATER_PUBKEY"), std::string::npos) << log;
  EXPECT_NE(log.find("warning: this program has the placeholder auth service origin (VOXKITE_SUPABASE_URL), so its "
                     "installations cannot sign in"),
            std::string::npos)
      << log;
  // The loopback program has real values of both: no warning.
  const Outcome loopback = package("");
  EXPECT_EQ(loopback.out.find("warning"), std::string::npos) << loopback.out;
}

}  // namespace
