// Paste keys through the desktop portal's remote desktop
// (org.freedesktop.portal.RemoteDesktop; on GNOME xdg-desktop-portal-gnome, whose
// keys mutter hands to Wayland and XWayland windows alike).
//
// The desktop asks the user once, in a dialog of its own, whether VoxKite may send
// keys; the portal's restore token (persist mode "until revoked") is kept in
// `token_file` so that later starts open the session without asking. A portal of the
// interface's first version (GNOME 43) has no restore tokens: it asks at every start,
// which the live report says. The consent is
// asked for when the road opens (at the program's start, in the background), not at
// a dictation: a key session waits at most `session_wait` for an answer still
// outstanding and otherwise fails, so the dictation takes the next road. A refused
// consent is not asked for again in this run; the road's live report says so and how
// to allow it. A dialog left unanswered (`consent`) is taken down and asked again
// when a dictation next needs the keys; that dictation waits for the answer
// (`await_consent`), so its text lands once the user allows. A session the desktop ends, or one lost with
// the portal (its bus name changes owner, as when xdg-desktop-portal restarts), is
// made again at once. Each change of state is reported through `events` (changed,
// Facility::PasteKeys), and `about_to_ask` comes just before a dialog may open.
//
// Keys go as keysyms (NotifyKeyboardKeysym) where the compositor maps them itself in
// the layout the user has active (GNOME: mutter), else by their evdev codes
// (NotifyKeyboardKeycode; KDE's portal hands them to KWin as they are), looked up in
// the map the compositor gives the seat's keyboards, in the layout the desktop names
// active. Every portal wait is bounded.
//
// Threads: the portal runs on a thread of its own with its own bus connection; the
// facility's members may be called from any thread (a key session belongs to the
// thread that opened it).
#pragma once

#include "platform/key_synth.hpp"
#include "platform/road.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace voxkite::platform {

struct RemoteDesktopLimits {
  std::chrono::milliseconds call = std::chrono::seconds(5);        // each request that asks nobody
  std::chrono::milliseconds consent = std::chrono::minutes(2);     // the user's answer to the dialog
  std::chrono::milliseconds session_wait = std::chrono::milliseconds(300);  // a dictation's wait for it
  // Whether the desktop shows its dialog again at each start when its portal keeps no
  // consent (GNOME 43 does; KDE's 5.27 portal answers without a dialog).
  bool asks_at_each_start = true;
  // Whether the keys go as keysyms (GNOME's portal: mutter finds the key in its active
  // layout) rather than as codes of the compositor's map.
  bool keysyms = false;
};

class RemoteDesktopKeys : public KeySynth, public LiveRoad {
 public:
  enum class State { Asking, Ready, Refused, TimedOut, Lost, Failed };
  virtual State state() const = 0;
  // Waits, at most `limit`, until the consent is no longer outstanding.
  virtual State await_answer(std::chrono::milliseconds limit) = 0;
};

// Fails when the session bus has no portal offering remote desktop keyboards; else the
// consent is asked for in the background. `token_file` empty: no token is kept.
std::expected<std::shared_ptr<RemoteDesktopKeys>, std::string> portal_remote_desktop_synth(
    std::filesystem::path token_file, RemoteDesktopLimits limits = {},
    std::shared_ptr<RoadEvents> events = std::make_shared<RoadEvents>());

}  // namespace voxkite::platform
