// link: voxkite_test_pointer
// Dictated text into Wayland-native applications on a headless sway with XWayland (as
// sway runs by default), by the roads the session layer chooses there: the virtual
// keyboard with the clipboard through data control and the target from sway's IPC;
// or, as on desktops that name no window, the accessibility layer, where a window it
// does not see is a target of unknown kind. The user's earlier copy is made as a
// Wayland user makes it, in a Wayland-native program.
#include "platform/session_facilities.hpp"
#include "platform/wayland_roads.hpp"
#include "base/fs.hpp"
#include "src/dictation/insertion.hpp"
#include "src/dictation/selection_polish.hpp"
#include "tests/support/foreign_targets.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/insertion_session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sway_session.hpp"
#include "tests/support/text_target.hpp"
#include "tests/wayland/virtual_pointer.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace voxkite::insertion {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using test::pump_until;

const bool g_target = test::run_target_if_asked();

constexpr char kDictated[] = "Grüße aus Köln — naïve café.";

class InsertionOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sway = test::SwaySession::start(why, std::chrono::seconds(20), true);
    ASSERT_TRUE(sway) << why;
    sway->export_environment();
    // The roads the program takes here; the keyboard comes first among them (a seat
    // without one gives no window the focus).
    platform::MainThread main{[this](std::function<void()> work) { return app.run_on_main_thread(std::move(work)).has_value(); },
                              [this] { return app.on_main_thread(); }};
    const auto session_now = platform::detect_session(platform::system_session_probe());
    ASSERT_TRUE(session_now.x_display) << "XWayland is not there";
    facilities = std::make_shared<platform::SessionFacilities>(
        platform::choose_facilities({.session = session_now, .main_thread = main, .program = "VoxKite"}));
    ASSERT_EQ(facilities->road(platform::Facility::PasteKeys).name, "Wayland virtual keyboard");
    ASSERT_EQ(facilities->road(platform::Facility::Clipboard).name, "Wayland data control");
    ASSERT_EQ(facilities->road(platform::Facility::Focus).name, "sway IPC");
    keys = facilities->key_synth();
    focus = facilities->focus();
    clipboard = facilities->clipboard();
    Timings timings;
    timings.restore_limit = 10s;  // far beyond the tests' waits: a restore seen shows the fetch was noticed
    timings.probe_limit = 5s;
    make(timings, true);
  }
  void TearDown() override {
    EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s)) << "a job of the inserter still runs";
  }

  void make(Timings timings, bool with_keys) {
    inserter = Inserter::create({focus, a11y, with_keys ? keys : nullptr, clipboard, false}, session.hooks(), timings);
  }

  // A Wayland-native GTK entry in front, with the focus, visible to the accessibility layer.
  std::unique_ptr<test::Process> front_entry(const std::string& kind = "entry") {
    auto env = sway->client_environment();
    env.push_back("VOXKITE_INSERTION_TARGET=" + kind);
    auto target = std::make_unique<test::Process>(std::vector<std::string>{"/proc/self/exe"}, env, true);
    EXPECT_TRUE(pump_until([&] { return target->ready(); }, 20s)) << "the entry never got the focus";
    EXPECT_TRUE(pump_until([&] {
      auto front = focus->foreground_window();
      return front && focus->window_process(*front) == target->pid();
    }, 20s)) << "the focus road does not name the entry the focused window";
    EXPECT_TRUE(pump_until([&] { return a11y->focused_element(target->pid()).has_value(); }, 20s))
        << "the entry is not visible to the accessibility layer";
    return target;
  }

  // The user's copy in another Wayland-native program, and what a paste now gets.
  void copy_as_user(const std::string& text) {
    FILE* p = popen("wl-copy", "w");
    ASSERT_TRUE(p);
    fwrite(text.data(), 1, text.size(), p);
    ASSERT_EQ(pclose(p), 0);
  }
  std::optional<std::string> pasted_now() {
    FILE* p = popen("timeout 5 wl-paste --no-newline", "r");
    if (!p) return std::nullopt;
    std::string out;
    char chunk[4096];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
    return pclose(p) == 0 ? std::optional(out) : std::nullopt;
  }

  // apply_result on a job thread while this thread runs the main loop (the keys go
  // out on it).
  void apply(std::string text) {
    session.polish_again();
    EXPECT_TRUE(test::beside_main_loop([&] { inserter->apply_result(app, text, std::nullopt, std::nullopt); }, 30s));
  }

  std::unique_ptr<test::SwaySession> sway;
  std::shared_ptr<platform::SessionFacilities> facilities;
  std::shared_ptr<platform::KeySynth> keys;
  std::shared_ptr<platform::Focus> focus;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Accessibility> a11y = platform::system_accessibility();
  test::InsertionSession session;
  test::LoopApp app;
  std::shared_ptr<Inserter> inserter;
};

TEST_F(InsertionOnWayland, SwayWithoutXWaylandGetsTheWaylandRoads) {
  platform::RoadContext context{
      .session = platform::Session{.server = platform::DisplayServer::Wayland, .compositor = platform::Compositor::Wlroots},
      .main_thread = {},
      .program = "VoxKite"};
  auto f = platform::choose_facilities(context);
  EXPECT_EQ(f.road(platform::Facility::PasteKeys).name, "Wayland virtual keyboard");
  EXPECT_EQ(f.road(platform::Facility::Clipboard).name, "Wayland data control");
  EXPECT_EQ(f.road(platform::Facility::Focus).name, "sway IPC");
  for (auto which : {platform::Facility::PasteKeys, platform::Facility::Clipboard, platform::Facility::Focus})
    EXPECT_EQ(f.road(which).state, platform::Road::State::Works) << platform::facility_key(which);
}

TEST_F(InsertionOnWayland, ADictationLandsOnceByThePasteKeysAndTheUsersClipboardComesBack) {
  auto entry = front_entry();
  copy_as_user("the user's earlier copy");
  inserter->capture_dictation_target(app);
  ASSERT_TRUE(session.target);
  test::LogCapture log;
  apply(kDictated);
  EXPECT_TRUE(pump_until([&] { return entry->text() == kDictated; })) << entry->text().value_or("<nothing>");
  // Any read of the clipboard meanwhile would count as the target asking again: wait
  // for the restore to be done first.
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s));
  EXPECT_EQ(pasted_now(), "the user's earlier copy");
  EXPECT_EQ(entry->text(), kDictated) << "pasted once";
  EXPECT_THAT(log.out(), Contains("[zerin] FR-D-15a focus: class=voxkite-target focused_control=true via=uia → paste"));
  EXPECT_THAT(log.out(), Contains("[zerin] FR-D-15 the pasted text was fetched (the compositor does not say by whom)"));
  EXPECT_FALSE(session.called("toast")) << "no notice for a paste that landed";
}

TEST_F(InsertionOnWayland, WithoutAKeyRoadTheTextGoesInThroughAccessibilityAndTheClipboardIsUntouched) {
  Timings timings;
  timings.probe_limit = 5s;
  make(timings, false);
  auto entry = front_entry();
  copy_as_user("the user's earlier copy");
  inserter->capture_dictation_target(app);
  const std::string text = std::string(kDictated) + " é 日本";
  apply(text);
  EXPECT_TRUE(pump_until([&] { return entry->text() == text; })) << entry->text().value_or("<nothing>");
  EXPECT_EQ(pasted_now(), "the user's earlier copy");
  EXPECT_FALSE(session.called("toast"));
}

TEST_F(InsertionOnWayland, ATenThousandCharacterTextLandsWhole) {
  auto entry = front_entry();
  std::string text;
  const std::string_view source = kDictated;
  for (std::size_t chars = 0, i = 0; chars < 10000; ++chars) {
    do text += source[i++ % source.size()];
    while ((static_cast<unsigned char>(source[i % source.size()]) & 0xc0) == 0x80);
  }
  inserter->capture_dictation_target(app);
  apply(text);
  EXPECT_TRUE(pump_until([&] { return entry->text() == text; }, 20s)) << entry->text().value_or("<nothing>").size();
}

// GNOME and KDE name no window to other programs: the accessibility bus's active
// application stands for the window in front, and the text goes in through the bus.
TEST_F(InsertionOnWayland, TheAccessibilityBusNamesTheActiveApplicationAndTakesTheText) {
  focus = platform::accessibility_focus();
  Timings timings;
  timings.probe_limit = 5s;
  make(timings, false);
  auto first = front_entry();
  EXPECT_TRUE(pump_until([&] { return focus->foreground_window() == platform::WindowId(first->pid()); }));
  EXPECT_EQ(focus->window_class(first->pid()), "voxkite-target");
  inserter->capture_dictation_target(app);
  ASSERT_EQ(session.target, (FocusToken{platform::WindowId(first->pid()), platform::WindowId(first->pid())}));
  apply("first");
  EXPECT_TRUE(pump_until([&] { return first->text() == "first"; })) << first->text().value_or("<nothing>");

  // Another application in front while the text was made: the user left the target.
  auto second = front_entry();
  EXPECT_TRUE(pump_until([&] { return focus->foreground_window() == platform::WindowId(second->pid()); }));
  session.target = FocusToken{platform::WindowId(first->pid()), std::nullopt};
  apply("second");
  EXPECT_TRUE(session.called("toast 3200: " + std::string(kCopiedClickField)));
  EXPECT_EQ(first->text(), "first");
  EXPECT_EQ(second->text().value_or(""), "");
}

// A Wayland-native VTE terminal (xfce4-terminal) running a program that traps SIGINT,
// shows "quick brown" and records what it reads.
struct WaylandTerminal {
  test::TempDir dir;
  std::filesystem::path typed = dir.path() / "typed";
  std::filesystem::path signals = dir.path() / "signals";
  std::unique_ptr<test::Process> process;
  std::string contents() const { return voxkite::fs::read_file(typed).value_or(""); }
};

std::unique_ptr<WaylandTerminal> start_terminal(const test::SwaySession& sway, platform::Focus& focus) {
  auto t = std::make_unique<WaylandTerminal>();
  std::vector<std::string> launch = {"xfce4-terminal", "--disable-server", "--hide-menubar", "--hide-toolbar",
                                     "--hide-scrollbar", "--geometry", "60x8", "-x"};
  for (auto& word : test::sigint_trapping_program(t->typed, t->signals)) launch.push_back(std::move(word));
  auto env = sway.client_environment();
  env.push_back("XDG_CONFIG_HOME=" + t->dir.path().string());
  t->process = std::make_unique<test::Process>(launch, env, false);
  const bool up = pump_until([&] {
    auto window = focus.foreground_window();
    return window && focus.window_class(*window) == "xfce4-terminal" && std::filesystem::exists(t->typed);
  }, 60s);  // a terminal starts slowly on a busy machine
  return up ? std::move(t) : nullptr;
}

// The text arrives by Control+Shift+V (Control+V would go to the program).
TEST_F(InsertionOnWayland, AVteTerminalTakesTheTextByItsPasteKey) {
  if (!std::filesystem::exists("/usr/bin/xfce4-terminal")) GTEST_SKIP() << "no xfce4-terminal";
  auto terminal = start_terminal(*sway, *focus);
  ASSERT_TRUE(terminal) << "the terminal did not come up in front";
  copy_as_user("earlier");
  inserter->capture_dictation_target(app);
  test::LogCapture log;
  apply("dictated into vte");
  EXPECT_TRUE(pump_until([&] { return terminal->contents() == "dictated into vte"; })) << terminal->contents();
  EXPECT_THAT(log.out(), Contains("[zerin] FR-D-15a focus: class=xfce4-terminal focused_control=true via=class → paste"));
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s));
  EXPECT_EQ(pasted_now(), "earlier");
  EXPECT_FALSE(std::filesystem::exists(terminal->signals)) << "the program got SIGINT";
}

// Where sway shows the window of `app_id`: its content's top left corner.
std::optional<std::pair<int, int>> content_corner(const test::SwaySession& sway, const std::string& app_id) {
  FILE* p = popen(("SWAYSOCK=" + sway.ipc_socket() + " swaymsg -r -t get_tree").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
  pclose(p);
  std::optional<std::pair<int, int>> corner;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
    if (node.value("app_id", nlohmann::json()).is_string() && node["app_id"] == app_id)
      corner = std::pair{node["rect"]["x"].get<int>() + node["window_rect"]["x"].get<int>(),
                         node["rect"]["y"].get<int>() + node["window_rect"]["y"].get<int>()};
    for (const char* children : {"nodes", "floating_nodes"})
      if (node.contains(children))
        for (const auto& child : node[children]) walk(child);
  };
  auto tree = nlohmann::json::parse(out, nullptr, false);
  if (!tree.is_discarded()) walk(tree);
  return corner;
}

// A polish of the terminal's selection copies it with Control+Shift+C where the
// accessibility layer does not give it (Control+C would interrupt the program) and
// puts the result back by the terminal's paste key.
TEST_F(InsertionOnWayland, APolishInAVteTerminalNeverInterruptsItsProgram) {
  if (!std::filesystem::exists("/usr/bin/xfce4-terminal")) GTEST_SKIP() << "no xfce4-terminal";
  std::string why;
  auto pointer = test::VirtualPointer::create(why);
  ASSERT_TRUE(pointer) << why;
  auto terminal = start_terminal(*sway, *focus);
  ASSERT_TRUE(terminal) << "the terminal did not come up in front";
  // A double click on the first word ("quick") selects it, as a user would.
  ASSERT_TRUE(pump_until([&] {
    std::this_thread::sleep_for(100ms);  // let the terminal draw its first line
    auto corner = content_corner(*sway, "xfce4-terminal");
    if (!corner || !pointer->click(corner->first + 12, corner->second + 8, 1280, 720, 2)) return false;
    FILE* p = popen("timeout 5 wl-paste --primary --no-newline 2>/dev/null", "r");
    std::string out;
    char chunk[256];
    for (std::size_t n; p && (n = fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
    if (p) pclose(p);
    return out == "quick";
  }, 20s)) << "no selection made in the terminal";

  copy_as_user("earlier");
  auto hooks = session.polish_hooks();
  hooks.has_saved_session = [] { return true; };
  std::vector<std::string> sent;
  hooks.polish_written_text = [&](const Profile&, const std::string& text) -> api::ApiResult<std::string> {
    sent.push_back(text);
    return std::string("QUICK");
  };
  auto polish = selection_polish::SelectionPolish::create(inserter, hooks, {});
  session.polishing = false;
  ASSERT_TRUE(test::beside_main_loop([&] { polish->polish_selection(app); }));
  EXPECT_TRUE(pump_until([&] { return terminal->contents() == "QUICK"; })) << terminal->contents();
  EXPECT_THAT(sent, ::testing::ElementsAre("quick"));
  EXPECT_FALSE(std::filesystem::exists(terminal->signals)) << "the program got SIGINT";
  polish.reset();
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s));
  EXPECT_EQ(pasted_now(), "earlier");
}

// With nothing on the clipboard (a fresh session), the dictation still lands: the
// paste takes the dictated text, never the emptiness before it.
TEST_F(InsertionOnWayland, AnEmptyClipboardStillGetsTheDictation) {
  auto entry = front_entry();
  ASSERT_EQ(std::system("wl-copy --clear"), 0);
  inserter->capture_dictation_target(app);
  apply(kDictated);
  EXPECT_TRUE(pump_until([&] { return entry->text() == kDictated; })) << entry->text().value_or("<nothing>");
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s));
  EXPECT_EQ(entry->text(), kDictated) << "pasted once";
  EXPECT_FALSE(session.called("toast")) << "no notice for a paste that landed";
}

// As on a desktop whose only focus road is the accessibility bus: a window that is not
// on it (xterm on XWayland) is not taken for a closed one. The text goes to it by
// Shift+Insert, which pastes in any kind of window (the xterm family from PRIMARY,
// which holds the text too), never by a key that interrupts a terminal's program.
TEST_F(InsertionOnWayland, AWindowNoRoadNamesGetsTheTextByAKeySafeInAnyWindow) {
  if (!std::filesystem::exists("/usr/bin/xterm")) GTEST_SKIP() << "no xterm";
  auto sway_ipc = focus;
  focus = platform::accessibility_focus();
  Timings timings;
  timings.restore_limit = 10s;
  timings.probe_limit = 5s;
  make(timings, true);
  test::TempDir dir;
  const auto typed = dir.path() / "typed", signals = dir.path() / "signals";
  std::vector<std::string> launch = {"xterm", "-geometry", "60x8", "-e"};
  for (auto& word : test::sigint_trapping_program(typed, signals)) launch.push_back(std::move(word));
  test::Process xterm(launch, sway->client_environment(), false);
  ASSERT_TRUE(pump_until([&] {
    auto front = sway_ipc->foreground_window();
    return front && sway_ipc->window_process(*front) == xterm.pid() && std::filesystem::exists(typed);
  }, 30s)) << "xterm did not come up in front";
  // The earlier test's entry may still say it has the focus on the bus while it ends.
  EXPECT_TRUE(pump_until([&] { return !focus->foreground_window(); }, 10s)) << "the accessibility bus is not to see xterm";
  copy_as_user("the user's earlier copy");
  inserter->capture_dictation_target(app);
  ASSERT_TRUE(session.target && session.target->unknown);
  test::LogCapture log;
  apply(kDictated);
  auto contents = [&] { return voxkite::fs::read_file(typed).value_or(""); };
  EXPECT_TRUE(pump_until([&] { return contents() == kDictated; })) << contents();
  EXPECT_THAT(log.out(), Contains("[zerin] FR-D-15a focus: class=<unknown> focused_control=true via=unknown-target → "
                                  "paste (undecidable; report this if nothing pasted)"));
  EXPECT_TRUE(pump_until([&] { return inserter.use_count() == 1; }, 15s));
  EXPECT_EQ(pasted_now(), "the user's earlier copy");
  EXPECT_EQ(contents(), kDictated) << "pasted once";
  EXPECT_FALSE(std::filesystem::exists(signals)) << "the program got SIGINT";
  EXPECT_FALSE(session.called("toast 3200: " + std::string(kCopiedWindowClosed)));
}

TEST_F(InsertionOnWayland, AnInsertionIntoAHungOrVanishedApplicationFailsWithoutHarm) {
  auto entry = front_entry();
  const auto pid = entry->pid();
  // A hung application answers nothing: the insertion gives up within its bound.
  kill(pid, SIGSTOP);
  auto hung = a11y->insert_text(pid, "lost");
  kill(pid, SIGCONT);
  EXPECT_FALSE(hung);
  EXPECT_TRUE(pump_until([&] { return a11y->focused_element(pid).has_value(); }, 10s));
  EXPECT_EQ(entry->text().value_or(""), "") << "nothing was put in later";
  // A vanished one: the same, as a sentence.
  kill(pid, SIGKILL);
  auto gone = a11y->insert_text(pid, "lost");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no element has the focus");
}

}  // namespace
}  // namespace voxkite::insertion
