// The facilities of this session, each by the road this desktop gives: global
// shortcuts, the push-to-talk key hook, paste keys (key synthesis), the clipboard and
// the focus. They are chosen once per session kind (platform/session_facilities.cpp
// holds the table of roads); a facility the desktop cannot give is absent by design:
// an object whose every call fails with one sentence saying why, never a null.
//
// Each road also says what it cannot do here (the X11 roads on XWayland see and reach
// X11 windows only) and what the user can do about it; the settings page shows that
// report, the start-up log names each facility's road in one line.
//
// Threads: the facilities keep their own thread rules (see their headers); the report
// and the accessors may be read from any thread once chosen.
#pragma once

#include "platform/clipboard.hpp"
#include "platform/focus.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/key_hook.hpp"
#include "platform/key_synth.hpp"
#include "platform/road_events.hpp"
#include "platform/session.hpp"
#include "platform/session_facilities_fwd.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

namespace voxkite::platform {

struct Road {
  enum class State : std::uint8_t { Works, Limited, Absent };
  State state = State::Absent;
  std::string name;    // "X11 key grab"; "none" when absent
  std::string note;    // Limited: what does not work; Absent: why there is none. One sentence.
  std::string remedy;  // what the user can do about it; empty when nothing
};
std::string_view road_state_key(Road::State s);  // "works", "limited", "absent"

// A road whose limits can change while the program runs (a consent the user gives or
// refuses after the road was chosen). Thread rules: `limits_now` from any thread.
class LiveRoad {
 public:
  virtual ~LiveRoad() = default;
  struct Now {
    std::string note;    // what does not work now
    std::string remedy;  // what the user can do
  };
  // What the road cannot do now; nullopt when it does all it promised.
  virtual std::optional<Now> limits_now() const = 0;
};

// What choosing needs besides the session.
struct RoadContext {
  Session session;
  MainThread main_thread;  // the clipboard's
  std::string program;     // the program's executable, for the commands the remedies name
  std::filesystem::path data_folder;  // the program's per-user folder ("" none: nothing is kept)
  // Where the roads report changes of their state; never null.
  std::shared_ptr<RoadEvents> events = std::make_shared<RoadEvents>();
};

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
