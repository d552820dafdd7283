// bus: private
// The desktop portal's word that the user gave a shortcut another trigger
// (ShortcutsChanged), against a stand-in on the test session's bus: the new trigger
// is what `assigned` reports, a change to another program's session is not ours, and
// a signal leaves nothing of itself behind once read (the desktop may send one at
// every edit in its settings, for as long as the program runs). One road in this
// process, so the memory counted is this road's alone.
#include <gtest/gtest.h>

#include "platform/portal/portal_keys.hpp"
#include "tests/support/shortcut_portal.hpp"

#include <gio/gio.h>
#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace voxkite::platform {
namespace {

using namespace std::chrono_literals;
using test::answered;
using test::Received;
using test::WorkingPortal;
using test::kToggleId;

// Bytes the process holds from malloc now, in every arena. (A sanitizer's allocator
// keeps these counts at naught; there LeakSanitizer, with G_SLICE=always-malloc so
// that GLib's values come from malloc, is the check.)
std::size_t bytes_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// ShortcutsChanged of `session`: the toggle given `trigger`, beside other shortcuts
// with long descriptions (the list a desktop sends holds every shortcut of the
// session), so that a signal kept by mistake weighs.
GVariant* shortcuts_changed(const std::string& session, const std::string& trigger) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  const std::string description(1024, 'd');
  for (int i = 0; i <= 40; ++i) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const std::string id = i == 0 ? kToggleId : "voxkite-other-" + std::to_string(i);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(description.c_str()));
    g_variant_builder_add(&props, "{sv}", "trigger_description",
                          g_variant_new_string(i == 0 ? trigger.c_str() : "CTRL+F1"));
    g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
  }
  return g_variant_new("(o@a(sa{sv}))", session.c_str(), g_variant_builder_end(&list));
}

std::string toggle_trigger(PortalKeys& keys) {
  for (const auto& t : keys.assigned())
    if (t.asked == "CTRL+SHIFT+space") return t.assigned;
  return "(not bound)";
}

bool toggle_given(PortalKeys& keys, const std::string& trigger, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (toggle_trigger(keys) != trigger && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return toggle_trigger(keys) == trigger;
}

TEST(PortalKeysChanged, ANewTriggerIsReportedAndTheSignalsLeaveNothingBehind) {
  WorkingPortal portal;
  auto keys = make_portal_keys(300ms);
  ASSERT_TRUE(keys) << keys.error();
  auto got = std::make_shared<Received>();
  ASSERT_TRUE((*keys)->register_chord(Chord{kChordCtrl | kChordShift, "Space"}, [got](ShortcutState s) {
    if (s == ShortcutState::Pressed) got->add("toggle");
  }));
  ASSERT_TRUE(answered(**keys));
  ASSERT_EQ(toggle_trigger(**keys), "CTRL+SHIFT+space");
  std::string session;
  {
    std::lock_guard lock(portal.mutex);
    session = portal.last_session;
  }

  // The first one read makes what the road keeps for good (the trigger's entry, the
  // connection's buffers): counted from after it.
  portal.emit("ShortcutsChanged", shortcuts_changed(session, "CTRL+ALT+0"));
  ASSERT_TRUE(toggle_given(**keys, "CTRL+ALT+0"));
  const std::size_t before = bytes_in_use();
  constexpr int kSignals = 300;  // each near 50 KiB on the bus
  for (int i = 1; i <= kSignals; ++i)
    portal.emit("ShortcutsChanged", shortcuts_changed(session, "CTRL+ALT+" + std::to_string(i)));
  ASSERT_TRUE(toggle_given(**keys, "CTRL+ALT+" + std::to_string(kSignals))) << toggle_trigger(**keys);
  const std::size_t after = bytes_in_use();
  // Kept, the signals would hold over 12 MiB; read and let go, about nothing.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{2} << 20)
      << "the road kept " << (after - before) / 1024 << " KiB of " << kSignals << " signals";

  // Another session's change (another program's, or one of ours the portal closed)
  // gives our toggle nothing; the press after it comes in the same order.
  portal.emit("ShortcutsChanged", shortcuts_changed("/org/freedesktop/portal/desktop/session/other/s9", "F12"));
  portal.press(kToggleId, true);
  ASSERT_TRUE(got->wait_for("toggle"));
  EXPECT_EQ(toggle_trigger(**keys), "CTRL+ALT+" + std::to_string(kSignals));
}

}  // namespace
}  // namespace voxkite::platform
