// The facilities of this session, each by the road this desktop gives: global
// shortcuts, the push-to-talk key hook, paste keys (key synthesis), the clipboard and
// the focus. They are chosen once per session kind (platform/session_facilities.cpp
// holds the table of roads); a facility the desktop cannot give is absent by design:
// an object whose every call fails with one sentence saying why, never a null.
//
// Each road also says what it cannot do here (the X11 roads on XWayland see and reach
// X11 windows only) and what the user can do about it; the settings page shows that
// report, the start-up log names each facility's road in one line. The report's
// types are the roads' own (platform/road.hpp): a road never includes this header.
//
// Threads: the facilities keep their own thread rules (see their headers); the report
// and the accessors may be read from any thread once chosen.
#pragma once

#include "platform/clipboard.hpp"
#include "platform/focus.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/key_hook.hpp"
#include "platform/key_synth.hpp"
#include "platform/road.hpp"
#include "platform/road_events.hpp"
#include "platform/session.hpp"
#include "platform/session_facilities_fwd.hpp"

#include <array>
#include <memory>
#include <string>

namespace voxkite::platform {

class SessionFacilities {
 public:
  const Session& session() const { return session_; }
  // The roads' word of changes (the context's); never null.
  const std::shared_ptr<RoadEvents>& events() const { return events_; }
  // As chosen, or as the road says it is now (a consent refused after the start).
  Road road(Facility f) const;

  // Never null: an absent facility answers every call with its road's note.
  const std::shared_ptr<GlobalShortcuts>& shortcuts() const { return shortcuts_; }
  const std::shared_ptr<KeyHook>& key_hook() const { return key_hook_; }
  const std::shared_ptr<KeySynth>& key_synth() const { return key_synth_; }
  const std::shared_ptr<Clipboard>& clipboard() const { return clipboard_; }
  const std::shared_ptr<Focus>& focus() const { return focus_; }

  // "[voxkite] session: Wayland (KDE/KWin) with XWayland; shortcuts: X11 key grab
  // (limited); push_to_talk: ...; ..." — the one start-up line.
  std::string log_line() const;

 private:
  friend SessionFacilities choose_facilities(const RoadContext& context);
  Session session_;
  std::shared_ptr<RoadEvents> events_ = std::make_shared<RoadEvents>();
  std::array<Road, kFacilities.size()> roads_{};
  std::array<std::shared_ptr<const LiveRoad>, kFacilities.size()> live_{};
  std::shared_ptr<GlobalShortcuts> shortcuts_;
  std::shared_ptr<KeyHook> key_hook_;
  std::shared_ptr<KeySynth> key_synth_;
  std::shared_ptr<Clipboard> clipboard_;
  std::shared_ptr<Focus> focus_;
};

// Chooses every facility's road for `context.session` (first fitting road that opens).
SessionFacilities choose_facilities(const RoadContext& context);

}  // namespace voxkite::platform
