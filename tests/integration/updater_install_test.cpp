// link: voxkite_shell
// The real self-update service against a loopback update server: a release found at
// either endpoint, downloaded into a file with progress (redirects followed, sizes
// capped) and installed by a folder exchange; a package that is tampered, signed by
// another key or as another version or target, truncated or escaping its folder
// installs nothing and the old program still runs; a folder that no package made is
// refused before anything is downloaded; an installation killed at any step leaves a
// program that runs and nothing that the next installation does not sweep.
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
#include <sodium.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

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

  DownloadLimits download_limits;

  Install() { test::make_program_installation(app_dir, "old", "0.1.23"); }

  std::unique_ptr<UpdateChecker> checker() {
    auto made = make_update_checker({.endpoints = server.endpoints(),
                                     .public_key = key.public_key_base64,
                                     .place = {.dir = app_dir},
                                     .exchange = platform::exchange_folders,
                                     .download_limits = download_limits});
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return std::move(*made);
  }
  // Serves `package` with `signature` as release 0.2.0.
  void offer(std::string package, const std::string& signature, bool announce_length = true) {
    server.set_package("VoxKite-0.2.0.tar.gz", std::move(package), announce_length);
    server.set_target_release(release_json("0.2.0", server.package_url("VoxKite-0.2.0.tar.gz"), signature));
  }
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(root.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool package_requested() const {
    for (auto& p : server.requested_paths())
      if (p.starts_with("/packages/")) return true;
    return false;
  }
  std::shared_ptr<Updater> updater_for(test::FakeApp& app) {
    return Updater::create(
        app, {.running_version = "0.1.23",
              .make_checker = [this]() -> std::expected<std::unique_ptr<UpdateChecker>, std::string> { return checker(); },
              .app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return root / "data"; }});
  }
};

std::string file_text(const std::filesystem::path& p) { return fs::read_file(p).value_or("<none>"); }

// Every file below `dir` with its bytes, to see that nothing changed.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    out[e.path().lexically_relative(dir).generic_string()] =
        e.is_regular_file() ? file_text(e.path()) : std::string(e.is_symlink() ? "<link>" : "<folder>");
  return out;
}

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

TEST_F(Install, FindsDownloadsVerifiesAndSwapsInTheRelease) {
  const std::string package = test::make_program_package("new 0.2.0");
  offer(package, test::sign_release(key, package, "0.2.0"));
  auto c = checker();
  auto found = c->check("0.1.23");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");

  std::uint64_t got = 0;
  std::optional<std::uint64_t> total;
  bool finished = false;
  ASSERT_TRUE(c->can_install()) << c->can_install().error();
  auto bytes = c->download(**found, [&](std::size_t n, std::optional<std::uint64_t> t) { got += n, total = t; },
                           [&] { finished = true; });
  ASSERT_TRUE(bytes) << bytes.error();
  // In a file beside the installation, removed with the package value.
  EXPECT_EQ(bytes->path().parent_path(), root.path());
  EXPECT_EQ(file_text(bytes->path()), package);
  EXPECT_EQ(got, package.size());
  EXPECT_EQ(total, package.size());
  EXPECT_TRUE(finished);

  auto installed = c->install(**found, *bytes, "0.1.23");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(run_program(app_dir / "VoxKite"), "new 0.2.0\n");
  EXPECT_EQ(*fs::read_file(app_dir / "resources" / "notes.txt"), "release notes");
  // The new installation carries its manifest; the old one is kept until the new
  // program has started once.
  EXPECT_EQ(installed_version({.dir = app_dir}), "0.2.0");
  EXPECT_EQ(run_program(root / ".VoxKite-app.previous" / "VoxKite"), "old\n");
  { const DownloadedPackage gone = std::move(*bytes); }
  EXPECT_THAT(beside(), ElementsAre(".VoxKite-app.previous", ".VoxKite-app.trial", "VoxKite-app"));

  // A start of the old release changes nothing; the first start of the new one ends
  // the trial and the old installation goes.
  confirm_started_installation({.dir = app_dir}, "0.1.23");
  EXPECT_THAT(beside(), ElementsAre(".VoxKite-app.previous", ".VoxKite-app.trial", "VoxKite-app"));
  confirm_started_installation({.dir = app_dir}, "0.2.0");
  EXPECT_THAT(beside(), ElementsAre("VoxKite-app"));

  // The same version is no longer newer.
  EXPECT_FALSE(*c->check("0.2.0"));
}

// Packages as a release is made: GNU tar for the archive, Debian's minisign for the
// signature, its trusted comment naming the version and target.
TEST_F(Install, APackageMadeWithTarAndSignedWithMinisignInstalls) {
  const auto work = root / "release";
  std::filesystem::create_directories(work / "VoxKite-0.2.0" / "resources");
  (void)fs::write_file_atomic(work / "VoxKite-0.2.0" / "VoxKite", "#!/bin/sh\necho minisigned\n", 0755);
  (void)fs::write_file_atomic(work / "VoxKite-0.2.0" / "resources" / "notes.txt", "notes", 0644);
  const std::string make = "cd '" + work.string() + "' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1 && " +
                           "tar -C VoxKite-0.2.0 -czf p.tar.gz . && " +
                           "minisign -S -s key.sec -m p.tar.gz -t 'timestamp:1700000000 file:p.tar.gz version:0.2.0 "
                           "target:linux-x86_64' </dev/null >/dev/null 2>&1 && " +
                           "minisign -S -s key.sec -m p.tar.gz -x unbound.minisig -t 'timestamp:1700000000' "
                           "</dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  auto b64 = [](const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
  };
  key.public_key_base64 = b64(file_text(work / "key.pub"));  // the whole .pub file
  const std::string package = file_text(work / "p.tar.gz");

  offer(package, b64(file_text(work / "unbound.minisig")));
  auto c = checker();
  auto found = c->check("0.1.23");
  ASSERT_TRUE(found && *found);
  auto bytes = c->download(**found, {}, {});
  ASSERT_TRUE(bytes) << bytes.error();
  auto refused = c->install(**found, *bytes, "0.1.23");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("does not name the package's version and target"));
  EXPECT_EQ(run_program(app_dir / "VoxKite"), "old\n");

  offer(package, b64(file_text(work / "p.tar.gz.minisig")));
  found = c->check("0.1.23");
  ASSERT_TRUE(found && *found);
  bytes = c->download(**found, {}, {});
  ASSERT_TRUE(bytes) << bytes.error();
  auto installed = c->install(**found, *bytes, "0.1.23");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(run_program(app_dir / "VoxKite"), "minisigned\n");
  EXPECT_EQ(file_text(app_dir / "resources" / "notes.txt"), "notes");
}

TEST_F(Install, TheGenericEndpointServesWhenTheTargetOneDoesNot) {
  const std::string package = test::make_program_package("new");
  server.set_package("p.tar.gz", package);
  server.set_target_release(std::nullopt);
  server.set_generic_release(
      R"({"version":"0.3.0","url":")" + server.package_url("p.tar.gz") + R"(","signature":")" +
      test::sign_release(key, package, "0.3.0") + R"("})");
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
      {"tampered", tampered, test::sign_release(key, good, "0.2.0"), "signature does not match"},
      {"another key", good, test::sign_release(other, good, "0.2.0"), "signed with another key"},
      {"truncated", good.substr(0, good.size() / 2), test::sign_release(key, good, "0.2.0"), "signature does not match"},
      {"escaping its folder", escaping, test::sign_release(key, escaping, "0.2.0"), "unsafe path"},
      {"without the program", no_program, test::sign_release(key, no_program, "0.2.0"), "holds no program"},
      // A genuine old package with its genuine signature, offered as a newer release.
      {"an old release offered as new", good, test::sign_release(key, good, "0.1.0"), "signed as version 0.1.0"},
      {"the running release offered as new", good, test::sign_release(key, good, "0.1.23"), "signed as version 0.1.23"},
      {"another target", good, test::sign_release(key, good, "0.2.0", "windows-x86_64"), "signed for windows-x86_64"},
      {"no version signed", good, test::sign_package(key, good), "does not name the package's version"},
  };
  const auto before = tree_of(app_dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.served, c.signature);
    auto ch = checker();
    auto found = ch->check("0.1.23");
    ASSERT_TRUE(found && *found);
    auto bytes = ch->download(**found, {}, {});
    ASSERT_TRUE(bytes) << bytes.error();
    auto installed = ch->install(**found, *bytes, "0.1.23");
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), HasSubstr(c.says));
    EXPECT_EQ(run_program(app_dir / "VoxKite"), "old\n");
    EXPECT_EQ(tree_of(app_dir), before);
    EXPECT_FALSE(std::filesystem::exists(root / "evil"));
    bytes = std::unexpected(std::string("dropped"));
    EXPECT_THAT(beside(), ElementsAre("VoxKite-app"));
  }
  // A release offered as exactly the signed version, but not newer than the
  // installed one, is refused as well.
  offer(good, test::sign_release(key, good, "0.2.0"));
  auto ch = checker();
  auto found = ch->check("0.1.23");
  ASSERT_TRUE(found && *found);
  auto bytes = ch->download(**found, {}, {});
  ASSERT_TRUE(bytes);
  auto installed = ch->install(**found, *bytes, "0.2.0");
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error(), HasSubstr("not newer than the installed 0.2.0"));
}

// Folders that no package made, or that hold more than a package put there, are
// refused with a plain sentence before the package is fetched, and stay as they were.
TEST_F(Install, AFolderNoPackageMadeIsRefusedBeforeAnyDownloadAndUntouched) {
  const std::string package = test::make_program_package("new");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view says;
  };
  const Case cases[] = {
      {"another program and the user's notes beside it",
       [&] {
         (void)fs::write_file_atomic(app_dir / "other-program", "#!/bin/sh\n", 0755);
         std::filesystem::create_directories(app_dir / "private");
         (void)fs::write_file_atomic(app_dir / "private" / "notes.txt", "mine", 0600);
       },
       kForeignFilesSentence},
      {"a link in the folder", [&] { std::filesystem::create_symlink("/etc", app_dir / "etc"); }, kForeignFilesSentence},
      {"no manifest (a copy made by hand, a build folder)",
       [&] { std::filesystem::remove(app_dir / kManifestName); }, kNotFromPackageSentence},
      {"a manifest that is not one",
       [&] { (void)fs::write_file_atomic(app_dir / kManifestName, "{]", 0644); }, kNotFromPackageSentence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(app_dir);
    test::make_program_installation(app_dir, "old", "0.1.23");
    c.arrange();
    const auto before = tree_of(app_dir);
    offer(package, test::sign_release(key, package, "0.2.0"));
    test::FakeApp app;
    auto updater = updater_for(app);
    updater->check_for_updates(false);
    updater->wait_idle();
    ASSERT_EQ(updater->dialog_state()->phase, "available");
    updater->update_install();
    updater->wait_idle();
    ASSERT_EQ(updater->dialog_state()->phase, "error");
    EXPECT_EQ(updater->dialog_state()->detail, c.says);
    EXPECT_FALSE(package_requested());
    EXPECT_EQ(tree_of(app_dir), before);
    auto names = beside();
    std::erase(names, "data");
    EXPECT_THAT(names, ElementsAre("VoxKite-app"));
  }
}

// A file system that cannot exchange two folders is found out before the download,
// with scratch folders that leave nothing behind.
TEST_F(Install, AFolderThatCannotTakeTheExchangeIsRefusedBeforeAnyDownload) {
  int probes = 0;
  const FolderExchange refusing = [&](const std::filesystem::path& a, const std::filesystem::path& b)
      -> std::expected<void, std::string> {
    ++probes;
    EXPECT_EQ(a.parent_path(), root.path());
    EXPECT_EQ(b.parent_path(), root.path());
    return std::unexpected(std::string("Invalid argument"));
  };
  const InstallPlace place{.dir = app_dir};
  auto refused = check_install_folder(place, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNoExchangeSentence);
  EXPECT_EQ(probes, 1);
  EXPECT_THAT(beside(), ElementsAre("VoxKite-app"));
  auto allowed = check_install_folder(place, platform::exchange_folders);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->version, "0.1.23");
  EXPECT_THAT(beside(), ElementsAre("VoxKite-app"));
}

TEST_F(Install, DownloadsFollowRedirectsAndStopAtTheirBounds) {
  const std::string package = test::make_program_package("new");
  server.set_package("VoxKite-0.2.0.tar.gz", package);
  Release release{"0.2.0", std::nullopt, std::nullopt, "", test::sign_release(key, package, "0.2.0")};
  auto fetch = [&](const std::string& name) {
    release.url = server.package_url(name);
    return checker()->download(release, {}, {});
  };
  // A chain of five redirects is followed; a sixth is one too many.
  for (int i = 1; i <= 6; ++i)
    server.set_redirect("hop" + std::to_string(i),
                        i == 1 ? server.package_url("VoxKite-0.2.0.tar.gz") : server.package_url("hop" + std::to_string(i - 1)),
                        i % 2 ? 302 : 301);
  auto followed = fetch("hop5");
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(file_text(followed->path()), package);
  followed = std::unexpected(std::string("dropped"));
  auto too_many = fetch("hop6");
  ASSERT_FALSE(too_many);
  EXPECT_THAT(too_many.error(), HasSubstr("more than 5 redirects"));
  // A redirect away from loopback without TLS is refused, whatever follows.
  server.set_redirect("away", "http://example.com/p.tar.gz");
  auto away = fetch("away");
  ASSERT_FALSE(away);
  EXPECT_THAT(away.error(), HasSubstr("refused plain http for example.com"));

  // Too large: announced, or sent without a length and without an end.
  download_limits.max_bytes = 64u << 20;
  struct Case {
    const char* name;
    bool announce_length;
    const char* says;
  };
  for (const Case c : {Case{"announced 3 GiB", true, "announced as more than the 67108864 bytes allowed"},
                       Case{"3 GiB without a length", false, "more than the 67108864 bytes allowed"}}) {
    SCOPED_TRACE(c.name);
    server.set_generated_package("big", std::uint64_t{3} << 30, c.announce_length);
    const std::size_t start = resident_bytes();
    std::size_t peak = start;
    std::uint64_t received = 0;
    release.url = server.package_url("big");
    auto got = checker()->download(
        release,
        [&](std::size_t n, std::optional<std::uint64_t>) {
          received += n;
          peak = std::max(peak, resident_bytes());
        },
        {});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), HasSubstr(c.says));
    EXPECT_LE(received, download_limits.max_bytes);
    EXPECT_LT(peak - start, std::size_t{64} << 20) << "the download grew the process by " << ((peak - start) >> 20) << " MiB";
    EXPECT_THAT(beside(), ElementsAre("VoxKite-app")) << "the partial download is removed";
  }

  // A server that stops sending is given up after the stall time, not after a
  // fixed time for the whole transfer.
  download_limits.stall_timeout = std::chrono::seconds(1);
  server.set_stalling_package("slow", 1000);
  auto stalled = fetch("slow");
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error(), HasSubstr("timed out"));
  EXPECT_EQ(friendly_update_error(stalled.error()), kConnectionSentence);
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
    std::filesystem::remove_all(app_dir);
    test::make_program_installation(app_dir, "old", "0.1.23");
    offer(package, test::sign_release(key, package, "0.2.0"), c.announce_length);
    test::FakeApp app;
    auto updater = updater_for(app);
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

    // What was just installed is not offered again.
    app.journal.clear();
    updater->check_for_updates(false);
    updater->wait_idle();
    EXPECT_EQ(updater->dialog_state()->phase, "up_to_date");
  }
}

// An installation killed after each of its steps (as by a power cut or a crash)
// leaves a program that runs, the old one or the new one, never half of either; the
// next installation sweeps what it left and completes.
TEST(InstallKilled, AtEveryStepLeavesARunnableProgramAndTheNextInstallationSweeps) {
  const char* steps[] = {"swept", "unpacked", "manifest", "synced", "exchanged", "marked", "kept"};
  for (const char* kill_at : steps) {
    SCOPED_TRACE(kill_at);
    test::TempDir root;
    const InstallPlace place{.dir = root / "VoxKite-app"};
    test::make_program_installation(place.dir, "old", "0.1.23");
    auto package_file = [&](const std::string& text) {
      const auto p = root / ("package-" + text + ".tar.gz");
      (void)fs::write_file_atomic(p, test::make_program_package(text), 0644);
      return p;
    };
    const auto first = package_file("new");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)install_package(place, {.package = first, .version = "0.2.0", .target = "linux-x86_64"},
                            platform::exchange_folders, [&](std::string_view step) {
                              if (step == kill_at) ::_exit(0);
                            });
      ::_exit(3);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the installation did not reach " << kill_at;

    const bool exchanged = std::string_view(kill_at) == "exchanged" || std::string_view(kill_at) == "marked" ||
                           std::string_view(kill_at) == "kept";
    EXPECT_EQ(run_program(place.dir / "VoxKite"), exchanged ? "new\n" : "old\n");
    EXPECT_EQ(installed_version(place), exchanged ? "0.2.0" : "0.1.23");

    const auto second = package_file("newer");
    auto done = install_package(place, {.package = second, .version = "0.3.0", .target = "linux-x86_64"},
                                platform::exchange_folders);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(run_program(place.dir / "VoxKite"), "newer\n");
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(root.path()))
      if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre(".VoxKite-app.previous", ".VoxKite-app.trial"));
    EXPECT_EQ(run_program(place.previous() / "VoxKite"), exchanged ? "new\n" : "old\n");
  }
}

// Going back never deletes what the installation did not put there: a leftover
// old installation that the user added a file to keeps that file.
TEST(InstallKilled, ASweepDeletesOnlyWhatTheManifestListed) {
  test::TempDir root;
  const InstallPlace place{.dir = root / "VoxKite-app"};
  test::make_program_installation(place.dir, "current", "0.2.0");
  test::make_installation(place.previous(), {{"VoxKite", "old"}, {"resources/a.txt", "a"}}, "0.1.23");
  (void)fs::write_file_atomic(place.previous() / "resources" / "mine.txt", "the user's", 0600);
  test::make_installation(root / ".VoxKite-app.update-0000abcd", {{"VoxKite", "half"}}, "0.1.0");
  std::filesystem::create_directories(root / ".VoxKite-app.update-0000beef" / "deep");  // no manifest: all ours
  (void)fs::write_file_atomic(root / ".VoxKite-app.update-0000beef" / "deep" / "x", "x", 0600);
  (void)fs::write_file_atomic(root / ".VoxKite-app.download-Ab12Cd", "partial", 0600);
  (void)fs::write_file_atomic(root / "unrelated", "stays", 0600);

  sweep_leftovers(place, true);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::recursive_directory_iterator(root.path()))
    left.push_back(e.path().lexically_relative(root.path()).generic_string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre(".VoxKite-app.previous", ".VoxKite-app.previous/resources",
                                ".VoxKite-app.previous/resources/mine.txt", "VoxKite-app", "VoxKite-app/" + std::string(kManifestName),
                                "VoxKite-app/VoxKite", "unrelated"));
}

namespace {

// Writes the manifest of `version` listing exactly `entries` into `dir`.
void write_manifest(const std::filesystem::path& dir, const std::string& version, std::vector<std::string> entries) {
  std::filesystem::create_directories(dir);
  (void)fs::write_file_atomic(dir / kManifestName, render_manifest({version, "linux-x86_64", std::move(entries)}), 0644);
}

std::vector<std::string> names_below(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    names.push_back(e.path().lexically_relative(dir).generic_string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// An old installation or a leftover staging folder whose listed folder has become a
// link (to the user's documents) is emptied of what the updater put there only: the
// link is never walked through, and what it points at stays as it was.
TEST(InstallFolder, RemovingAnInstallationNeverDeletesThroughALinkInsideIt) {
  struct Case {
    const char* name;
    bool staging;
  };
  for (const Case c : {Case{"the previous installation, after the new one started", false},
                       Case{"a staging folder left by a crash", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    const InstallPlace place{.dir = root / "VoxKite-app"};
    const auto documents = root / "Documents";
    std::filesystem::create_directories(documents / "sub");
    (void)fs::write_file_atomic(documents / "report.txt", "the user's report", 0600);
    (void)fs::write_file_atomic(documents / "VoxKite", "the user's own VoxKite", 0600);

    test::make_program_installation(place.dir, "new", "0.2.0");
    const auto old = c.staging ? root / ".VoxKite-app.update-0000abcd" : place.previous();
    write_manifest(old, "0.1.23", {"VoxKite", "data/", "data/report.txt", "data/sub/", "data/VoxKite"});
    (void)fs::write_file_atomic(old / "VoxKite", "old", 0755);
    std::filesystem::create_directory_symlink(documents, old / "data");

    if (c.staging) {
      sweep_leftovers(place, false);
    } else {
      (void)fs::write_file_atomic(place.trial_marker(), "0.2.0", 0644);
      confirm_started_installation(place, "0.2.0");
    }
    EXPECT_THAT(names_below(documents), ElementsAre("VoxKite", "report.txt", "sub"));
    EXPECT_EQ(file_text(documents / "report.txt"), "the user's report");
    EXPECT_EQ(file_text(documents / "VoxKite"), "the user's own VoxKite");
    EXPECT_FALSE(std::filesystem::exists(old / "VoxKite")) << "what the updater put there still goes";
    EXPECT_EQ(run_program(place.dir / "VoxKite"), "new\n");
  }
}

// A package that names its files but not their folders (as `tar` makes from a file
// list) installs, and the installation it leaves still passes the check of the next
// update: every folder the unpacking made is part of it.
TEST(InstallFolder, APackageWithoutFolderEntriesLeavesAnInstallationTheNextUpdateAccepts) {
  test::TempDir root;
  const InstallPlace place{.dir = root / "VoxKite-app"};
  test::make_program_installation(place.dir, "old", "0.1.23");
  const auto package = root / "package.tar.gz";
  (void)fs::write_file_atomic(package,
                              test::make_tar_gz({{"VoxKite", "#!/bin/sh\necho new\n", '0', 0755},
                                                 {"share/icons/hicolor/32x32/voxkite.png", "png", '0', 0644}}),
                              0644);
  auto installed = install_package(place, {.package = package, .version = "0.2.0", .target = "linux-x86_64"},
                                   platform::exchange_folders);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(run_program(place.dir / "VoxKite"), "new\n");
  auto checked = check_install_folder(place, platform::exchange_folders);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_THAT(checked->entries, ::testing::IsSupersetOf({"share/", "share/icons/", "share/icons/hicolor/",
                                                         "share/icons/hicolor/32x32/"}));

  (void)fs::write_file_atomic(package, test::make_program_package("newer"), 0644);
  auto next = install_package(place, {.package = package, .version = "0.3.0", .target = "linux-x86_64"},
                              platform::exchange_folders);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(run_program(place.dir / "VoxKite"), "newer\n");
  // The installation before, made from the package without folder entries, goes
  // whole once the new one has started.
  confirm_started_installation(place, "0.3.0");
  EXPECT_FALSE(std::filesystem::exists(place.previous()));
}

// A staging folder was never swapped in when its manifest cannot be read (the
// manifest is written whole before the exchange): the sweep removes it whole.
TEST(InstallFolder, AStagingFolderWithATruncatedManifestIsSweptWhole) {
  test::TempDir root;
  const InstallPlace place{.dir = root / "VoxKite-app"};
  test::make_program_installation(place.dir, "current", "0.1.23");
  const auto staging = root / ".VoxKite-app.update-0000abcd";
  test::make_installation(staging, {{"VoxKite", "half"}, {"resources/big.bin", std::string(1 << 16, 'x')}}, "0.2.0");
  const std::string manifest = file_text(staging / kManifestName);
  (void)fs::write_file_atomic(staging / kManifestName, manifest.substr(0, manifest.size() / 2), 0644);
  // A previous installation whose manifest went bad is a user's old copy: kept.
  test::make_installation(place.previous(), {{"VoxKite", "old"}}, "0.1.0");
  (void)fs::write_file_atomic(place.previous() / kManifestName, "{\"version\":", 0644);

  sweep_leftovers(place, true);
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_TRUE(std::filesystem::exists(place.previous() / "VoxKite"));
  EXPECT_EQ(run_program(place.dir / "VoxKite"), "current\n");
}

// An entry with a control character is no name a package can hold: an embedded NUL
// would reach the system as a shorter path ("..\u0000" as "..").
TEST(InstallFolder, ManifestEntriesWithControlCharactersAreRefused) {
  auto manifest_with = [](const std::string& entry_json) {
    return R"({"version":"0.1.23","target":"linux-x86_64","entries":["VoxKite",)" + entry_json + "]}";
  };
  for (const char* bad : {R"("..\u0000")", R"("..\u0000/")", R"("a\u0000/../../x")", R"("a\nb")", R"("a\u001fb")",
                          R"("a\u007fb")"}) {
    SCOPED_TRACE(bad);
    auto read = read_manifest(manifest_with(bad));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the manifest lists an unusable entry");
  }
  auto fine = read_manifest(manifest_with(R"("share/caf\u00e9.txt")"));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_THAT(fine->entries, ElementsAre("VoxKite", "share/caf\xC3\xA9.txt"));

  // An old installation listing such an entry is kept whole, and so is its parent.
  test::TempDir root;
  const InstallPlace place{.dir = root / "VoxKite-app"};
  test::make_program_installation(place.dir, "current", "0.2.0");
  std::filesystem::create_directories(place.previous());
  (void)fs::write_file_atomic(place.previous() / kManifestName, manifest_with(R"("..\u0000/")"), 0644);
  (void)fs::write_file_atomic(place.previous() / "VoxKite", "old", 0755);
  EXPECT_FALSE(remove_installation(place.previous()));
  EXPECT_TRUE(std::filesystem::exists(place.previous() / "VoxKite"));
  EXPECT_EQ(run_program(place.dir / "VoxKite"), "current\n");
}
