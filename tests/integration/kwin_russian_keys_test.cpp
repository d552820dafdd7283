// The paste and copy keys on a headless KDE (KWin) whose user has a Russian layout
// alone (kxkbrc LayoutList=ru, see scripts/compositor --keyboard). No key of that
// layout types "v" or "c", and neither KWin's fake input (codes only) nor KDE's
// remote desktop portal can add one: the key at the US "v" place is a Cyrillic "м"
// there, which GTK 3 does not take as a paste, and a terminal types it. So no key
// goes out: the paste fails with its error, and a dictation's text stays on the
// clipboard with the notice.
// compositor: kwin --keyboard=ru
#include "platform/accessibility.hpp"
#include "platform/portal/portal_remote_desktop.hpp"
#include "platform/session_facilities.hpp"
#include "src/dictation/insertion.hpp"
#include "tests/support/desktop_target.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/text_target.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace voxkite::insertion {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::pump_until;

const bool g_target = test::run_target_if_asked();

constexpr char kDictated[] = "Привет из Москвы — naïve café.";

class KeysUnderARussianLayoutOnKwin : public test::DesktopFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("VOXKITE_KXKBRC")) << "runs inside scripts/compositor kwin --keyboard=ru";
    facilities = test::desktop_facilities(app);
    ASSERT_EQ(facilities->road(platform::Facility::PasteKeys).name, "KWin fake input")
        << "the test's desktop file grants it (tests/CMakeLists.txt)";
  }
};

// A whole dictation, by the inserter: the text is left on the clipboard with the
// notice, and the entry got no key at all (a Control+м would have reached it).
TEST_F(KeysUnderARussianLayoutOnKwin, ADictationLeavesItsTextOnTheClipboardAndSendsNoKey) {
  auto inserter = test::desktop_inserter(*facilities, session);
  auto entry = front("wayland");
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  session.polish_again();
  EXPECT_TRUE(test::beside_main_loop([&] { inserter->apply_result(app, kDictated, std::nullopt, std::nullopt); }, 30s));
  EXPECT_TRUE(pump_until([&] { return session.called("toast"); }, 15s));
  EXPECT_THAT(session.journal(), Contains(HasSubstr("Copied to clipboard — click a text field and paste.")));
  EXPECT_THAT(log.err(), Contains(HasSubstr("paste failed: v click: no key of the keyboard map types U+0076")));
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == kDictated; }, 10s)) << clipboard_text().value_or("<none>");
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s));
  EXPECT_EQ(entry->text(), std::nullopt);
  EXPECT_THAT(entry->chords(), IsEmpty());
}

// Each road's paste and copy keys: the error, and nothing reaches the window.
TEST_F(KeysUnderARussianLayoutOnKwin, NeitherRoadSendsAKeyForAPasteOrCopy) {
  auto portal = platform::portal_remote_desktop_synth({}, {.asks_at_each_start = false});
  ASSERT_TRUE(portal) << portal.error();
  test::beside_main_loop([&] { (*portal)->await_answer(30s); }, 35s);
  ASSERT_EQ((*portal)->state(), platform::RemoteDesktopKeys::State::Ready) << "KDE's portal gave no keys";

  struct Road {
    const char* name;
    platform::KeySynth* synth;
  };
  for (const Road road : {Road{"KWin fake input", facilities->key_synth().get()}, Road{"portal", portal->get()}}) {
    SCOPED_TRACE(road.name);
    auto entry = front("wayland");
    for (const auto keys : {platform::PasteKeys::ControlV, platform::PasteKeys::ControlShiftV}) {
      auto sent = test::send_paste_keys(*road.synth, keys);
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), "v click: no key of the keyboard map types U+0076");
    }
    std::expected<void, std::string> copied;
    EXPECT_TRUE(test::beside_main_loop([&] { copied = send_copy_shortcut(*road.synth, platform::PasteKeys::ControlV); }, 20s));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "c click: no key of the keyboard map types U+0063");
    // A key sent would have come before this one, which the target does read. (The
    // Shift of Control+Shift+V went out and back before its "v" failed: a modifier.)
    auto session_keys = road.synth->open_session();
    ASSERT_TRUE(session_keys);
    ASSERT_TRUE((*session_keys)->press(platform::Key::Control));
    ASSERT_TRUE((*session_keys)->click(platform::Key::Insert));
    ASSERT_TRUE((*session_keys)->release(platform::Key::Control));
    session_keys->reset();
    EXPECT_TRUE(pump_until([&] { return std::ranges::count(entry->chords(), "Insert") == 1; }))
        << "the target reads no key at all";
    EXPECT_EQ(entry->chords(), (std::vector<std::string>{"Shift_L", "Insert"}));
  }
}

}  // namespace
}  // namespace voxkite::insertion
