// Session detection from the environment, and the roads chosen for each kind of
// session (the X11 ones against the test session's X server).
#include "platform/session_facilities.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

using namespace voxkite::platform;

namespace {

struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  bool x_opens;
  bool wayland_opens;
  DisplayServer server;
  Compositor compositor;
  bool x_display;
};

Session detect(const Case& c) {
  SessionProbe probe{.env = [&](std::string_view name) -> std::optional<std::string> {
                       auto it = c.env.find(std::string(name));
                       if (it == c.env.end()) return std::nullopt;
                       return it->second;
                     },
                     .x_display_opens = [&](const std::string&) { return c.x_opens; },
                     .wayland_display_opens = [&](const std::string&) { return c.wayland_opens; }};
  return detect_session(probe);
}

TEST(SessionDetection, TellsServerCompositorAndXWayland) {
  const Case cases[] = {
      {"X11 desktop", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, true, false, DisplayServer::X11,
       Compositor::None, true},
      {"sway with XWayland",
       {{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/run/sway.sock"}},
       true, true, DisplayServer::Wayland, Compositor::Wlroots, true},
      {"mutter whose DISPLAY does not open",
       {{"DISPLAY", ":"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
       false, true, DisplayServer::Wayland, Compositor::Mutter, false},
      {"Ubuntu's desktop list", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, false,
       true, DisplayServer::Wayland, Compositor::Mutter, false},
      {"Plasma", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE"}, {"DISPLAY", ":0"}}, true, true,
       DisplayServer::Wayland, Compositor::KWin, true},
      {"KDE_FULL_SESSION alone", {{"WAYLAND_DISPLAY", "wayland-0"}, {"KDE_FULL_SESSION", "true"}}, false, true,
       DisplayServer::Wayland, Compositor::KWin, false},
      {"Hyprland's socket beats a desktop name set by hand",
       {{"WAYLAND_DISPLAY", "wayland-1"}, {"HYPRLAND_INSTANCE_SIGNATURE", "abc"}, {"XDG_CURRENT_DESKTOP", "sway"}},
       false, true, DisplayServer::Wayland, Compositor::Hyprland, false},
      {"another wlroots compositor", {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "river"}}, false, true,
       DisplayServer::Wayland, Compositor::Wlroots, false},
      {"unknown compositor", {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "weston"}}, false, true,
       DisplayServer::Wayland, Compositor::Other, false},
      {"a stale WAYLAND_DISPLAY beside a live X server", {{"WAYLAND_DISPLAY", "wayland-9"}, {"DISPLAY", ":0"}}, true,
       false, DisplayServer::X11, Compositor::None, true},
      {"an X11 session running a nested compositor",
       {{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, true, true,
       DisplayServer::X11, Compositor::None, true},
      {"nothing at all", {}, false, false, DisplayServer::None, Compositor::None, false},
      {"empty variables", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true, true, DisplayServer::None,
       Compositor::None, false},
  };
  for (const auto& c : cases) {
    Session s = detect(c);
    EXPECT_EQ(s.server, c.server) << c.what;
    EXPECT_EQ(s.compositor, c.compositor) << c.what;
    EXPECT_EQ(s.x_display, c.x_display) << c.what;
  }
}

TEST(SessionDetection, LabelsNameTheSession) {
  Session s{.server = DisplayServer::Wayland, .compositor = Compositor::KWin, .x_display = true};
  EXPECT_EQ(session_label(s), "Wayland (KDE/KWin) with XWayland");
  s.x_display = false;
  s.compositor = Compositor::Wlroots;
  EXPECT_EQ(session_label(s), "Wayland (wlroots/sway) without XWayland");
  EXPECT_EQ(session_label(Session{.server = DisplayServer::X11, .x_display = true}), "X11");
}

RoadContext no_x(Compositor c) {
  return RoadContext{.session = Session{.server = DisplayServer::Wayland, .compositor = c},
                     .main_thread = {},
                     .program = "/opt/Vox Kite/VoxKite"};
}

TEST(SessionFacilities, WithoutAnXDisplayEveryFacilityIsAbsentAndSaysWhy) {
  auto f = choose_facilities(no_x(Compositor::Mutter));
  for (Facility which : kFacilities) {
    if (which == Facility::Focus) continue;  // the accessibility bus needs no display
    const Road& r = f.road(which);
    EXPECT_EQ(r.state, Road::State::Absent) << facility_key(which);
    EXPECT_EQ(r.name, "none");
    EXPECT_FALSE(r.note.empty()) << facility_key(which);
  }
  // Callers get objects that fail with the road's sentence, never a null.
  const std::string shortcut_note = f.road(Facility::Shortcuts).note;
  auto reg = f.shortcuts()->register_chord(Chord{kChordCtrl, "KeyZ"}, [](ShortcutState) {});
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error(), shortcut_note);
  auto hook = f.key_hook()->run([](const KeyEvent&) { return false; });
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error(), f.road(Facility::PushToTalk).note);
  EXPECT_FALSE(f.key_synth()->open_session());
  EXPECT_TRUE(f.key_synth()->await_modifiers_released(std::chrono::milliseconds(0)));
  EXPECT_FALSE(f.clipboard()->set_text("x"));
  EXPECT_EQ(f.road(Facility::Focus).name, "accessibility bus");
  EXPECT_EQ(f.log_line(),
            "[voxkite] session: Wayland (GNOME/mutter) without XWayland; shortcuts: none; push_to_talk: none; "
            "paste_keys: none; clipboard: none; focus: accessibility bus (limited)");
  // The remedy names the command to bind, quoted for a shell where the path needs it.
  EXPECT_NE(f.road(Facility::Shortcuts).remedy.find("'/opt/Vox Kite/VoxKite' --toggle-dictation"),
            std::string::npos)
      << f.road(Facility::Shortcuts).remedy;
  EXPECT_NE(f.road(Facility::PasteKeys).remedy.find("Copy instead of paste"), std::string::npos);
}

TEST(SessionFacilities, RemediesFollowTheCompositor) {
  auto sway = choose_facilities(no_x(Compositor::Wlroots));
  const std::string& ptt = sway.road(Facility::PushToTalk).remedy;
  // Each line to add stands whole between backticks: the page shows it as one block to copy.
  EXPECT_NE(ptt.find("`bindsym --no-repeat F8 exec '/opt/Vox Kite/VoxKite' --push-to-talk-press`"), std::string::npos)
      << ptt;
  EXPECT_NE(ptt.find("`bindsym --release F8 exec '/opt/Vox Kite/VoxKite' --push-to-talk-release`"), std::string::npos)
      << ptt;
  EXPECT_NE(sway.road(Facility::Clipboard).remedy.find("xwayland disable"), std::string::npos);
  // GNOME's custom shortcuts run on the press only: no hold to follow, the toggle instead.
  auto gnome = choose_facilities(no_x(Compositor::Mutter));
  EXPECT_NE(gnome.road(Facility::PushToTalk).remedy.find("--toggle-dictation"), std::string::npos);
  EXPECT_EQ(gnome.road(Facility::PushToTalk).remedy.find("--push-to-talk-press"), std::string::npos);
}

TEST(SessionFacilities, OnXTheX11RoadsAreTakenAndLimitedOnlyUnderWayland) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "runs in the test session's X server";
  RoadContext x11{.session = Session{.server = DisplayServer::X11, .x_display = true, .x_display_name = display},
                  .main_thread = {.post = [](std::function<void()>) { return false; }, .is_current = [] { return false; }},
                  .program = "VoxKite"};
  auto f = choose_facilities(x11);
  for (Facility which : kFacilities) EXPECT_EQ(f.road(which).state, Road::State::Works) << facility_key(which);
  EXPECT_EQ(f.road(Facility::Shortcuts).name, "X11 key grab");

  // The same X server seen as XWayland: the key roads see X11 windows only; the
  // clipboard, handed on to Wayland applications, does all.
  x11.session.server = DisplayServer::Wayland;
  x11.session.compositor = Compositor::KWin;
  // Without the desktop portal's shortcuts (none on a bus that does not answer), the
  // X11 roads are what remains.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto w = choose_facilities(x11);
  EXPECT_EQ(w.road(Facility::Shortcuts).state, Road::State::Limited);
  EXPECT_EQ(w.road(Facility::PushToTalk).state, Road::State::Limited);
  // The paste keys would reach X11 windows only, while the focus is the accessibility
  // bus's: the text goes in through that bus instead.
  EXPECT_EQ(w.road(Facility::PasteKeys).state, Road::State::Absent);
  EXPECT_NE(w.road(Facility::PasteKeys).note.find("accessibility support"), std::string::npos);
  // KWin's scripting is not there (no bus): XWayland names the X11 windows, the
  // accessibility bus the Wayland applications on it.
  EXPECT_EQ(w.road(Facility::Focus).name, "XWayland active window and accessibility bus");
  EXPECT_EQ(w.road(Facility::Focus).state, Road::State::Limited);
  EXPECT_FALSE(w.focus()->names_every_window());
  EXPECT_EQ(w.road(Facility::Clipboard).state, Road::State::Works);
  EXPECT_NE(w.road(Facility::Shortcuts).remedy.find("Legacy X11 App Support"), std::string::npos);
  EXPECT_NE(w.log_line().find("shortcuts: X11 key grab (limited)"), std::string::npos) << w.log_line();
}

}  // namespace
