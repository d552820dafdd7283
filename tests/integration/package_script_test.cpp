// scripts/package as a release engineer meets it, on the loopback program built with
// the updater key in each form the build setting takes (the configuration's own, the
// Base64 of minisign's two-line public key file, and the bare key line): a package is
// signed only by the key built into the program, a program with a key is never said
// to have none, a failed or unsigned run leaves no signature or description of an
// earlier run beside its archive, a key file that cannot be read stops the run before
// anything is written, and the same program gives the same bytes. The README's recipe
// for the key makes the configuration's form out of what minisign -G writes.
#include "base/fs.hpp"
#include "build_config.hpp"
#include "src/updater/update_package.hpp"
#include "tests/support/command_output.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_package_maker.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

using namespace voxkite;

namespace {

const std::filesystem::path kSource = test::source_dir();
const std::filesystem::path kBuild = test::build_dir();
constexpr const char* kName = "VoxKite-1.0.0-linux-x86_64";

// The loopback program as version 1.0.0, with the updater key as the build took it.
struct Program {
  const char* form;
  std::filesystem::path file;
  std::size_t key_size;  // the build setting's length
};
const Program kConfigurationForm{"the Base64 of the .pub file", kBuild / "release-road" / "1.0.0" / "VoxKite-main", 152};
const Program kKeyLine{"the bare key line", kBuild / "release-road" / "key-line" / "VoxKite-main", 56};

using Outcome = test::CommandOutcome;

constexpr const char* kNoKeyWarning = "warning: this program has no VOXKITE_UPDATER_PUBKEY";

struct PackageScript : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path out = dir / "dist";
  std::filesystem::path loopback_key = dir / "loopback.key";
  std::filesystem::path other_key = dir / "other.key";

  void SetUp() override {
    ASSERT_TRUE(fs::write_file_atomic(loopback_key, test::minisign_secret_key_file(test::loopback_signing_key()), 0600));
    ASSERT_TRUE(fs::write_file_atomic(other_key, test::minisign_secret_key_file(test::make_signing_key()), 0600));
  }

  // scripts/package --program on `program`, with `env` before it.
  Outcome package(const Program& program, const std::string& env) {
    const std::string command = "env -u VOXKITE_SIGNING_KEY -u VOXKITE_SIGNING_KEY_FILE VOXKITE_PACKAGE_OUT='" +
                                out.string() + "' " + env + " '" + (kSource / "scripts" / "package").string() +
                                "' --program '" + program.file.string() + "' 1.0.0 2>&1";
    return test::run_command(command);
  }
  // The environment that names `key`, as its file or as its text.
  std::string signing_key(const std::filesystem::path& key, bool as_text) const {
    return as_text ? "VOXKITE_SIGNING_KEY='" + fs::read_file(key).value_or("") + "'"
                   : "VOXKITE_SIGNING_KEY_FILE='" + key.string() + "'";
  }
  std::filesystem::path file(const std::string& suffix) const { return out / (std::string(kName) + suffix); }
  std::string bytes(const std::string& suffix) const { return fs::read_file(file(suffix)).value_or(""); }
  bool exists(const std::string& suffix) const { return std::filesystem::exists(file(suffix)); }
  // The signature checked with minisign itself against the loopback key.
  bool verifies() const {
    const std::string command = "minisign -V -q -P '" + test::loopback_signing_key().public_key_base64 + "' -m '" +
                                file(".tar.gz").string() + "' -x '" + file(".tar.gz.minisig").string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  // What the build wrote into `program` as its updater key: the fixtures are built
  // with the forms their names say.
  std::string built_in_key(const Program& program) const {
    const auto section = dir / "updater-key";
    const Outcome copied = test::run_command("objcopy -O binary --only-section=.voxkite.updater_key '" +
                                             program.file.string() + "' '" + section.string() + "' 2>&1");
    std::string key = fs::read_file(section).value_or("");
    if (!key.empty() && key.back() == '\0') key.pop_back();
    return copied.code == 0 ? key : copied.out;
  }
};

TEST_F(PackageScript, AKeyOtherThanTheBuiltInOneLeavesNothingSignedInEitherForm) {
  struct Case {
    const Program& program;
    bool key_as_text;
  };
  for (const Case& c : {Case{kConfigurationForm, false}, Case{kConfigurationForm, true}, Case{kKeyLine, false},
                        Case{kKeyLine, true}}) {
    SCOPED_TRACE(std::string(c.program.form) + (c.key_as_text ? ", the wrong key as text" : ", the wrong key's file"));
    ASSERT_TRUE(std::filesystem::exists(c.program.file)) << c.program.file;
    const std::string key = built_in_key(c.program);
    ASSERT_EQ(key.size(), c.program.key_size) << key;
    // What an earlier, signed run left.
    const Outcome first = package(c.program, signing_key(loopback_key, false));
    ASSERT_EQ(first.code, 0) << first.out;
    ASSERT_TRUE(exists(".tar.gz.minisig") && exists(".json")) << first.out;

    const Outcome wrong = package(c.program, signing_key(other_key, c.key_as_text));
    EXPECT_NE(wrong.code, 0) << wrong.out;
    EXPECT_NE(wrong.out.find("package: the signing key is not the one built into " + c.program.file.string() +
                             " as VOXKITE_UPDATER_PUBKEY (" + test::loopback_signing_key().public_key_base64 + ")"),
              std::string::npos)
        << wrong.out;
    EXPECT_EQ(wrong.out.find("package: signed"), std::string::npos) << wrong.out;
    EXPECT_EQ(wrong.out.find(kNoKeyWarning), std::string::npos) << wrong.out;
    for (const char* suffix : {".tar.gz", ".tar.gz.minisig", ".json"}) EXPECT_FALSE(exists(suffix)) << suffix;
  }
}

TEST_F(PackageScript, TheBuiltInKeySignsInEitherFormWithoutAWarning) {
  for (const Program* program : {&kConfigurationForm, &kKeyLine}) {
    SCOPED_TRACE(program->form);
    for (bool as_text : {false, true}) {
      const Outcome run = package(*program, signing_key(loopback_key, as_text));
      ASSERT_EQ(run.code, 0) << run.out;
      EXPECT_NE(run.out.find("package: signed; release description " + file(".json").string()), std::string::npos)
          << run.out;
      EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
      EXPECT_TRUE(verifies());
      const auto release = nlohmann::json::parse(bytes(".json"), nullptr, false);
      EXPECT_EQ(release.value("version", ""), "1.0.0");
      const auto signature = release.value(nlohmann::json::json_pointer("/platforms/linux-x86_64/signature"), "");
      EXPECT_EQ(test::run_command("base64 -w0 '" + file(".tar.gz.minisig").string() + "'").out, signature);
    }
  }
}

TEST_F(PackageScript, ALaterRunLeavesNoSignatureThatDoesNotMatchAndTheBytesRepeat) {
  const Outcome signed_run = package(kConfigurationForm, signing_key(loopback_key, false));
  ASSERT_EQ(signed_run.code, 0) << signed_run.out;
  EXPECT_NE(signed_run.out.find("package: signed"), std::string::npos) << signed_run.out;
  EXPECT_TRUE(verifies());
  const std::string signed_archive = bytes(".tar.gz");
  ASSERT_FALSE(signed_archive.empty());

  // Without a key: the archive alone, the earlier signature and description gone.
  const Outcome unsigned_run = package(kConfigurationForm, "");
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
  const Outcome missing_key = package(kConfigurationForm, "VOXKITE_SIGNING_KEY_FILE='" + (dir / "nowhere.key").string() + "'");
  EXPECT_EQ(missing_key.code, 2) << missing_key.out;
  EXPECT_NE(missing_key.out.find("cannot be read"), std::string::npos) << missing_key.out;
  for (const char* suffix : {".tar.gz", ".tar.gz.minisig", ".json"}) EXPECT_FALSE(exists(suffix)) << suffix;
}

// A program built with the default values (this build's own VoxKite-main) makes a
// package whose installations can neither sign in nor update: the script says both.
TEST_F(PackageScript, AProgramWithPlaceholderValuesIsPackagedWithBothWarnings) {
  const std::string version(voxkite::build::kVersion);
  const std::string command = "VOXKITE_PACKAGE_OUT='" + out.string() + "' '" + (kSource / "scripts" / "package").string() +
                              "' --program '" + (kBuild / "VoxKite-main").string() + "' " + version + " 2>&1";
  const auto [code, log] = test::run_command(command);
  EXPECT_EQ(code, 0) << log;
  EXPECT_NE(log.find(kNoKeyWarning), std::string::npos) << log;
  EXPECT_NE(log.find("warning: this program has the placeholder auth service origin (VOXKITE_SUPABASE_URL), so its "
                     "installations cannot sign in"),
            std::string::npos)
      << log;
  // The loopback programs have real values of both, the key in either form: no warning.
  for (const Program* program : {&kConfigurationForm, &kKeyLine}) {
    const Outcome loopback = package(*program, "");
    EXPECT_EQ(loopback.code, 0) << loopback.out;
    EXPECT_EQ(loopback.out.find("warning"), std::string::npos) << program->form << "\n" << loopback.out;
  }
}

// The README's release command takes the key as the command it shows makes it from
// the public key file minisign -G writes: 152 characters, the configuration's form,
// which the program's updater reads as that key.
TEST_F(PackageScript, TheReadmesReleaseCommandMakesTheConfigurationsFormOfTheKey) {
  const std::string readme = fs::read_file(kSource / "README.md").value_or("");
  const auto section = readme.find("To make a release");
  ASSERT_NE(section, std::string::npos);
  std::smatch recipe;
  const std::string release = readme.substr(section);
  ASSERT_TRUE(std::regex_search(release, recipe, std::regex(R"re(-DVOXKITE_UPDATER_PUBKEY="\$\(([^)]*)\)")re")))
      << release.substr(0, 600);

  const auto keys = dir / "keys";
  std::filesystem::create_directories(keys);
  const Outcome made =
      test::run_command("cd '" + keys.string() + "' && minisign -G -W -p release.pub -s release.key >/dev/null 2>&1 && " +
                        recipe[1].str());
  ASSERT_EQ(made.code, 0) << recipe[1].str();
  EXPECT_EQ(made.out.size(), 152u) << made.out;
  EXPECT_FALSE(made.out.starts_with("RW")) << made.out;
  const std::string pub = fs::read_file(keys / "release.pub").value_or("");
  const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
  const auto from_recipe = updater::read_public_key(made.out);
  const auto from_line = updater::read_public_key(key_line);
  ASSERT_TRUE(from_recipe.has_value()) << from_recipe.error();
  ASSERT_TRUE(from_line.has_value()) << from_line.error();
  EXPECT_EQ(from_recipe->key, from_line->key);
  EXPECT_EQ(from_recipe->key_id, from_line->key_id);
}

}  // namespace
