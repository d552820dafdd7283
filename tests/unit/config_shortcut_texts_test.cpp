// save_settings before anything registers the shortcuts: the toggle and polish texts
// are stored normalised, and a text the registration would refuse is refused now.
#include "src/settings/config.hpp"
#include "src/settings/hotkeys.hpp"
#include "tests/unit/config_test_support.hpp"

#include <gtest/gtest.h>

using namespace voxkite;
using voxkite::test::DataHome;
using voxkite::test::LogCapture;

TEST(SettingsShortcutTexts, StoredAsRegistrationReadsThemOrRefused) {
  struct Case {
    std::string hotkey, polish;
    std::optional<std::string> stored_hotkey, stored_polish;  // none: refused
  };
  const Case cases[] = {
      {"  Ctrl + Shift + Space ", " Ctrl+Shift+E  ", "Ctrl+Shift+Space", "Ctrl+Shift+E"},
      {"Opt+Space", "CmdOrCtrl + option + E", "Alt+Space", "CmdOrCtrl+Alt+E"},
      {"Ctrl+Shift+Nonsense", "Ctrl+Shift+E", std::nullopt, std::nullopt},
      {"Ctrl+Shift+Space", "Ctrl++", std::nullopt, std::nullopt},
      {"Ctrl+Shift+Space", "Ctrl+Shift+E+F", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotkey + " / " + c.polish);
    DataHome home;
    ConfigState state;
    state.replace(ZerinConfig::defaults());
    state.set_save_path(home.logged_out_config());
    SettingsHooks hooks;  // no shortcut registration yet
    SettingsContext ctx{state, home.ctx, hooks};
    SaveSettingsArgs args;
    args.hotkey = c.hotkey;
    args.recording_mode = "both";
    args.push_to_talk_hotkey = "AltRight";
    args.cancel_hotkey = "Escape";
    args.polish_hotkey = c.polish;
    LogCapture logs;
    auto r = save_settings(ctx, args);
    if (!c.stored_hotkey) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), hotkeys::kInvalidHotkeySentence);
      EXPECT_FALSE(std::filesystem::exists(home.logged_out_config()));
      EXPECT_EQ(state.snapshot().hotkey, ZerinConfig::defaults().hotkey);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(state.snapshot().hotkey, *c.stored_hotkey);
    EXPECT_EQ(state.snapshot().polish_hotkey, *c.stored_polish);
    auto saved = json::parse_value(*fs::read_file(home.logged_out_config()));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["hotkey"], *c.stored_hotkey);
    EXPECT_EQ((*saved)["polish_hotkey"], *c.stored_polish);
  }
}
