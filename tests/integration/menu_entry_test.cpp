// An installation's menu entry: the template its package carries, filled in with the
// folder it was unpacked into (a folder name with a space or a "$" included), written
// at a first start and again only when the folder moved; a build folder without a
// template registers nothing.
#include "shell/gtk/url_scheme.hpp"

#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace voxkite;

TEST(MenuEntry, TheTemplateIsFilledInWithTheInstallationFolder) {
  test::TempDir dir;
  const auto apps = dir / "data" / "applications";
  const std::string tmpl =
      "[Desktop Entry]\nType=Application\nName=VoxKite\nExec=VoxKite --minimized\nIcon=share/icons/voxkite.png\n"
      "[Desktop Action Settings]\nExec=VoxKite --settings\n";
  auto install = [&](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "share" / "applications");
    EXPECT_TRUE(fs::write_file_atomic(folder / shell::gtk::kMenuTemplate, tmpl, 0644));
    return folder / "VoxKite-main";
  };
  const auto first = dir / "opt" / "Vox Kite $HOME";
  auto made = shell::gtk::register_menu_entry(install(first), apps);
  ASSERT_TRUE(made && *made) << (made ? "no entry" : made.error());
  EXPECT_EQ(**made, apps / "voxkite.desktop");
  EXPECT_EQ(fs::read_file(**made).value_or(""),
            "[Desktop Entry]\nType=Application\nName=VoxKite\nExec=\"" + (first / "VoxKite").string().replace(
                (first / "VoxKite").string().find('$'), 1, "\\\\$") +
                "\" --minimized\nIcon=" + (first / "share/icons/voxkite.png").string() +
                "\n[Desktop Action Settings]\nExec=VoxKite --settings\n");

  // The same folder again: the entry is left as it is.
  const auto written = std::filesystem::last_write_time(**made);
  const auto inode = [&] {
    struct stat st {};
    ::stat((**made).c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  ASSERT_TRUE(shell::gtk::register_menu_entry(first / "VoxKite-main", apps));
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(std::filesystem::last_write_time(**made), written);

  // Moved: the entry follows the folder.
  const auto moved = dir / "elsewhere";
  ASSERT_TRUE(shell::gtk::register_menu_entry(install(moved), apps));
  EXPECT_NE(fs::read_file(**made).value_or("").find("Exec=\"" + (moved / "VoxKite").string() + "\" --minimized\n"),
            std::string::npos);

  // A build folder holds no template: nothing is registered.
  test::TempDir other;
  auto none = shell::gtk::register_menu_entry(other / "build" / "VoxKite", other / "applications");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(other / "applications"));
}

// KWin matches an entry's Exec with the client's own file, and the menu entry names the
// launcher: the interfaces the template asks for go into a hidden entry naming the
// program, which follows the program's folder as the menu entry does.
TEST(MenuEntry, WaylandInterfacesAreAskedForByAnEntryNamingTheProgramItself) {
  test::TempDir dir;
  const auto apps = dir / "data" / "applications";
  auto install = [&](const std::filesystem::path& folder, std::string extra) {
    std::filesystem::create_directories(folder / "share" / "applications");
    EXPECT_TRUE(fs::write_file_atomic(folder / shell::gtk::kMenuTemplate,
                                      "[Desktop Entry]\nType=Application\nName=VoxKite\nExec=VoxKite\n" + extra +
                                          "[Desktop Action Settings]\nExec=VoxKite --settings\n",
                                      0644));
    return folder / "VoxKite-main";
  };
  const auto grant = apps / shell::gtk::kGrantEntry;
  const auto first = dir / "opt" / "Vox Kite";
  ASSERT_TRUE(shell::gtk::register_menu_entry(install(first, "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"), apps));
  EXPECT_EQ(fs::read_file(grant).value_or(""),
            "[Desktop Entry]\nType=Application\nName=VoxKite\nExec=\"" + (first / "VoxKite-main").string() +
                "\"\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n");
  EXPECT_NE(fs::read_file(apps / "voxkite.desktop").value_or("").find("Exec=\"" + (first / "VoxKite").string() + "\"\n"),
            std::string::npos)
      << "the menu still starts the launcher";

  const auto moved = dir / "elsewhere";
  ASSERT_TRUE(shell::gtk::register_menu_entry(install(moved, "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"), apps));
  EXPECT_NE(fs::read_file(grant).value_or("").find("Exec=\"" + (moved / "VoxKite-main").string() + "\"\n"),
            std::string::npos);

  // A key in an action group, or none at all, asks for nothing.
  EXPECT_FALSE(shell::gtk::grant_entry_from_template(
      "[Desktop Entry]\nExec=VoxKite\n[Desktop Action A]\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n",
      first / "VoxKite-main"));
  EXPECT_FALSE(shell::gtk::grant_entry_from_template("[Desktop Entry]\nExec=VoxKite\n", first / "VoxKite-main"));
}
