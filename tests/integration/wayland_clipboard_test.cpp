// The clipboard through data control on a headless sway, against wl-clipboard's
// programs as the other side (they too need no focused surface there).
#include "platform/wayland_roads.hpp"
#include "tests/support/sway_session.hpp"
#include "tests/support/text_target.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace voxkite::platform {
namespace {

using namespace std::chrono_literals;

// Each test gets its own fixture object, so SetUp starts a new session and clipboard every time
// and no selection carries over. A failed ASSERT in SetUp keeps the test body from running, so
// bodies use the clipboard without checking it.
class WaylandClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sway = test::SwaySession::start(why);
    ASSERT_TRUE(sway) << why;
    // Must come before the clipboard is made: that call is given no display name, and both helpers
    // read WAYLAND_DISPLAY back from this environment.
    sway->export_environment();
    auto made = data_control_clipboard(1000ms);
    ASSERT_TRUE(made) << made.error();
    clipboard = *made;
  }
  // What another program pastes: wl-paste's output (none when it failed).
  std::optional<std::string> paste(const std::string& args = "--no-newline") {
    // The timeout turns a paste that is never served into a non-zero exit, and so into nullopt,
    // instead of a hung test.
    std::string command = "WAYLAND_DISPLAY=" + std::string(std::getenv("WAYLAND_DISPLAY")) + " timeout 5 wl-paste " + args;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char chunk[4096];
    // Appending by length keeps zero bytes, which the image test needs.
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
    return pclose(p) == 0 ? std::optional(out) : std::nullopt;
  }
  // The user's copy in another program; wl-copy serves it from a process of its own.
  void copy_as_user(const std::string& args, const std::string& bytes) {
    std::string command = "WAYLAND_DISPLAY=" + std::string(std::getenv("WAYLAND_DISPLAY")) + " wl-copy " + args;
    FILE* p = popen(command.c_str(), "w");
    ASSERT_TRUE(p);
    fwrite(bytes.data(), 1, bytes.size(), p);
    // pclose ends wl-copy's input before waiting for it. A failed ASSERT leaves only this helper;
    // the calling test goes on.
    ASSERT_EQ(pclose(p), 0);
  }

  std::unique_ptr<test::SwaySession> sway;
  // Declared after the session so that this reference is dropped first, while the session still
  // exists.
  std::shared_ptr<Clipboard> clipboard;
};

TEST_F(WaylandClipboard, AnOfferIsPastedByOthersAndCountsItsFetchesUntilTakenOver) {
  const std::string text = "Grüße aus Köln — naïve café.";
  auto serial = clipboard->set_text(text, Selection::Clipboard, Offer::Transient);
  ASSERT_TRUE(serial) << serial.error();
  EXPECT_EQ(clipboard->fetch_count(*serial), 0u);
  EXPECT_EQ(paste(), text);
  EXPECT_EQ(paste("--type x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(clipboard->fetch_count(*serial), 1u) << "the hint is not a fetch of the text";
  EXPECT_EQ(clipboard->fetchers(*serial), std::vector<std::uint64_t>{0}) << "the protocol names no requester";
  EXPECT_EQ(clipboard->read()->text, text) << "our own offer is read from memory";

  copy_as_user("", "mine");
  // The takeover arrives as an event, so it is waited for, not checked once.
  EXPECT_TRUE(test::pump_until([&] { return !clipboard->fetch_count(*serial); })) << "the offer ends when another takes it";
  auto now = clipboard->read();
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->text, "mine");
  EXPECT_FALSE(now->other_formats);
}

TEST_F(WaylandClipboard, EveryFormatOfTheUsersCopyIsKeptAndOfferedAgainByteForByte) {
  std::string image = "\x89PNG\r\n\x1a\n";
  // The low byte of i * 7 runs through all 256 values, starting with zero, so text handling
  // anywhere would damage it.
  for (int i = 0; i < 70000; ++i) image += static_cast<char>(i * 7);  // more than a pipe holds
  copy_as_user("--type image/png", image);
  auto kept = clipboard->read(Selection::Clipboard, Read::Everything);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->other_formats);
  EXPECT_FALSE(kept->text);
  ASSERT_TRUE(kept->whole);
  ASSERT_EQ(kept->formats.size(), 1u);
  EXPECT_EQ(kept->formats[0].target, "image/png");
  EXPECT_EQ(kept->formats[0].bytes, image);

  // Replaces wl-copy's offer, so the pastes below can only be served from what was kept.
  ASSERT_TRUE(clipboard->set_text("dictated", Selection::Clipboard, Offer::Transient));
  auto back = clipboard->set_content(*kept);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(paste("--list-types"), "image/png\n");
  EXPECT_EQ(paste("--type image/png"), image);
}

TEST_F(WaylandClipboard, ALongTextAndThePrimarySelectionGoAcrossWhole) {
  std::string text;
  // 5000 two-byte and 5000 three-byte characters make 25000 bytes; a cut at 4096 falls inside an
  // "é".
  for (int i = 0; i < 10000; ++i) text += i % 2 ? "日" : "é";
  ASSERT_TRUE(clipboard->set_text(text, Selection::Primary, Offer::Transient));
  EXPECT_EQ(paste("--primary --no-newline"), text);
  ASSERT_TRUE(clipboard->clear(Selection::Primary));
  // An empty but successful paste would be an empty string, not nullopt.
  EXPECT_EQ(paste("--primary --no-newline"), std::nullopt) << "nothing on the primary selection";
}

TEST(WaylandClipboardWithoutIt, ACompositorWithoutDataControlIsASentence) {
  // libwayland takes an absolute path as the socket itself, so XDG_RUNTIME_DIR plays no part.
  setenv("WAYLAND_DISPLAY", "/nonexistent/wayland-9", 1);
  auto made = data_control_clipboard();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "cannot connect to the Wayland compositor");
}

}  // namespace
}  // namespace voxkite::platform
