// The paste and copy keys on a headless sway whose user has a Russian layout alone
// (`input type:keyboard xkb_layout ru`, see scripts/compositor --keyboard): no key of
// that layout types "v" or "c", so the virtual keyboard makes one for the moment, and
// the applications' keyboard map is the user's again afterwards. Into GTK entries
// (Wayland-native and XWayland), an XWayland editor's copy key, Alacritty and
// Wayland-native Chromium where they are installed.
// compositor: sway --keyboard=ru
#include "platform/accessibility.hpp"
#include "platform/session_facilities.hpp"
#include "src/dictation/insertion.hpp"
#include "tests/support/desktop_target.hpp"
#include "tests/support/foreign_targets.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_target.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace voxkite::insertion {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using test::pump_until;

const bool g_target = test::run_target_if_asked();

constexpr char kDictated[] = "Привет из Москвы — naïve café.";

class KeysUnderARussianLayout : public test::DesktopFixture {
 protected:
  void SetUp() override {
    facilities = test::desktop_facilities(app);
    ASSERT_EQ(facilities->road(platform::Facility::PasteKeys).name, "Wayland virtual keyboard");
  }

  // The keys of the map the target holds now that type "v" and a Russian letter (the
  // one on the US "a"): none and one when the map is the user's.
  std::vector<std::string> target_keys(test::Process& target) {
    const std::size_t before = target.lookups().size();
    target.command("LOOKUP v");
    target.command("LOOKUP Cyrillic_ef");
    pump_until([&] { return target.lookups().size() >= before + 2; });
    auto all = target.lookups();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
  }

  // A terminal's paste key (Control+Shift and the made "v") into Alacritty, whose
  // program records what it reads: the pasted text and no Cyrillic letter.
  void paste_into_alacritty() {
    test::TempDir dir;
    const auto typed = dir.path() / "typed";
    std::vector<std::string> argv{"alacritty", "-e"};
    for (auto& w : test::recording_program(typed)) argv.push_back(w);
    test::Process terminal(argv, {"LIBGL_ALWAYS_SOFTWARE=1"}, false);
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(typed); }, 30s)) << "Alacritty did not start its program";
    ASSERT_TRUE(pump_until([&] {
      auto window = facilities->focus()->foreground_window();
      return window && facilities->focus()->window_process(*window) == terminal.pid();
    }, 20s)) << "Alacritty is not named the active application";
    test::Process copy({"wl-copy", "--", "pasted"}, {}, false);
    ASSERT_TRUE(pump_until([&] { return clipboard_text() == "pasted"; }, 10s));
    auto sent = test::send_paste_keys(*facilities->key_synth(), platform::PasteKeys::ControlShiftV);
    ASSERT_TRUE(sent) << sent.error();
    auto read = [&] {
      std::ifstream in(typed);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(pump_until([&] { return read() == "pasted"; }, 10s)) << read();
  }

  // Wayland-native Chromium, which drops a key whose code it has no name for whatever
  // the keymap says it types (on XWayland it goes by the keysym): its text area's
  // content is in the window's title, which sway's tree shows.
  void paste_into_chromium() {
    test::TempDir profile;
    auto argv = test::chromium_text_area(profile.path());
    argv.insert(argv.begin() + 1, "--ozone-platform=wayland");
    test::Process chromium(argv, {}, false);
    auto titled = [](const std::string& title) {
      return !command_output("swaymsg -t get_tree | grep -F '\"name\": \"" + title + "\"'").empty();
    };
    ASSERT_TRUE(pump_until([&] { return titled("ready"); }, 60s))
        << "chromium never showed the page with its text area focused";
    test::Process copy({"wl-copy", "--", "pasted"}, {}, false);
    ASSERT_TRUE(pump_until([&] { return clipboard_text() == "pasted"; }, 10s));
    auto sent = test::send_paste_keys(*facilities->key_synth(), platform::PasteKeys::ControlV);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(pump_until([&] { return titled("T:pasted"); }, 10s))
        << command_output("swaymsg -t get_tree | grep -F '\"name\": \"T:'");
  }

  static std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
      pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(KeysUnderARussianLayout, PasteAndCopyKeysWorkInGtkAlacrittyAndChromiumAndTheUsersMapIsBackAfter) {
  for (const std::string backend : {"wayland", "x11"}) {
    SCOPED_TRACE(backend);
    auto inserter = test::desktop_inserter(*facilities, session);
    auto entry = front(backend);
    ASSERT_THAT(target_keys(*entry), ElementsAre("v 0", "Cyrillic_ef 1")) << "the user's layout is not Russian alone";
    entry->command("COPY " + test::hex("the user's earlier copy"));
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == "the user's earlier copy"; }, 10s));
    inserter->capture_dictation_target(app);
    test::LogCapture log;
    session.polish_again();
    EXPECT_TRUE(test::beside_main_loop([&] { inserter->apply_result(app, kDictated, std::nullopt, std::nullopt); }, 30s));
    EXPECT_TRUE(pump_until([&] { return entry->text() == kDictated; })) << entry->text().value_or("<nothing>");
    EXPECT_THAT(log.out(), Contains("[zerin] paste sent"));
    EXPECT_FALSE(session.called("toast"));
    EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "the restore did not end";
    EXPECT_EQ(clipboard_text(), "the user's earlier copy");
    EXPECT_EQ(entry->text(), kDictated) << "inserted once";
    EXPECT_THAT(entry->chords(), ElementsAre("v"));
    EXPECT_THAT(target_keys(*entry), ElementsAre("v 0", "Cyrillic_ef 1")) << "the made key stayed";
  }
  // A selection polish's copy key in an XWayland editor, a terminal's paste, a browser's.
  // (In the same test: a keyboard made after the previous one went away finds no map
  // on the seat until a key of the user's is typed, and takes the desktop's default.)
  auto editor = front("x11", "textview");
  std::expected<void, std::string> copied;
  EXPECT_TRUE(test::beside_main_loop(
      [&] { copied = send_copy_shortcut(*facilities->key_synth(), platform::PasteKeys::ControlV); }, 20s));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "quick brown"; }, 10s))
      << clipboard_text().value_or("<none>") << " / " << editor->text().value_or("<no text>");
  EXPECT_THAT(editor->chords(), ElementsAre("c"));
  EXPECT_THAT(target_keys(*editor), ElementsAre("v 0", "Cyrillic_ef 1"));
  if (std::filesystem::exists("/usr/bin/alacritty")) {
    SCOPED_TRACE("alacritty");
    paste_into_alacritty();
  }
  if (std::filesystem::exists("/usr/bin/chromium")) {
    SCOPED_TRACE("chromium");
    paste_into_chromium();
  }
}

}  // namespace
}  // namespace voxkite::insertion
