// The paste and copy keys on the keyboard layouts users set (with setxkbmap, as an X
// desktop does), each case set on this test's own display before it runs: a dictation
// into a GTK entry and into xterm lands once and the earlier clipboard comes back, a
// polish that reads the selection by the copy keys replaces it once, and afterwards the
// keyboard is the user's as before (the same layout, the same active group, no key
// added) and types that layout's letters. One program goes through the layouts one
// after the other: the keymap changes while it runs.
// display: private
#include "tests/integration/insertion_on_x.hpp"

#include <array>

// Raw Xlib and XKB, declared here as the fixture's header does (their macros clash
// with the test libraries' names).
extern "C" {
int XDisplayKeycodes(void*, int*, int*);
unsigned long* XGetKeyboardMapping(void*, unsigned char, int, int*);
int XFree(void*);
int XTestFakeKeyEvent(void*, unsigned int, int, unsigned long);
struct XkbStateRecord {  // XkbStateRec
  unsigned char group, locked_group;
  unsigned short base_group, latched_group;
  unsigned char mods, base_mods, latched_mods, locked_mods, compat_state, grab_mods, compat_grab_mods, lookup_mods,
      compat_lookup_mods;
  unsigned short ptr_buttons;
};
int XkbGetState(void*, unsigned int, XkbStateRecord*);
int XkbLockGroup(void*, unsigned int, unsigned int);
int XChangeKeyboardMapping(void*, int, int, unsigned long*, int);
}

namespace voxkite::insertion {
namespace {

constexpr unsigned kCoreKeyboard = 0x100;  // XkbUseCoreKbd
// The key right of the home row's middle on a PC keyboard (US "y"): a letter on every
// layout below, a different one on each.
constexpr unsigned kProbeKey = 29;

struct Layout {
  const char* name;
  std::vector<std::string> setxkbmap;  // the arguments that set it
  const char* probe;                   // what kProbeKey types on it
  // The group the user switches to between the dictation's start and its paste (a
  // dictation's target is taken at its start).
  std::optional<unsigned> switch_to = std::nullopt;
};
const Layout kLayouts[] = {
    {"ru alone (no key types a Latin letter)", {"-layout", "ru", "-variant", ""}, "\xd0\xbd"},  // н
    {"de", {"-layout", "de", "-variant", ""}, "z"},
    {"us(dvorak)", {"-layout", "us", "-variant", "dvorak"}, "f"},
    {"ru,us with Russian active", {"-layout", "ru,us", "-variant", ","}, "\xd0\xbd"},
    {"ru,us switched to us during the dictation", {"-layout", "ru,us", "-variant", ","}, "y", 1},
};

// What the user's keyboard is: the layout's names, the active group and every key's
// keysyms.
struct Keyboard {
  std::string names;
  int group = -1;
  int min_keycode = 0, per_keycode = 0;
  std::vector<unsigned long> keysyms;
  bool operator==(const Keyboard&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Keyboard& k) {
  out << k.names << "group " << k.group << ", keysyms:";
  for (std::size_t i = 0; i < k.keysyms.size(); ++i)
    if (k.keysyms[i]) out << " " << i << "=" << std::hex << k.keysyms[i] << std::dec;
  return out;
}

class OnLayouts : public InsertionOnX {
 public:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(display_);
    InsertionOnX::SetUp();
  }
  void TearDown() override {
    EXPECT_TRUE(set_layout({"-layout", "us", "-variant", ""}));
    InsertionOnX::TearDown();
    if (display_) XCloseDisplay(display_);
  }

  // The X server compiles a layout into a file named after the display number, which
  // a server of another test session with the same number may write at the same
  // moment: that load fails and the next one succeeds. The layout starts in its first
  // group, as a desktop's does (the server keeps a group locked before, and reports it
  // until the next key event).
  bool set_layout(const std::vector<std::string>& args) {
    std::string command = "setxkbmap";
    for (const auto& a : args) command += " '" + a + "'";
    bool set = false;
    for (int attempt = 0; attempt < 5 && !set; ++attempt) set = std::system(command.c_str()) == 0;
    XkbLockGroup(display_, kCoreKeyboard, 0);
    XSync(display_, 0);
    return set && pump_until([&] { return keyboard().group == 0; });
  }

  Keyboard keyboard() {
    Keyboard out;
    if (FILE* query = popen("setxkbmap -query", "r")) {
      std::array<char, 256> line;
      while (std::fgets(line.data(), line.size(), query)) out.names += line.data();
      pclose(query);
    }
    XkbStateRecord state{};
    if (XkbGetState(display_, kCoreKeyboard, &state) == 0) out.group = state.group;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display_, &min, &max);
    if (unsigned long* syms = XGetKeyboardMapping(display_, static_cast<unsigned char>(min), max - min + 1, &per)) {
      out.keysyms.assign(syms, syms + (max - min + 1) * per);
      XFree(syms);
    }
    out.min_keycode = min;
    out.per_keycode = per;
    return out;
  }

  // What the session was told so far is forgotten: each layout's case reads its own.
  void forget_session() {
    std::lock_guard lock(session.mutex);
    session.calls.clear();
    session.written = false;
    session.idle = true;
  }

  // The user types a key (the server's XTest keyboard stands for theirs here).
  void type(unsigned keycode) {
    XTestFakeKeyEvent(display_, keycode, 1, 0);
    XTestFakeKeyEvent(display_, keycode, 0, 0);
    XSync(display_, 0);
  }

  void* display_ = nullptr;
};

TEST_F(OnLayouts, ADictationIntoAGtkEntryLandsOnceAndTheLayoutTypesItsLettersAfter) {
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_TRUE(set_layout(layout.setxkbmap));
    forget_session();
    auto target = front_target("entry");
    ASSERT_TRUE(clipboard->set_text("the user's earlier text"));
    inserter->capture_dictation_target(app);
    if (layout.switch_to) {
      XkbLockGroup(display_, kCoreKeyboard, *layout.switch_to);
      XSync(display_, 0);
      ASSERT_TRUE(pump_until([&] { return keyboard().group == static_cast<int>(*layout.switch_to); }));
    }
    const Keyboard before = keyboard();
    ASSERT_FALSE(before.keysyms.empty());
    test::LogCapture log;
    apply("dictated words");
    EXPECT_TRUE(pump_until([&] { return target->text() == "dictated words"; })) << target->text().value_or("<none>");
    EXPECT_TRUE(pump_until([&] { return std::ranges::count(log.out(), "[zerin] toast:show \"Pasted ✓\"") == 1; }))
        << ::testing::PrintToString(log.err());
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == "the user's earlier text"; }, 5s));
    EXPECT_FALSE(session.called("toast")) << journal_text();
    // The keyboard is the user's again (a key the paste borrowed is given back).
    EXPECT_TRUE(pump_until([&] { return keyboard() == before; }, 10s)) << "before: " << before << "\nafter: " << keyboard();
    type(kProbeKey);
    EXPECT_TRUE(pump_until([&] { return target->text() == std::string("dictated words") + layout.probe; }))
        << target->text().value_or("<none>");
  }
}

TEST_F(OnLayouts, ADictationIntoAnXtermLandsOnce) {
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_TRUE(set_layout(layout.setxkbmap));
    forget_session();
    const Keyboard before = keyboard();
    dictate_into_terminal({"xterm", "-geometry", "80x10", "-e"}, "XTerm", "dictated into xterm");
    EXPECT_TRUE(pump_until([&] { return keyboard() == before; }, 10s)) << "before: " << before << "\nafter: " << keyboard();
  }
}

// The polish reads the selection by the copy keys (the accessibility layer shows no
// selection) and pastes the polished text over it.
TEST_F(OnLayouts, APolishByTheCopyKeysReplacesTheSelectionOnce) {
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_TRUE(set_layout(layout.setxkbmap));
    forget_session();
    const Keyboard before = keyboard();
    auto a11y = std::make_shared<platform::fake::FakeAccessibility>();
    a11y->set_element(platform::FocusedElement{platform::ElementKind::Edit, false});
    polish_text_view(*this, a11y);
    EXPECT_TRUE(pump_until([&] { return keyboard() == before; }, 10s)) << "before: " << before << "\nafter: " << keyboard();
  }
}

// A key borrowed for a character goes back at the latest when the key synthesis ends,
// unless the user's keymap has taken it meanwhile (a layout tool mapped it). The
// session that borrowed it stays open until the user's change, so that the key is
// still borrowed then.
TEST_F(OnLayouts, ABorrowedKeyGoesBackWithTheSynthUnlessTheUserMappedItMeanwhile) {
  constexpr unsigned long kF20 = 0xffc9;
  struct Case {
    const char* name;
    bool user_maps_it;
  };
  for (const Case& c : {Case{"left as it was", false}, Case{"mapped by the user meanwhile", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_layout({"-layout", "ru", "-variant", ""}));
    const Keyboard before = keyboard();
    auto synth = platform::system_key_synth();
    auto session = synth->open_session();
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE((*session)->click_character(U'v'));
    // The key that was borrowed: the one that is not as before.
    int borrowed = 0;
    const Keyboard during = keyboard();
    ASSERT_EQ(during.keysyms.size(), before.keysyms.size());
    for (std::size_t i = 0; i < during.keysyms.size() && !borrowed; ++i)
      if (during.keysyms[i] != before.keysyms[i]) borrowed = during.min_keycode + static_cast<int>(i) / during.per_keycode;
    ASSERT_NE(borrowed, 0) << "no key was borrowed";
    Keyboard expected = before;
    if (c.user_maps_it) {
      unsigned long sym = kF20;
      XChangeKeyboardMapping(display_, borrowed, 1, &sym, 1);
      XSync(display_, 0);
      expected = keyboard();
      ASSERT_EQ(expected.keysyms[static_cast<std::size_t>((borrowed - expected.min_keycode) * expected.per_keycode)], kF20);
    }
    session->reset();
    synth.reset();
    EXPECT_EQ(keyboard(), expected) << "before: " << before << "\nafter: " << keyboard();
  }
}

}  // namespace
}  // namespace voxkite::insertion
