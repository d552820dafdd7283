// What every road shares with the session layer that chooses it: the report of a
// facility's road (`Road`), the road whose limits change while the program runs
// (`LiveRoad`), and what choosing a road needs (`RoadContext`). A road's header
// includes this one, never the session layer (platform/session_facilities.hpp),
// which is built on the roads.
//
// Threads: plain values; `LiveRoad::limits_now` from any thread.
#pragma once

#include "platform/clipboard.hpp"
#include "platform/road_events.hpp"
#include "platform/session.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

}  // namespace voxkite::platform
