// The one place that chooses, per session kind, the road of every facility.
//
// How to add a road
// -----------------
// Each facility has a table below (`kShortcutRoads`, `kHookRoads`, `kPasteRoads`,
// `kClipboardRoads`, `kFocusRoads`), tried in order: the first road whose `fits`
// holds for the session and whose `open` succeeds is taken. Put a new road ahead of
// the X11 one where it serves the session better (a Wayland road sees Wayland
// windows; XWayland's X11 road sees X11 windows only):
//
//   {.name = "sway IPC bindings",
//    .fits = [](const RoadContext& c) { return c.session.compositor == Compositor::Wlroots; },
//    .open = [](const RoadContext& c) -> Opened<GlobalShortcuts> { return make_sway_shortcuts(c); },
//    .limits = nullptr},   // or a function returning {note, remedy} for what it cannot do here
//
// `open` fails with a reason when the road is not there after all (a portal that does
// not answer within its bounded wait, a protocol the compositor does not offer); the
// reason is logged and the next road is tried. A road whose limits change after it
// was chosen (a consent the user answers later) is also a `LiveRoad`: the report asks
// it each time it is read. When no road opens, the facility is
// absent: `absent_*` gives the sentence the settings page shows and what the user can
// do. The implementation lives in its road family's folder (platform/x11/,
// platform/wayland/, platform/portal/, platform/sway/, platform/accessibility/, ...);
// only its factory is named here.
#include "platform/session_facilities.hpp"

#include "base/log.hpp"
#include "platform/absent_facilities.hpp"
#include "platform/portal/portal_keys.hpp"
#include "platform/portal/portal_remote_desktop.hpp"
#include "platform/sway/sway_keys.hpp"
#include "platform/accessibility.hpp"
#include "platform/focus_chain.hpp"
#include "platform/kwin/focus_kwin.hpp"
#include "platform/wayland_roads.hpp"

#include <cstdlib>
#include <expected>
#include <mutex>
#include <optional>
#include <span>

namespace voxkite::platform {
namespace {

template <class T>
using Opened = std::expected<std::shared_ptr<T>, std::string>;

struct Limits {
  std::string note;
  std::string remedy;
};

template <class T>
struct RoadOption {
  std::string_view name;
  bool (*fits)(const RoadContext&);
  Opened<T> (*open)(const RoadContext&);
  // What this road cannot do in this session, and what the user can do about it;
  // null or an empty note: it does all that the facility promises.
  Limits (*limits)(const RoadContext&) = nullptr;
};

// The command line a desktop's key binding runs.
std::string command(const RoadContext& c, std::string_view flag) {
  std::string program = c.program.empty() ? std::string("VoxKite") : c.program;
  // Quoted when a shell would split it.
  if (program.find_first_of(" \t'\"\\$") != std::string::npos) {
    std::string quoted = "'";
    for (char ch : program) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    program = quoted + "'";
  }
  return program + " " + std::string(flag);
}

std::string toggle_binding(const RoadContext& c) {
  const std::string cmd = command(c, "--toggle-dictation");
  switch (c.session.compositor) {
    case Compositor::Wlroots:
      return "Add this line to your sway config (any free key in place of F9), then reload sway: `bindsym "
             "--no-repeat F9 exec " + cmd + "`";
    case Compositor::Hyprland:
      return "Add this line to hyprland.conf (any free key in place of F9): `bind = , F9, exec, " + cmd + "`";
    case Compositor::Mutter:
      return "In Settings, Keyboard, View and Customize Shortcuts, Custom Shortcuts, add a "
             "shortcut with this command: `" + cmd + "`";
    case Compositor::KWin:
      return "In System Settings, Shortcuts, add a custom shortcut that runs this command: `" + cmd + "`";
    default: return "In your desktop's keyboard settings, bind a key to this command: `" + cmd + "`";
  }
}

std::string ptt_binding(const RoadContext& c) {
  const std::string press = command(c, "--push-to-talk-press");
  const std::string release = command(c, "--push-to-talk-release");
  switch (c.session.compositor) {
    case Compositor::Wlroots:
      return "Add these two lines to your sway config (any free key in place of F8), then reload sway: `bindsym "
             "--no-repeat F8 exec " + press + "` `bindsym --release F8 exec " + release + "`";
    case Compositor::Hyprland:
      return "Add these two lines to hyprland.conf (any free key in place of F8): `bind = , F8, exec, " + press +
             "` `bindr = , F8, exec, " + release + "`";
    default:
      return "This desktop's shortcuts run a command when a key goes down, never when it comes up, so a held key "
             "cannot be followed. Bind a key to this command and press it once to start and once to stop: `" +
             command(c, "--toggle-dictation") + "`";
  }
}

const std::string kCopyInstead =
    "Turn on \"Copy instead of paste\" in Configuration and paste with Ctrl+V yourself.";

bool has_x(const RoadContext& c) { return c.session.x_display; }

std::string no_display_or(const RoadContext& c, std::string wayland_sentence) {
  if (c.session.server == DisplayServer::None) return "No display could be opened.";
  return wayland_sentence;
}

// ---- keys the compositor or the portal binds -----------------------------------------

// One object serves both the shortcuts and the push-to-talk key of each of these
// roads (one IPC connection, one portal session set), opened on the first ask.
template <class T>
std::expected<std::shared_ptr<T>, std::string> opened_once(std::expected<std::shared_ptr<T>, std::string> (*open)()) {
  static std::mutex mutex;
  static std::optional<std::expected<std::shared_ptr<T>, std::string>> result;
  std::lock_guard lock(mutex);
  if (!result) result = open();
  return *result;
}

std::expected<std::shared_ptr<SwayKeys>, std::string> sway_keys() {
  return opened_once<SwayKeys>([]() -> std::expected<std::shared_ptr<SwayKeys>, std::string> {
    const char* sock = std::getenv("SWAYSOCK");
    if (!sock || !*sock) return std::unexpected(std::string("SWAYSOCK is not set"));
    return make_sway_keys(sock);
  });
}

// The portal says through the context's events when its keys are lost and back.
std::expected<std::shared_ptr<PortalKeys>, std::string> portal_keys(const RoadContext& c) {
  static std::mutex mutex;
  static std::optional<std::expected<std::shared_ptr<PortalKeys>, std::string>> result;
  std::lock_guard lock(mutex);
  if (!result) result = make_portal_keys(std::chrono::seconds(5), c.events);
  return *result;
}

bool is_wlroots(const RoadContext& c) { return c.session.wayland() && c.session.compositor == Compositor::Wlroots; }
// Debian 12's GNOME (43) has no such portal: its road is the desktop's own shortcut.
bool may_have_shortcut_portal(const RoadContext& c) {
  return c.session.wayland() && (c.session.compositor == Compositor::KWin || c.session.compositor == Compositor::Hyprland ||
                                 c.session.compositor == Compositor::Other);
}

const std::string kPortalCancel =
    "There is no cancel key here: this desktop would take Escape away from every app. Stop a recording with the "
    "toggle shortcut instead.";
const std::string kPortalLoneModifier =
    "A modifier key alone (such as right Alt) cannot be a desktop shortcut: choose a key such as F9 or Pause for "
    "Push to Talk.";

// ---- global shortcuts -------------------------------------------------------------

const RoadOption<GlobalShortcuts> kShortcutRoads[] = {
    {.name = "sway IPC bindings",
     .fits = is_wlroots,
     .open = [](const RoadContext&) -> Opened<GlobalShortcuts> { return sway_keys(); },
     .limits = nullptr},
    {.name = "desktop portal shortcuts",
     .fits = may_have_shortcut_portal,
     .open = [](const RoadContext& c) -> Opened<GlobalShortcuts> { return portal_keys(c); },
     .limits = [](const RoadContext&) -> Limits {
       return {"The desktop picks the keys: it may give a shortcut another key than the one set here, or none; "
               "Configuration shows the key each one got.",
               kPortalCancel};
     }},
    {.name = "X11 key grab",
     .fits = has_x,
     .open = [](const RoadContext&) -> Opened<GlobalShortcuts> {
       std::string error;
       auto s = make_global_shortcuts(&error);
       if (!s) return std::unexpected(error);
       return s;
     },
     .limits = [](const RoadContext& c) -> Limits {
       if (!c.session.wayland()) return {};
       std::string remedy = toggle_binding(c);
       if (c.session.compositor == Compositor::KWin)
         remedy += " Or, in System Settings, Applications, Legacy X11 App Support, let X11 apps read the keys "
                   "typed with a modifier.";
       return {"The shortcut keys work only while you type in an older (X11) app; in most apps they do nothing.",
               remedy};
     }},
};
Limits absent_shortcuts(const RoadContext& c) {
  return {no_display_or(c, "The shortcut keys do nothing here: this desktop gives them only to older (X11) apps, "
                           "and XWayland, which runs those, is off."),
          c.session.wayland() ? toggle_binding(c) : std::string()};
}

// ---- the push-to-talk key hook ------------------------------------------------------

const RoadOption<KeyHook> kHookRoads[] = {
    {.name = "sway IPC bindings",
     .fits = is_wlroots,
     .open = [](const RoadContext&) -> Opened<KeyHook> { return sway_keys(); },
     .limits = nullptr},
    {.name = "desktop portal shortcuts",
     .fits = may_have_shortcut_portal,
     .open = [](const RoadContext& c) -> Opened<KeyHook> { return portal_keys(c); },
     .limits = [](const RoadContext&) -> Limits { return {kPortalLoneModifier, ""}; }},
    {.name = "X11 XInput2 hook",
     .fits = has_x,
     .open = [](const RoadContext&) -> Opened<KeyHook> { return make_key_hook(); },
     .limits = [](const RoadContext& c) -> Limits {
       if (!c.session.wayland()) return {};
       return {"Holding the Push to Talk key works only while you type in an older (X11) app; in most apps it does "
               "nothing.",
               ptt_binding(c)};
     }},
};
Limits absent_hook(const RoadContext& c) {
  return {no_display_or(c, "Holding a key to talk does not work here: without XWayland this desktop lets no app "
                           "follow a held key."),
          c.session.wayland() ? ptt_binding(c) : std::string()};
}

// ---- paste keys ---------------------------------------------------------------------

bool wlroots(const RoadContext& c) {
  return c.session.wayland() && (c.session.compositor == Compositor::Wlroots || c.session.compositor == Compositor::Hyprland);
}

const RoadOption<KeySynth> kPasteRoads[] = {
    // It reaches Wayland and XWayland windows alike.
    {.name = "Wayland virtual keyboard",
     .fits = wlroots,
     .open = [](const RoadContext&) -> Opened<KeySynth> { return virtual_keyboard_synth(); },
     .limits = nullptr},
    // Granted by the program's desktop file; without the grant KWin does not offer it.
    {.name = "KWin fake input",
     .fits = [](const RoadContext& c) { return c.session.wayland() && c.session.compositor == Compositor::KWin; },
     .open = [](const RoadContext&) -> Opened<KeySynth> { return kwin_fake_input_synth(); },
     .limits = nullptr},
    // GNOME's road (and KDE's without the grant): the desktop asks the user once, in
    // the background; until the answer, and after a refusal, a dictation goes on
    // through the accessibility bus, which the live report says.
    {.name = "desktop portal remote desktop",
     .fits = [](const RoadContext& c) {
       return c.session.wayland() && (c.session.compositor == Compositor::Mutter || c.session.compositor == Compositor::KWin);
     },
     .open = [](const RoadContext& c) -> Opened<KeySynth> {
       auto road = portal_remote_desktop_synth(
           c.data_folder.empty() ? std::filesystem::path() : c.data_folder / "remote-desktop-token",
           {.asks_at_each_start = c.session.compositor == Compositor::Mutter,
            .keysyms = c.session.compositor == Compositor::Mutter},
           c.events);
       if (!road) return std::unexpected(road.error());
       return std::shared_ptr<KeySynth>(*road);
     },
     .limits = nullptr},
    // On GNOME and KDE under Wayland XTest reaches XWayland windows only, while the
    // focus road sees Wayland applications too: without the roads above the text goes
    // in through the accessibility bus (which reaches both).
    {.name = "XTest",
     .fits = [](const RoadContext& c) { return has_x(c) && (!c.session.wayland() || wlroots(c)); },
     .open = [](const RoadContext&) -> Opened<KeySynth> { return system_key_synth(); },
     .limits = [](const RoadContext& c) -> Limits {
       if (!c.session.wayland()) return {};
       return {"VoxKite can paste only into older (X11) apps here; in most apps the text does not appear.",
               kCopyInstead};
     }},
};
Limits absent_paste(const RoadContext& c) {
  if (c.session.wayland() && !wlroots(c))
    return {"This desktop lets no app press the paste keys for you, so VoxKite types the text in through the "
            "desktop's accessibility support, which some apps (most terminals among them) do not offer.",
            kCopyInstead};
  return {no_display_or(c, "VoxKite cannot paste here: without XWayland this desktop lets no app press the paste "
                           "keys."),
          c.session.wayland() ? kCopyInstead : std::string()};
}

// ---- clipboard ----------------------------------------------------------------------

const RoadOption<Clipboard> kClipboardRoads[] = {
    // Wherever the compositor offers data control (wlroots, KWin), XWayland or not:
    // sway and KWin hand an X11 program's clipboard on to Wayland applications only
    // while an X11 window has the focus, and it needs no focused surface, which a
    // program in the background never has. The compositor hands it on to XWayland.
    {.name = "Wayland data control",
     .fits = [](const RoadContext& c) { return c.session.wayland(); },
     .open = [](const RoadContext&) -> Opened<Clipboard> { return data_control_clipboard(); },
     .limits = nullptr},
    // X11, and Wayland desktops without data control (mutter), whose XWayland hands
    // the X11 clipboard on to Wayland applications at once.
    {.name = "X11 clipboard",
     .fits = has_x,
     .open = [](const RoadContext& c) -> Opened<Clipboard> { return system_clipboard(c.main_thread); },
     .limits = nullptr},
};
Limits absent_clipboard_limits(const RoadContext& c) {
  std::string remedy;
  if (c.session.compositor == Compositor::Wlroots)
    remedy = "Remove this line from your sway config, then restart sway: `xwayland disable`";
  return {no_display_or(c, "VoxKite cannot put the text on the clipboard here: without XWayland an app in the "
                           "background cannot."),
          remedy};
}

// ---- focus --------------------------------------------------------------------------

bool kwin(const RoadContext& c) { return c.session.wayland() && c.session.compositor == Compositor::KWin; }

const RoadOption<Focus> kFocusRoads[] = {
    // sway names the focused window whether it is a Wayland or an XWayland one.
    {.name = "sway IPC",
     .fits = [](const RoadContext& c) { return c.session.wayland() && c.session.compositor == Compositor::Wlroots; },
     .open = [](const RoadContext&) -> Opened<Focus> { return sway_focus(); },
     .limits = nullptr},
    // KWin names its active window, Wayland or XWayland, to a script it runs.
    {.name = "KWin scripting",
     .fits = kwin,
     .open = [](const RoadContext&) -> Opened<Focus> { return kwin_focus(); },
     .limits = nullptr},
    // GNOME (and KDE without its scripting) name no window to other programs under
    // Wayland: XWayland names its X11 windows, the accessibility bus the Wayland
    // applications on it. A window neither names is not known, not gone: the text
    // goes to whatever holds the focus.
    {.name = "XWayland active window and accessibility bus",
     .fits = [](const RoadContext& c) { return c.session.wayland() && !wlroots(c) && has_x(c); },
     .open = [](const RoadContext&) -> Opened<Focus> { return focus_chain({system_focus(), accessibility_focus()}, false); },
     .limits = [](const RoadContext&) -> Limits {
       return {"VoxKite knows which app you type in only for older (X11) apps and for apps that take part in the "
               "desktop's accessibility support (most GTK apps); into any other app the text goes by the paste keys to "
               "whatever has the focus, and VoxKite cannot bring a window back to the front for you.",
               ""};
     }},
    {.name = "accessibility bus",
     .fits = [](const RoadContext& c) { return c.session.wayland() && !wlroots(c); },
     .open = [](const RoadContext&) -> Opened<Focus> { return accessibility_focus(); },
     .limits = [](const RoadContext&) -> Limits {
       return {"VoxKite knows which app you type in only when the app takes part in the desktop's accessibility "
               "support (most GTK and Qt apps do), and cannot bring a window back to the front for you.",
               ""};
     }},
    {.name = "X11 active window",
     .fits = has_x,
     .open = [](const RoadContext&) -> Opened<Focus> { return system_focus(); },
     .limits = [](const RoadContext& c) -> Limits {
       if (!c.session.wayland()) return {};
       return {"VoxKite knows which app you type in only for older (X11) apps.", ""};
     }},
};
Limits absent_focus_limits(const RoadContext& c) {
  return {no_display_or(c, "Without XWayland VoxKite cannot tell which app you type in."),
          ""};
}

// ---- choosing -----------------------------------------------------------------------

template <class T>
std::shared_ptr<T> choose(const RoadContext& c, Facility facility, std::span<const RoadOption<T>> roads,
                          Limits (*absent)(const RoadContext&), std::shared_ptr<T> (*make_absent)(std::string),
                          Road& road, std::shared_ptr<const LiveRoad>& live) {
  for (const auto& option : roads) {
    if (!option.fits(c)) continue;
    auto opened = option.open(c);
    if (!opened || !*opened) {
      log::err("[voxkite] {}: {} is not available: {}", facility_key(facility), option.name,
               opened ? std::string("no facility") : opened.error());
      continue;
    }
    Limits limits = option.limits ? option.limits(c) : Limits{};
    road = Road{.state = limits.note.empty() ? Road::State::Works : Road::State::Limited,
                .name = std::string(option.name),
                .note = std::move(limits.note),
                .remedy = std::move(limits.remedy)};
    live = std::dynamic_pointer_cast<const LiveRoad>(*opened);
    return *opened;
  }
  Limits why = absent(c);
  road = Road{.state = Road::State::Absent, .name = "none", .note = why.note, .remedy = std::move(why.remedy)};
  return make_absent(std::move(why.note));
}

}  // namespace

std::string_view facility_key(Facility f) {
  switch (f) {
    case Facility::Shortcuts: return "shortcuts";
    case Facility::PushToTalk: return "push_to_talk";
    case Facility::PasteKeys: return "paste_keys";
    case Facility::Clipboard: return "clipboard";
    case Facility::Focus: return "focus";
  }
  return "unknown";
}

SessionFacilities choose_facilities(const RoadContext& c) {
  SessionFacilities f;
  f.session_ = c.session;
  if (c.events) f.events_ = c.events;
  auto slot = [&](Facility which) -> Road& { return f.roads_[static_cast<std::size_t>(which)]; };
  auto live = [&](Facility which) -> std::shared_ptr<const LiveRoad>& { return f.live_[static_cast<std::size_t>(which)]; };
  f.shortcuts_ = choose<GlobalShortcuts>(c, Facility::Shortcuts, kShortcutRoads, absent_shortcuts,
                                         absent_global_shortcuts, slot(Facility::Shortcuts), live(Facility::Shortcuts));
  f.key_hook_ = choose<KeyHook>(c, Facility::PushToTalk, kHookRoads, absent_hook, absent_key_hook,
                                slot(Facility::PushToTalk), live(Facility::PushToTalk));
  f.key_synth_ = choose<KeySynth>(c, Facility::PasteKeys, kPasteRoads, absent_paste, absent_key_synth,
                                  slot(Facility::PasteKeys), live(Facility::PasteKeys));
  f.clipboard_ = choose<Clipboard>(c, Facility::Clipboard, kClipboardRoads, absent_clipboard_limits,
                                   absent_clipboard, slot(Facility::Clipboard), live(Facility::Clipboard));
  f.focus_ = choose<Focus>(c, Facility::Focus, kFocusRoads, absent_focus_limits, absent_focus, slot(Facility::Focus), live(Facility::Focus));
  return f;
}

Road SessionFacilities::road(Facility f) const {
  Road r = roads_[static_cast<std::size_t>(f)];
  if (const auto& live = live_[static_cast<std::size_t>(f)]) {
    if (auto now = live->limits_now()) {
      r.state = Road::State::Limited;
      r.note = std::move(now->note);
      r.remedy = std::move(now->remedy);
    }
  }
  return r;
}

std::string SessionFacilities::log_line() const {
  std::string line = "[voxkite] session: " + session_label(session_);
  for (Facility which : kFacilities) {
    const Road& r = roads_[static_cast<std::size_t>(which)];
    line += "; " + std::string(facility_key(which)) + ": " + r.name;
    if (r.state == Road::State::Limited) line += " (limited)";
  }
  return line;
}

}  // namespace voxkite::platform
