// Keys through the virtual keyboard on a headless sway, into a Wayland-native GTK 3
// entry.
#include "platform/wayland_roads.hpp"
#include "tests/support/sway_session.hpp"
#include "tests/support/text_target.hpp"

#include <gtest/gtest.h>

namespace voxkite::platform {
namespace {

using namespace std::chrono_literals;
const bool g_target = test::run_target_if_asked();

class WaylandKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sway = test::SwaySession::start(why);
    ASSERT_TRUE(sway) << why;
    sway->export_environment();
    // The keyboard first: a seat without one gives no window the focus.
    auto made = virtual_keyboard_synth();
    ASSERT_TRUE(made) << made.error();
    synth = *made;
  }
  std::unique_ptr<test::Process> start_entry() {
    auto env = sway->client_environment();
    env.push_back("VOXKITE_INSERTION_TARGET=entry");
    auto target = std::make_unique<test::Process>(std::vector<std::string>{"/proc/self/exe"}, env, true);
    EXPECT_TRUE(test::pump_until([&] { return target->ready(); })) << "the entry never got the keyboard focus";
    return target;
  }
  // The user's clipboard, set by a Wayland client of its own.
  void copy_as_user(const std::string& text) {
    test::Process copy({"wl-copy", "--", text}, sway->client_environment(), false);
    ASSERT_TRUE(copy.started());
    std::this_thread::sleep_for(200ms);  // wl-copy forks its server and returns
  }

  std::unique_ptr<test::SwaySession> sway;
  std::shared_ptr<KeySynth> synth;
};

TEST_F(WaylandKeys, ControlVPastesTheClipboardIntoANativeEntryOnce) {
  auto entry = start_entry();
  const std::string text = "Grüße aus Köln — naïve café.";
  copy_as_user(text);
  auto session = synth->open_session();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)->press(Key::Control));
  ASSERT_TRUE((*session)->click_character(U'v'));
  ASSERT_TRUE((*session)->release(Key::Control));
  session->reset();
  EXPECT_TRUE(test::pump_until([&] { return entry->text() == text; })) << entry->text().value_or("<nothing>");
  // Typed keys after the paste carry no modifier left behind by it.
  session = synth->open_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->click_character(U'x'));
  ASSERT_TRUE((*session)->click_character(U'X'));  // a Shift level
  session->reset();
  EXPECT_TRUE(test::pump_until([&] { return entry->text() == text + "xX"; })) << entry->text().value_or("<nothing>");
}

TEST_F(WaylandKeys, KeysASessionLeftPressedAreReleasedAtItsEnd) {
  auto entry = start_entry();
  {
    auto session = synth->open_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->press(Key::Shift));
  }
  auto session = synth->open_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->click_character(U'q'));
  session->reset();
  EXPECT_TRUE(test::pump_until([&] { return entry->text() == "q"; })) << entry->text().value_or("<nothing>");
}

// A character no key of the map types goes through a key made for the moment, once,
// and the character after it through its own key.
TEST_F(WaylandKeys, ACharacterNoKeyTypesGoesThroughAKeyMadeForTheMoment) {
  auto entry = start_entry();
  auto session = synth->open_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->click_character(U'日'));
  ASSERT_TRUE((*session)->click_character(U'q'));
  session->reset();
  EXPECT_TRUE(test::pump_until([&] { return entry->text() == "日q"; })) << entry->text().value_or("<nothing>");
}

TEST(WaylandKeysWithoutCompositor, NoCompositorIsASentence) {
  setenv("WAYLAND_DISPLAY", "/nonexistent/wayland-9", 1);
  auto made = virtual_keyboard_synth();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "cannot connect to the Wayland compositor");
}

}  // namespace
}  // namespace voxkite::platform
