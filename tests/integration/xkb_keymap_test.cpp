// Which key types a keysym in a keyboard map of several layouts, read in the active
// one: the lookup the Wayland key roads make in the map the compositor applies.
#include "platform/wayland/xkb_keymap.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace voxkite::platform::wayland {
namespace {

struct Map {
  explicit Map(const char* layouts, const char* variants) {
    context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    const xkb_rule_names names{"evdev", "pc105", layouts, variants, ""};
    keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  ~Map() {
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
  }
  xkb_context* context;
  xkb_keymap* keymap;
};

// Evdev codes plus 8 (xkb's): US "v" 55, "c" 54, "." 60, "i" 31, Control_L 37,
// Shift_L 50, Insert 118.
TEST(FindKey, TheKeyIsTheOneThatTypesItInTheActiveLayoutElseInAnother) {
  struct Case {
    const char* layouts;
    const char* variants;
    xkb_layout_index_t active;
    xkb_keysym_t sym;
    std::optional<MappedKey> key;
  };
  const Case cases[] = {
      {"us", "", 0, XKB_KEY_v, MappedKey{55, false, 0}},
      {"us", "dvorak", 0, XKB_KEY_v, MappedKey{60, false, 0}},  // US "." key
      {"us", "dvorak", 0, XKB_KEY_c, MappedKey{31, false, 0}},  // US "i" key
      {"us", "dvorak", 0, XKB_KEY_V, MappedKey{60, true, 0}},
      {"us", "dvorak", 0, XKB_KEY_Control_L, MappedKey{37, false, 0}},
      {"ru", "", 0, XKB_KEY_v, std::nullopt},
      {"ru", "", 0, XKB_KEY_Insert, MappedKey{118, false, 0}},
      // A Latin layout second: its key, found in its group.
      {"ru,us", "", 0, XKB_KEY_v, MappedKey{55, false, 1}},
      {"ru,us", ",dvorak", 0, XKB_KEY_v, MappedKey{60, false, 1}},
      // Of several, the key at the US place (Dvorak's "v" is the US "." key, which GTK
      // would read as its emoji shortcut through the US layout).
      {"ru,us,us", ",dvorak,", 0, XKB_KEY_v, MappedKey{55, false, 2}},
      {"ru,us,us", ",,dvorak", 0, XKB_KEY_c, MappedKey{54, false, 1}},
      // The active layout first, whichever group it is.
      {"us,us", "dvorak,", 1, XKB_KEY_v, MappedKey{55, false, 1}},
      {"us,us", "dvorak,", 0, XKB_KEY_v, MappedKey{60, false, 0}},
      {"us,ru", "dvorak,", 1, XKB_KEY_v, MappedKey{60, false, 0}},
      // Keys that have one group only (modifiers) are read in any.
      {"us,ru", "", 1, XKB_KEY_Shift_L, MappedKey{50, false, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layouts) + " (" + c.variants + ") active " + std::to_string(c.active));
    Map map(c.layouts, c.variants);
    ASSERT_TRUE(map.keymap);
    EXPECT_EQ(find_key(map.keymap, c.sym, c.active), c.key);
  }
}

TEST(FindKey, WithoutShiftOnlyFirstLevelsCount) {
  Map map("us", "");
  ASSERT_TRUE(map.keymap);
  EXPECT_EQ(find_key(map.keymap, XKB_KEY_V, 0, false), std::nullopt);
  EXPECT_EQ(find_key(map.keymap, XKB_KEY_V, 0, true), (MappedKey{55, true, 0}));
}

}  // namespace
}  // namespace voxkite::platform::wayland
