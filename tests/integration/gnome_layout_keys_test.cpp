// The paste and copy keys under the user's keyboard layout on a headless GNOME Shell,
// the layout set in its input sources (scripts/compositor --keyboard; plain mutter
// applies none): through GNOME's remote desktop portal, allowed in its dialog as a
// user allows it, the keys go as keysyms that mutter finds in the active layout. What
// the targets read with Control held is recorded: a US "v" code under Dvorak is a
// "k", a US "c" a "j".
// compositor: gnome-shell --keyboard=us(dvorak)
#include "platform/accessibility.hpp"
#include "platform/portal/portal_remote_desktop.hpp"
#include "platform/session_facilities.hpp"
#include "platform/wayland/xkb_keymap.hpp"
#include "src/dictation/insertion.hpp"
#include "tests/support/desktop_target.hpp"
#include "tests/support/gnome_desktop.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_target.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string_view>

namespace voxkite::insertion {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using test::pump_until;

const bool g_target = test::run_target_if_asked();

constexpr char kDictated[] = "Grüße aus Köln — naïve café.";
constexpr unsigned kEvdevEscape = 1;

class KeysUnderGnomeLayout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gdk_set_allowed_backends("x11");
    gtk_init(nullptr, nullptr);
  }
  void SetUp() override {
    if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal-gnome")) GTEST_SKIP() << "no xdg-desktop-portal-gnome";
    ASSERT_TRUE(seat().ok()) << seat().error();
    portal = std::make_unique<test::GnomePortal>();
    ASSERT_TRUE(portal->up()) << "the portal did not come up";
    facilities = test::desktop_facilities(app, data.path());
    road = std::dynamic_pointer_cast<platform::RemoteDesktopKeys>(facilities->key_synth());
    ASSERT_TRUE(road) << facilities->road(platform::Facility::PasteKeys).name;
    ASSERT_TRUE(test::GnomePortal::answer("allow")) << "the dialog was not there to answer";
    test::beside_main_loop([&] { road->await_answer(30s); }, 35s);
    ASSERT_EQ(road->state(), platform::RemoteDesktopKeys::State::Ready);
    // The shell starts in its overview, where a new window gets no focus.
    ASSERT_TRUE(seat().key(kEvdevEscape, true) && seat().key(kEvdevEscape, false));
  }
  // For the whole session, as a real seat's keyboard.
  static test::MutterSeat& seat() {
    static test::MutterSeat keyboard;
    return keyboard;
  }

  std::unique_ptr<test::Process> front(const std::string& backend, const std::string& kind = "entry") {
    return test::front_target(backend, kind, nullptr);
  }

  std::optional<std::string> clipboard_text() { return test::clipboard_text(*facilities->clipboard()); }

  test::TempDir data;
  std::unique_ptr<test::GnomePortal> portal;
  test::InsertionSession session;
  test::LoopApp app;
  std::shared_ptr<platform::SessionFacilities> facilities;
  std::shared_ptr<platform::RemoteDesktopKeys> road;
};

TEST_F(KeysUnderGnomeLayout, ThePasteAndCopyKeysAreTheOnesTheLayoutTypes) {
  for (const std::string backend : {"wayland", "x11"}) {
    SCOPED_TRACE(backend);
    auto entry = front(backend);
    entry->command("COPY " + test::hex("pasted"));
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == "pasted"; }, 10s));
    auto sent = test::send_paste_keys(*road, platform::PasteKeys::ControlV);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(pump_until([&] { return entry->text() == "pasted"; })) << entry->text().value_or("<nothing>");
    EXPECT_THAT(entry->chords(), ElementsAre("v"));
  }
  // A selection polish's copy key, in an editor with a selection.
  auto editor = front("x11", "textview");
  std::expected<void, std::string> copied;
  EXPECT_TRUE(test::beside_main_loop([&] { copied = send_copy_shortcut(*road, platform::PasteKeys::ControlV); }, 20s));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "quick brown"; }, 10s)) << clipboard_text().value_or("<none>");
  EXPECT_THAT(editor->chords(), ElementsAre("c"));
}

TEST_F(KeysUnderGnomeLayout, ADictationLandsOnceWithTheEarlierClipboardBack) {
  auto inserter = test::desktop_inserter(*facilities, session);
  auto entry = front("x11");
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
  EXPECT_THAT(entry->chords(), Not(Contains("k")));
}

// The user's input sources change while the program runs: Russian first and active,
// Dvorak second. No key of the active layout types "v": the Dvorak key goes by its
// code, read as a Russian letter, which applications match their Control shortcuts
// against (as with the user's own Control and that key).
TEST_F(KeysUnderGnomeLayout, WithARussianLayoutActiveThePasteKeyIsTheLatinLayouts) {
  GSettings* settings = g_settings_new("org.gnome.desktop.input-sources");
  auto set_sources = [&](const char* sources) {
    g_settings_set_value(settings, "sources", g_variant_new_parsed(sources));
    g_settings_set_value(settings, "mru-sources", g_variant_new_parsed(sources));
    g_settings_sync();
  };
  set_sources("[('xkb', 'ru'), ('xkb', 'us+dvorak')]");
  platform::wayland::SeatKeymap seen;
  EXPECT_TRUE(seen.connect_own());
  EXPECT_TRUE(pump_until([&] {
    seen.refresh();
    return seen.from_seat() && xkb_keymap_num_layouts(seen.keymap()) >= 2 &&
           std::string_view(xkb_keymap_layout_get_name(seen.keymap(), 0)) == "Russian";
  }, 20s)) << "the shell did not take the new input sources";
  for (xkb_layout_index_t i = 0; i < xkb_keymap_num_layouts(seen.keymap()); ++i)
    std::cout << "layout " << i << ": " << xkb_keymap_layout_get_name(seen.keymap(), i) << "\n";
  std::cout << "active: " << platform::wayland::gnome_active_layout() << "\n";
  for (const std::string backend : {"wayland", "x11"}) {
    SCOPED_TRACE(backend);
    auto entry = front(backend);
    entry->command("COPY " + test::hex("pasted"));
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == "pasted"; }, 10s));
    auto sent = test::send_paste_keys(*road, platform::PasteKeys::ControlV);
    EXPECT_TRUE(sent) << sent.error();
    EXPECT_TRUE(pump_until([&] { return entry->text() == "pasted"; })) << entry->text().value_or("<nothing>");
    EXPECT_THAT(entry->chords(), Not(Contains("k")));
    std::cout << backend << " chords:";
    for (const auto& c : entry->chords()) std::cout << " " << c;
    std::cout << "\n";
  }
  set_sources("[('xkb', 'us+dvorak')]");
  g_object_unref(settings);
}

}  // namespace
}  // namespace voxkite::insertion
