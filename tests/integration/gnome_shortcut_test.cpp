// The toggle's custom shortcut in GNOME's keyboard settings (a keyfile settings
// backend in a folder of the test's): added beside the user's own shortcuts, updated
// in place when added again, and GNOME's accelerator text of a combination.
#include <gtest/gtest.h>

#include "platform/gnome/gnome_shortcut.hpp"
#include "tests/support/temp_dir.hpp"

#include <gio/gio.h>

#include <cstdlib>

namespace voxkite::platform {
namespace {

TEST(GnomeShortcut, AddedBesideTheUsersOwnAndUpdatedInPlace) {
  test::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  // The user has a shortcut of their own already.
  GSettings* list = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
  const gchar* theirs[] = {"/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/", nullptr};
  ASSERT_TRUE(g_settings_set_strv(list, "custom-keybindings", theirs));
  g_settings_sync();
  EXPECT_EQ(gnome_custom_shortcut(), std::nullopt);

  DesktopShortcut toggle{"VoxKite: start or stop dictation", "'/opt/Vox Kite/VoxKite' --toggle-dictation",
                         gnome_binding(Chord{kChordCtrl | kChordShift, "Space"})};
  EXPECT_EQ(toggle.binding, "<Control><Shift>space");
  ASSERT_TRUE(add_gnome_custom_shortcut(toggle));
  toggle.binding = gnome_binding(Chord{kChordSuper, "F9"});
  ASSERT_TRUE(add_gnome_custom_shortcut(toggle));  // again, another key
  EXPECT_EQ(gnome_custom_shortcut(), toggle);

  gchar** paths = g_settings_get_strv(list, "custom-keybindings");
  ASSERT_EQ(g_strv_length(paths), 2u);
  EXPECT_STREQ(paths[0], theirs[0]);
  EXPECT_STREQ(paths[1], "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/voxkite-toggle/");
  g_strfreev(paths);
  g_object_unref(list);
  EXPECT_EQ(gnome_binding(Chord{0, "NoSuchKey"}), "");
}

}  // namespace
}  // namespace voxkite::platform
