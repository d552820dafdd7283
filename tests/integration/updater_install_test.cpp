// link: voxkite_shell
// The real self-update service against a loopback update server: a release found at
// either endpoint, downloaded with progress and installed by a folder exchange; a
// package that is tampered, signed by another key, truncated or escaping its folder
// installs nothing and the old program still runs.
#include "src/updater/self_update.hpp"
#include "src/updater/updater.hpp"

#include "base/fs.hpp"
#include "platform/folder_swap.hpp"
#include "tests/fakes/update_server.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_package_maker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

using namespace voxkite;
using namespace voxkite::updater;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

std::string run_program(const std::filesystem::path& exe) {
  std::string out;
  if (std::FILE* p = ::popen(exe.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

std::string release_json(const std::string& version, const std::string& url, const std::string& signature) {
  json::ordered_json j;
  j["version"] = version;
  j["notes"] = "## What's new\n- Faster <b>starts</b>";
  j["pub_date"] = "2026-12-01T00:00:00Z";
  j["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", signature}};
  return j.dump();
}

struct Install : ::testing::Test {
  test::TempDir root;
  std::filesystem::path app_dir = root / "VoxKite-app";
  test::SigningKey key = test::make_signing_key();
  test::UpdateServer server;
  test::LogCapture logs;

  Install() {
    std::filesystem::create_directories(app_dir);
    (void)fs::write_file_atomic(app_dir / "VoxKite", "#!/bin/sh\necho old\n", 0755);
  }

  std::unique_ptr<UpdateChecker> checker() {
    auto made = make_update_checker({.endpoints = server.endpoints(),
                                     .public_key = key.public_key_base64,
                                     .install_dir = app_dir,
                                     .exchange = platform::exchange_folders});
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return std::move(*made);
  }
  // Serves `package` with `signature` as release 0.2.0.
  void offer(std::string package, const std::string& signature, bool announce_length = true) {
    server.set_package("VoxKite-0.2.0.tar.gz", std::move(package), announce_length);
    server.set_target_release(release_json("0.2.0", server.package_url("VoxKite-0.2.0.tar.gz"), signature));
  }
};

}  // namespace

TEST_F(Install, FindsDownloadsVerifiesAndSwapsInTheRelease) {
  const std::string package = test::make_program_package("new 0.2.0");
  offer(package, test::sign_package(key, package));
  auto c = checker();
  auto found = c->check("0.1.23");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");

  std::uint64_t got = 0;
  std::optional<std::uint64_t> total;
  bool finished = false;
  auto bytes = c->download(**found, [&](std::size_t n, std::optional<std::uint64_t> t) { got += n, total = t; },
                           [&] { finished = true; });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, package);
  EXPECT_EQ(got, package.size());
  EXPECT_EQ(total, package.size());
  EXPECT_TRUE(finished);

  auto installed = c->install(**found, *bytes);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(run_program(app_dir / "VoxKite"), "new 0.2.0\n");
  EXPECT_EQ(*fs::read_file(app_dir / "resources" / "notes.txt"), "release notes");
  // Nothing of the old installation or the unpacking is left beside it.
  std::vector<std::string> beside;
  for (auto& e : std::filesystem::directory_iterator(root.path())) beside.push_back(e.path().filename().string());
  EXPECT_THAT(beside, ElementsAre("VoxKite-app"));

  // The same version is no longer newer.
  EXPECT_FALSE(*c->check("0.2.0"));
}

TEST_F(Install, TheGenericEndpointServesWhenTheTargetOneDoesNot) {
  const std::string package = test::make_program_package("new");
  server.set_package("p.tar.gz", package);
  server.set_target_release(std::nullopt);
  server.set_generic_release(
      R"({"version":"0.3.0","url":")" + server.package_url("p.tar.gz") + R"(","signature":")" +
      test::sign_package(key, package) + R"("})");
  auto found = checker()->check("0.1.23");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.3.0");
  EXPECT_THAT(server.requested_paths(), ElementsAre("/v1/desktop/linux-x86_64/latest.json", "/v1/desktop/latest.json"));

  server.set_generic_release(std::nullopt);
  auto none = checker()->check("0.1.23");
  ASSERT_FALSE(none);
  EXPECT_EQ(friendly_update_error(none.error()), kServiceSentence);
}

TEST_F(Install, RefusedPackagesInstallNothing) {
  const auto other = test::make_signing_key();
  const std::string good = test::make_program_package("new");
  std::string tampered = good;
  tampered[tampered.size() / 2] ^= 0x20;
  const std::string escaping = test::make_tar_gz({{"VoxKite", "#!/bin/sh\necho new\n", '0', 0755}, {"../evil", "x"}});
  const std::string no_program = test::make_tar_gz({{"readme", "x"}});
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    const char* says;
  };
  const Case cases[] = {
      {"tampered", tampered, test::sign_package(key, good), "signature does not match"},
      {"another key", good, test::sign_package(other, good), "signed with another key"},
      {"truncated", good.substr(0, good.size() / 2), test::sign_package(key, good), "signature does not match"},
      {"escaping its folder", escaping, test::sign_package(key, escaping), "unsafe path"},
      {"without the program", no_program, test::sign_package(key, no_program), "holds no program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.served, c.signature);
    auto ch = checker();
    auto found = ch->check("0.1.23");
    ASSERT_TRUE(found && *found);
    auto bytes = ch->download(**found, {}, {});
    ASSERT_TRUE(bytes) << bytes.error();
    auto installed = ch->install(**found, *bytes);
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), HasSubstr(c.says));
    EXPECT_EQ(run_program(app_dir / "VoxKite"), "old\n");
    EXPECT_FALSE(std::filesystem::exists(root / "evil"));
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(root.path())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

TEST_F(Install, TheUpdaterShowsEachPhaseOfARealInstallation) {
  // Large enough to arrive in several chunks.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string package =
      test::make_tar_gz({{"VoxKite", "#!/bin/sh\necho new\n", '0', 0755}, {"payload.bin", big, '0', 0644}});
  struct Case {
    bool announce_length;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.announce_length ? "with a length" : "chunked");
    (void)fs::write_file_atomic(app_dir / "VoxKite", "#!/bin/sh\necho old\n", 0755);
    offer(package, test::sign_package(key, package), c.announce_length);
    test::FakeApp app;
    auto updater = Updater::create(
        app, {.running_version = "0.1.23",
              .make_checker = [this]() -> std::expected<std::unique_ptr<UpdateChecker>, std::string> { return checker(); },
              .app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return root / "data"; }});
    updater->check_for_updates(false);
    updater->wait_idle();
    ASSERT_EQ(updater->dialog_state()->phase, "available");
    EXPECT_EQ(updater->dialog_state()->notes, "## What's new\n- Faster <b>starts</b>");
    updater->update_install();
    updater->wait_idle();
    std::vector<int> progress;
    std::vector<std::string> phases;
    for (const auto& line : app.journal) {
      const std::string prefix = "emit_to update-dialog update-dialog:state ";
      if (!line.starts_with(prefix)) continue;
      auto j = nlohmann::json::parse(line.substr(prefix.size()));
      if (j["phase"] == "downloading") progress.push_back(j["progress"]);
      if (phases.empty() || phases.back() != j["phase"]) phases.push_back(j["phase"]);
    }
    EXPECT_THAT(phases, ElementsAre("checking", "available", "downloading", "extracting", "ready"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    if (c.announce_length) {
      EXPECT_EQ(progress.back(), 100);
      EXPECT_GT(progress.size(), 2u);
    } else {
      EXPECT_THAT(progress, ElementsAre(0));  // no length: 0 until extracting
    }
    EXPECT_EQ(run_program(app_dir / "VoxKite"), "new\n");
  }
}
