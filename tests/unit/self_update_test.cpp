// The self-update service's pieces: version order, release descriptions, minisign
// signatures and the unpacking of packages (what may and may not be in one).
#include "src/updater/self_update.hpp"
#include "src/updater/update_package.hpp"

#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_package_maker.hpp"

#include <gmock/gmock.h>
#include <sodium.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace voxkite;
using namespace voxkite::updater;
using ::testing::HasSubstr;

// Parsing and ordering are checked apart, so a failing row tells which of the two is at fault. The
// rows follow Semantic Versioning: number parts compare by value, a pre-release comes before its
// release, and whatever follows a plus sign has no say in the order. A leading v is accepted as
// well and makes no difference.
TEST(SelfUpdate, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of a <=> b
  };
  // Pre-release identifiers are compared one by one between the dots. In beta.2 against beta.11
  // the second pair is numeric, so 2 < 11; as plain text 11 would come first. A numeric identifier
  // ranks below a word (1 before alpha), and when one list runs out first the shorter one is lower
  // (beta before beta.1).
  const Case cases[] = {
      {"0.1.23", "0.1.23", 0},       {"0.1.24", "0.1.23", 1},          {"0.2.0", "0.1.99", 1},
      {"1.0.0", "0.99.99", 1},       {"0.10.0", "0.9.0", 1},           {"v0.2.0", "0.2.0", 0},
      {"0.2.0-beta.1", "0.2.0", -1}, {"0.2.0-alpha", "0.2.0-beta", -1}, {"0.2.0-beta.2", "0.2.0-beta.11", -1},
      {"0.2.0-1", "0.2.0-alpha", -1}, {"0.2.0-beta", "0.2.0-beta.1", -1}, {"0.2.0+build.5", "0.2.0", 0},
      {"0.2.0-rc.1", "0.1.23", 1},
  };
  for (const Case& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    // Fatal on purpose: the comparison below dereferences both results.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const auto order = compare_versions(*a, *b);
    // Just the sign of the order counts, so it is folded to -1, 0 or 1 before it meets the
    // expected column.
    const int got = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
  }
  // A version needs exactly three numbers without leading zeros, and the identifiers after - or +
  // may not be empty. So 01.2.3 and 1.2.3-01 fail for the zero, 1.2.3-, beta..1 and +.a for an
  // empty identifier, and x_y, the space and the two UTF-8 bytes of the accented letter for a
  // character outside the permitted ASCII set.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-beta..1", "1.2.3-01",
                          "1.2.3+", "1.2.3+a..b", "1.2.3+x_y", "1.2.3+caf\xC3\xA9", "1.2.3+a b", "1.2.3+.a"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(SelfUpdate, ReleaseDescriptionsOfBothShapes) {
  auto by_target = read_release_description(
      R"({"version":"0.2.0","notes":"Faster.","pub_date":"2026-12-01T00:00:00Z",
          "platforms":{"windows-x86_64":{"url":"https://w","signature":"s1"},
                       "linux-x86_64":{"url":"https://l","signature":"s2"}}})",
      "linux-x86_64");
  ASSERT_TRUE(by_target) << by_target.error();
  EXPECT_EQ(by_target->version, "0.2.0");
  EXPECT_EQ(by_target->notes, "Faster.");
  EXPECT_EQ(by_target->url, "https://l");
  EXPECT_EQ(by_target->signature, "s2");

  // The top-level shape names no target, so asking for linux-x86_64 still finds its package. The v
  // is dropped while reading: v0.3.0 in the text is stored as 0.3.0.
  auto top = read_release_description(R"({"version":"v0.3.0","url":"https://t","signature":"s"})", "linux-x86_64");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->version, "0.3.0");
  // Notes are optional. Leaving them out is no error and leaves the field without a value.
  EXPECT_FALSE(top->notes);

  struct Bad {
    const char* text;
    const char* says;
  };
  // Each row has one thing wrong, and the expected text proves that the reader stopped for that
  // reason. The row with only a Windows package is complete in itself, which shows that another
  // target's package is never taken as a substitute. The last two rows keep one of url and
  // signature, so the message must name the missing one.
  const Bad bad[] = {
      {"junk", "release json is not valid JSON"},
      {"[]", "not an object"},
      {R"({"url":"u","signature":"s"})", "no valid version"},
      {R"({"version":"soon","url":"u","signature":"s"})", "no valid version"},
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "no package for linux-x86_64"},
      {R"({"version":"0.2.0","signature":"s"})", "no package url"},
      {R"({"version":"0.2.0","url":"u"})", "no package signature"},
  };
  for (const Bad& b : bad) {
    auto r = read_release_description(b.text, "linux-x86_64");
    ASSERT_FALSE(r) << b.text;
    EXPECT_THAT(r.error(), HasSubstr(b.says)) << b.text;
  }
}

// Two separate key pairs are made so that a signature by the second is well formed in itself and
// can fail only because of who signed it. The good signatures come first: without them a verifier
// that refuses everything would pass the table of bad ones.
TEST(SelfUpdate, SignaturesMustMatchTheKeyTheDataAndTheTrustedComment) {
  const auto key = test::make_signing_key();
  const auto other = test::make_signing_key();
  auto public_key = read_public_key(key.public_key_base64);
  ASSERT_TRUE(public_key) << public_key.error();
  const std::string data = "the package bytes";

  // The flag makes the helper write one of two forms of signature, and the same key and data must
  // verify with both.
  EXPECT_TRUE(verify_signature(data, test::sign_package(key, data, true), *public_key));
  EXPECT_TRUE(verify_signature(data, test::sign_package(key, data, false), *public_key));
  // The trusted comment comes back, and with it what the package was signed as.
  auto comment = verify_signature(data, test::sign_release(key, data, "0.2.0"), *public_key);
  ASSERT_TRUE(comment) << comment.error();
  EXPECT_EQ(trusted_comment_field(*comment, "version"), "0.2.0");
  // The target is not passed in this call; it is the helper that writes linux-x86_64 into the
  // comment.
  EXPECT_EQ(trusted_comment_field(*comment, "target"), "linux-x86_64");

  // The data is part of the row because one case changes the data and leaves the signature as it
  // was.
  struct Bad {
    const char* name;
    std::string signature;
    std::string data;
    const char* says;
  };
  // A signature file whose trusted comment was changed after signing.
  auto forged_comment = [&] {
    std::string file;
    // The comment is given explicitly so that the text to be swapped further down is known to be
    // there.
    std::string sig = test::sign_package(key, data, true, "timestamp:1");
    // Decode, swap the comment, encode again: the global signature no longer holds.
    std::string raw(sig.size(), '\0');
    std::size_t len = 0;
    // Decoded bytes are fewer than their base64 characters, so a buffer of the encoded size is
    // large enough. The real length comes back in len, and the buffer is cut to it before anything
    // is searched or encoded.
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), sig.data(), sig.size(), nullptr, &len,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    raw.resize(len);
    // Both comments are 11 characters long, so nothing else in the file moves. The signature over
    // the data stays valid, and only the global signature, which also covers the trusted comment,
    // is broken. That is why this case must fail with the comment's message and not with "does not
    // match".
    raw.replace(raw.find("timestamp:1"), 11, "timestamp:2");
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length given by sodium_base64_encoded_len includes the closing null character. It has to
    // go, or it would be part of the text handed to the verifier.
    out.resize(std::strlen(out.c_str()));
    return out;
  }();
  // The rows fail at different stages: the base64 text, the layout of the file, the key it names,
  // the signature over the data and the one over the comment. A signature by another key has its
  // own message, so it is told apart from data that was changed.
  const Bad bad[] = {
      {"tampered data", test::sign_package(key, data), data + "!", "does not match"},
      {"another key", test::sign_package(other, data), data, "signed with another key"},
      {"forged trusted comment", forged_comment, data, "trusted comment"},
      {"not base64", "%%%", data, "not valid base64"},
      {"not a signature file", "aGVsbG8=", data, "not a minisign signature"},
  };
  for (const Bad& b : bad) {
    auto r = verify_signature(b.data, b.signature, *public_key);
    ASSERT_FALSE(r) << b.name;
    EXPECT_THAT(r.error(), HasSubstr(b.says)) << b.name;
  }
  // Text that decodes as base64 is still refused when what it holds is not laid out as a public
  // key.
  EXPECT_FALSE(read_public_key("aGVsbG8="));
}

// An ordinary package is unpacked first, so the refusals below cannot come from a reader that
// accepts nothing. The bad ones then break the rules for names, entry types, permission bits,
// repeated names and the gzip wrapping.
TEST(SelfUpdate, UnpackingRefusesWhatCouldWriteOutsideTheFolder) {
  test::TempDir dir;
  auto good = unpack_package(test::make_program_package("new"), dir / "good");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*fs::read_file(dir / "good" / "resources" / "notes.txt"), "release notes");
  // The whole mode is compared, so a missing execute bit fails and so does an extra bit.
  EXPECT_TRUE(std::filesystem::status(dir / "good" / "VoxKite").permissions() == std::filesystem::perms(0755));

  using test::TarEntry;
  struct Case {
    const char* name;
    std::string package;
    const char* says;
  };
  // Kept in a variable because the truncated case needs the same valid package cut in half.
  const std::string program = test::make_program_package("new");
  // Entries are name, content, tar type, mode and link target; the types are 0 file, 1 hard link,
  // 2 symbolic link, 3 character device and 5 folder. In a/../../evil the first step goes down and
  // the next two go up, ending one level above the folder, so looking at the start of a name is
  // not enough. The hard link points to a file of the same package and is refused all the same.
  // Mode 04755 is 0755 plus the set-user-id bit.
  const Case cases[] = {
      {"absolute path", test::make_tar_gz({{"/tmp/evil", "x"}}), "unsafe path"},
      {"parent folder", test::make_tar_gz({{"../evil", "x"}}), "unsafe path"},
      {"parent inside", test::make_tar_gz({{"a/../../evil", "x"}}), "unsafe path"},
      // A name the installation's manifest could not list.
      {"control character", test::make_tar_gz({{"VoxKite", "x", '0', 0755}, {"notes\ntxt", "x"}}), "unsafe path"},
      {"symbolic link", test::make_tar_gz({{"link", "", '2', 0777, "/etc"}}), "not a file or folder"},
      {"device", test::make_tar_gz({{"dev", "", '3'}}), "not a file or folder"},
      {"hard link", test::make_tar_gz({{"VoxKite", "x", '0', 0755}, {"copy", "", '1', 0644, "VoxKite"}}),
       "not a file or folder"},
      {"set-user-id", test::make_tar_gz({{"VoxKite", "x", '0', 04755}}), "special permission bits"},
      {"the same name twice", test::make_tar_gz({{"VoxKite", "x", '0', 0755}, {"VoxKite", "y", '0', 0755}}), "twice"},
      {"a file over a folder", test::make_tar_gz({{"a", "", '5', 0755}, {"a", "y", '0', 0644}}), "twice"},
      {"plain tar", std::string(10240, '\0'), "not gzip"},
      {"truncated", program.substr(0, program.size() / 2), "not a complete gzip"},
      {"not gzip", std::string("plain text"), "not a complete gzip"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A folder of its own for each case, so what one refused package leaves behind cannot
    // influence the next.
    const auto dest = dir / ("bad" + std::to_string(n++));
    auto r = unpack_package(c.package, dest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error(), HasSubstr(c.says)) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil"));
  // The refusal alone would not show whether something was written first. An absolute name joined
  // to a folder with std::filesystem replaces that folder, so a missing check would put the file
  // exactly here.
  EXPECT_FALSE(std::filesystem::exists("/tmp/evil"));
}

// A trusted comment is a row of name:value fields parted by tabs or spaces. The lookup gives the
// value of the first field with that name, or nothing.
TEST(SelfUpdate, TrustedCommentFields) {
  struct Case {
    const char* comment;
    const char* name;
    std::optional<std::string> want;
  };
  // In the "version: 0.2.0" row the space already ends the field, so its value is empty and the
  // number after it belongs to no field. With two version fields the first wins, giving 1.0.0.
  const Case cases[] = {
      {"timestamp:1\tfile:p.tar.gz\tversion:0.2.0\ttarget:linux-x86_64", "version", "0.2.0"},
      {"timestamp:1 file:p version:0.2.0 target:linux-x86_64", "target", "linux-x86_64"},
      {"timestamp:1\tfile:p", "version", std::nullopt},
      {"subversion:9.9.9 version:0.2.0", "version", "0.2.0"},  // a field is matched by its whole name
      {"version: 0.2.0", "version", std::nullopt},             // an empty value is no value
      {"version:1.0.0 version:2.0.0", "version", "1.0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(trusted_comment_field(c.comment, c.name), c.want) << c.comment;
}

// Packages as the usual tools make them, read back exactly: GNU tar and Python's
// tarfile in their pax, GNU and old-GNU forms, long and non-ASCII names, a "./" root.
TEST(SelfUpdate, PackagesMadeByTarAndTarfileUnpackExactly) {
  test::TempDir dir;
  // A tar header has 100 bytes for a name. The part after the slash is 114 characters by itself,
  // so splitting the path at the slash does not help, and each format has to use its own extension
  // for long names.
  const std::string long_name = "resources/" + std::string(114, 'n');  // 124 characters
  const auto src = dir / "src";
  // The folder has to exist before the long-named file is written into it.
  std::filesystem::create_directories(src / "resources");
  (void)fs::write_file_atomic(src / "VoxKite", "#!/bin/sh\necho new\n", 0755);
  (void)fs::write_file_atomic(src / long_name, "long", 0644);
  (void)fs::write_file_atomic(src / "caf\xC3\xA9.txt", "accent", 0644);
  // Single quotes throughout, because the shell command puts this program between double quotes.
  // The output path arrives as sys.argv[1].
  const std::string py_pax = "import tarfile,sys; t=tarfile.open(sys.argv[1],'w:gz',format=tarfile.PAX_FORMAT); "
                             "[t.add(n) for n in ('VoxKite','resources','caf\xC3\xA9.txt')]; t.close()";
  const std::string py_gnu = "import tarfile,sys; t=tarfile.open(sys.argv[1],'w:gz',format=tarfile.GNU_FORMAT); "
                             "[t.add(n) for n in ('VoxKite','resources','caf\xC3\xA9.txt')]; t.close()";
  struct Case {
    const char* name;
    std::string command;  // run in src, writing $OUT
  };
  // The first row packs the folder itself, so its names begin with "./" and the root gets an entry
  // too. With -G, GNU tar stores a listing as the data of each folder entry, which must be skipped
  // and not unpacked. The result has to be the same for each row.
  const Case cases[] = {
      {"tar ./", "tar -czf \"$OUT\" ."},
      {"tar pax", "tar --format=pax -czf \"$OUT\" VoxKite resources caf\xC3\xA9.txt"},
      {"tar gnu", "tar --format=gnu -czf \"$OUT\" VoxKite resources caf\xC3\xA9.txt"},
      {"tar old-gnu", "tar --format=oldgnu -czf \"$OUT\" VoxKite resources caf\xC3\xA9.txt"},
      {"tar incremental", "tar -G -czf \"$OUT\" VoxKite resources caf\xC3\xA9.txt"},
      {"tarfile pax", "python3 -c \"" + py_pax + "\" \"$OUT\""},
      {"tarfile gnu", "python3 -c \"" + py_gnu + "\" \"$OUT\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir / ("p" + std::to_string(n) + ".tar.gz");
    // The counter moves on only here, so a package and its folder share one number.
    const auto dest = dir / ("d" + std::to_string(n++));
    // OUT is exported by a command of its own because the shell expands "$OUT" in the tool's
    // arguments before an assignment in front of that same tool would take effect. The UTF-8
    // locale makes the tools read the accented file name as text.
    const std::string cmd = "cd '" + src.string() + "' && export OUT='" + out.string() + "' LC_ALL=C.UTF-8 && " + c.command +
                            " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto entries = unpack_package_file(out, dest);
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> got;
    for (auto& e : std::filesystem::recursive_directory_iterator(dest))
      got.push_back(e.path().lexically_relative(dest).generic_string());
    // Folders are walked in no fixed order, so the names are sorted. Sorting is by byte: the
    // capital V comes before the small letters, and "resources" before the longer path that starts
    // with it.
    std::sort(got.begin(), got.end());
    EXPECT_THAT(got, ::testing::ElementsAre("VoxKite", "caf\xC3\xA9.txt", "resources", long_name));
    EXPECT_EQ(*fs::read_file(dest / long_name), "long");
    EXPECT_EQ(*fs::read_file(dest / "caf\xC3\xA9.txt"), "accent");
    EXPECT_EQ(std::filesystem::status(dest / "VoxKite").permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
    std::sort(entries->begin(), entries->end());
    // The returned list marks a folder with a closing slash, which the walk over the disk does not
    // show. The "./" root must not appear in it.
    EXPECT_THAT(*entries, ::testing::ElementsAre("VoxKite", "caf\xC3\xA9.txt", "resources/", long_name));
  }
}

// A small package that unpacks to far more than allowed is stopped at the bound,
// having written no more than that.
TEST(SelfUpdate, UnpackingStopsAtItsBound) {
  test::TempDir dir;
  const auto bomb = dir / "bomb.tar.gz";
  // The reader class makes up zero bytes on demand, so tarfile can pack a file of 128 MiB (128<<20
  // bytes) without it ever existing in memory or on disk.
  const std::string make = "python3 -c \"import tarfile,io,sys\n"
                           "class Z(io.RawIOBase):\n"
                           "  def readable(self): return True\n"
                           "  def readinto(self, b):\n"
                           "    b[:] = bytes(len(b)); return len(b)\n"
                           "t=tarfile.open(sys.argv[1],'w:gz'); i=tarfile.TarInfo('VoxKite'); i.size=128<<20\n"
                           "t.addfile(i, io.BufferedReader(Z())); t.close()\" '" + bomb.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  // Zeros pack so well that the package stays under 1 MiB. This confirms that its own size gives
  // no hint of what it unpacks to.
  EXPECT_LT(std::filesystem::file_size(bomb), 1u << 20);
  // 16u << 20 is 16 MiB, an eighth of what the package holds, so unpacking has to stop in the
  // middle of its one file.
  auto r = unpack_package_file(bomb, dir / "out", {.max_bytes = 16u << 20});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("unpacks to more than 16 MiB"));
  // file_size throws when the file is missing, so this line also relies on the partly written file
  // still being there after the failure.
  EXPECT_LE(std::filesystem::file_size(dir / "out" / "VoxKite"), 16u << 20);
}

// A build without the updater's public key (the default build values) cannot update
// itself: no checker is made, so nothing is fetched or downloaded.
TEST(SelfUpdate, NoCheckerWithoutEndpointsOrPublicKey) {
  const std::string key = test::make_signing_key().public_key_base64;
  struct Case {
    std::vector<std::string> endpoints;
    std::string public_key;
    std::string error;  // empty: a checker is made
  };
  // The first two rows each lack one setting, the third has a key text that cannot be read as a
  // key, and the last is complete. Its endpoint is a loopback address, so the test names no
  // outside host.
  const std::vector<Case> cases = {
      {{"http://127.0.0.1:9/v1/desktop/latest.json"}, "", "no update public key is configured"},
      {{}, key, "no update endpoints are configured"},
      {{"http://127.0.0.1:9/v1/desktop/latest.json"}, "bm90IGEga2V5", "the update public key is not an Ed25519 minisign key"},
      {{"http://127.0.0.1:9/v1/desktop/latest.json"}, key, ""},
  };
  for (const Case& c : cases) {
    updater::CheckerConfig config;
    config.endpoints = c.endpoints;
    config.public_key = c.public_key;
    auto checker = updater::make_update_checker(std::move(config));
    if (c.error.empty()) {
      EXPECT_TRUE(checker) << checker.error();
    } else {
      ASSERT_FALSE(checker) << c.public_key;
      // The whole message is compared, not a part of it, so rewording it in the updater means
      // changing it here too.
      EXPECT_EQ(checker.error(), c.error);
    }
  }
}
