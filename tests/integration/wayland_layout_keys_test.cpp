// The paste and copy keys under the user's keyboard layout on a headless KDE (KWin),
// the layout set as Plasma's settings write it (kxkbrc, see scripts/compositor
// --keyboard): KWin reads the codes of its fake input and of KDE's remote desktop
// portal with that layout, so the keys must be those that type "v" and "c" there.
// What the targets read with Control held is recorded: a US "v" under Dvorak is a
// "k" (a browser's search field, an editor's delete-line), a US "c" is a "j".
// compositor: kwin --keyboard=us(dvorak)
#include "platform/accessibility.hpp"
#include "platform/portal/portal_remote_desktop.hpp"
#include "platform/session_facilities.hpp"
#include "platform/wayland/xkb_keymap.hpp"
#include "src/dictation/insertion.hpp"
#include "tests/support/desktop_target.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/text_target.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace voxkite::insertion {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using test::pump_until;

const bool g_target = test::run_target_if_asked();

constexpr char kDictated[] = "Grüße aus Köln — naïve café.";

// The keys a paste or copy sent under the wrong layout would be read as.
void expect_no_wrong_key(const std::vector<std::string>& chords) {
  EXPECT_THAT(chords, Not(Contains("k")));
  EXPECT_THAT(chords, Not(Contains("j")));
}

// Sends KDE's keyboard module the word that its settings changed (as Plasma's
// settings page does after writing kxkbrc).
void reload_layouts() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus);
  g_dbus_connection_emit_signal(bus, nullptr, "/Layouts", "org.kde.keyboard", "reloadConfig", nullptr, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

bool set_layout(guint32 index) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts", "setLayout",
                                            g_variant_new("(u)", index), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                            nullptr);
  g_object_unref(bus);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

class KeysUnderTheUsersLayout : public test::DesktopFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("VOXKITE_KXKBRC")) << "runs inside scripts/compositor kwin --keyboard=...";
    facilities = test::desktop_facilities(app);
    ASSERT_EQ(facilities->road(platform::Facility::PasteKeys).name, "KWin fake input")
        << "the test's desktop file grants it (tests/CMakeLists.txt)";
  }
};

// A whole dictation, by the inserter, into a Wayland-native and an XWayland entry.
TEST_F(KeysUnderTheUsersLayout, ADictationLandsOnceInNativeAndXWaylandWindowsWithTheEarlierClipboardBack) {
  for (const std::string backend : {"wayland", "x11"}) {
    SCOPED_TRACE(backend);
    auto inserter = test::desktop_inserter(*facilities, session);
    auto entry = front(backend);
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
    expect_no_wrong_key(entry->chords());
    std::cout << backend << " chords:";
    for (const auto& c : entry->chords()) std::cout << " " << c;
    std::cout << "\n";
  }
}

// Each paste key and the copy key of a selection polish, through KWin's fake input
// and through KDE's remote desktop portal (the road without the grant): what the
// target reads with Control is exactly the key meant.
TEST_F(KeysUnderTheUsersLayout, EachRoadSendsThePasteAndCopyKeysTheLayoutTypes) {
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
    struct Case {
      const char* backend;
      platform::PasteKeys keys;
      std::vector<std::string> chords;
      bool pastes;  // a GTK entry has no Control+Shift+V (a terminal's paste key)
    };
    for (const Case& c : {Case{"wayland", platform::PasteKeys::ControlV, {"v"}, true},
                          Case{"x11", platform::PasteKeys::ControlV, {"v"}, true},
                          Case{"wayland", platform::PasteKeys::ControlShiftV, {"Shift_L", "v"}, false}}) {
      SCOPED_TRACE(c.backend);
      auto entry = front(c.backend);
      entry->command("COPY " + test::hex("pasted"));
      EXPECT_TRUE(pump_until([&] { return clipboard_text() == "pasted"; }, 10s));
      auto sent = test::send_paste_keys(*road.synth, c.keys);
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_TRUE(pump_until([&] { return entry->chords().size() == c.chords.size(); }));
      EXPECT_EQ(entry->chords(), c.chords);
      if (c.pastes) {
        EXPECT_TRUE(pump_until([&] { return entry->text() == "pasted"; })) << entry->text().value_or("<nothing>");
      }
    }
    // The polish's copy key in an editor with a selection. (An XWayland editor: a
    // Wayland-native GTK text view read the Control+C here, yet its copy never reached
    // the clipboard that data control reads, whatever the layout.)
    auto editor = front("x11", "textview");
    std::expected<void, std::string> copied;
    EXPECT_TRUE(test::beside_main_loop([&] { copied = send_copy_shortcut(*road.synth, platform::PasteKeys::ControlV); }, 20s));
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == "quick brown"; }, 10s))
        << clipboard_text().value_or("<none>") << " / " << editor->text().value_or("<no text>");
    EXPECT_THAT(editor->chords(), ElementsAre("c"));
  }
}

// The user changes the layouts while the program runs: a Russian layout first, Dvorak
// second. With Russian active no key types "v" there; the key of the Latin layout is
// sent, which applications match their Control shortcuts against (as a user's own
// Control and that key do), and with Dvorak made active the paste key is Dvorak's again.
TEST_F(KeysUnderTheUsersLayout, LayoutsChangedWhileRunningAreFollowed) {
  const std::filesystem::path kxkbrc = std::getenv("VOXKITE_KXKBRC");
  {
    std::ofstream out(kxkbrc.string() + ".part");
    out << "[Layout]\nLayoutList=ru,us\nVariantList=,dvorak\nUse=true\n";
  }
  std::filesystem::rename(kxkbrc.string() + ".part", kxkbrc);
  reload_layouts();
  // The compositor's map, as a client's keyboard gets it.
  platform::wayland::SeatKeymap seen;
  ASSERT_TRUE(seen.connect_own());
  ASSERT_TRUE(pump_until([&] {
    seen.refresh();
    return seen.from_seat() && xkb_keymap_num_layouts(seen.keymap()) == 2;
  }, 20s)) << "KWin did not take the new layouts";
  EXPECT_EQ(platform::wayland::kde_active_layout(), 0u);

  auto& synth = *facilities->key_synth();
  for (guint32 active : {0u, 1u}) {
    SCOPED_TRACE(active);
    if (active == 1) {
      ASSERT_TRUE(set_layout(1));
    }
    EXPECT_TRUE(pump_until([&] { return platform::wayland::kde_active_layout() == active; }, 5s));
    auto entry = front("wayland");
    entry->command("COPY " + test::hex("pasted"));
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == "pasted"; }, 10s));
    auto sent = test::send_paste_keys(synth, platform::PasteKeys::ControlV);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(pump_until([&] { return entry->text() == "pasted"; })) << entry->text().value_or("<nothing>");
    expect_no_wrong_key(entry->chords());
    std::cout << "active layout " << active << " chords:";
    for (const auto& c : entry->chords()) std::cout << " " << c;
    std::cout << "\n";
  }
}

}  // namespace
}  // namespace voxkite::insertion
