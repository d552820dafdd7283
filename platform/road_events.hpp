// Word from the roads that their state changed while the program runs: a consent
// given, refused, timed out or lost, a portal gone or back. The session layer hands
// one of these to every road it makes; the settings page listens and reads the
// facilities' report anew, and a road about to open a desktop's consent dialog says
// so first, so the program can tell the user in its own window what is asked and why.
//
// Threads: any thread; a listener runs on the thread that reports and must not block.
#pragma once

#include "platform/session_facilities_fwd.hpp"

#include <functional>
#include <mutex>
#include <utility>

namespace voxkite::platform {

class RoadEvents {
 public:
  using Changed = std::function<void(Facility)>;
  using AboutToAsk = std::function<void(Facility)>;

  // Each replaces the earlier listener; an empty function stops listening.
  void on_changed(Changed listener) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(listener);
  }
  void on_about_to_ask(AboutToAsk listener) {
    std::lock_guard lock(mutex_);
    about_to_ask_ = std::move(listener);
  }

  // The road's limits changed: `SessionFacilities::road` gives the new ones.
  void changed(Facility f) const { call(&RoadEvents::changed_, f); }
  // The road is about to open the desktop's consent dialog for `f`.
  void about_to_ask(Facility f) const { call(&RoadEvents::about_to_ask_, f); }

 private:
  void call(std::function<void(Facility)> RoadEvents::*which, Facility f) const {
    std::function<void(Facility)> copy;
    {
      std::lock_guard lock(mutex_);
      copy = this->*which;
    }
    if (copy) copy(f);
  }
  mutable std::mutex mutex_;
  Changed changed_;
  AboutToAsk about_to_ask_;
};

}  // namespace voxkite::platform
