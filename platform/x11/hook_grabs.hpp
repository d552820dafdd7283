// The key grabs the program's keyboard hook holds for a while: the cancel key, in every
// modifier state it could take, while the push-to-talk key is held. The X server
// refuses a grab of the same key and modifiers to every other connection, the
// program's own included, and says only "BadAccess", never who holds it; the global
// shortcuts read this record to tell the hook's grab from another program's, and take
// the key once the hook has let it go. The hook and the shortcuts are made apart, each
// on connections of its own, so the record is one for the process.
//
// Both grab such a key state by state: were their grabs to interleave, each would get
// some states of it and neither the whole key. So each grabs, lets go and reads the
// record under its lock, and the record's other members are called with it held.
//
// Threads: any thread, with the lock held. The waiters `let_go` hands back are run by
// its caller once the lock is released, and must not block.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace voxkite::platform::x11 {

class HookGrabs {
 public:
  static HookGrabs& of_process();

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // The hook holds `code` in these modifier states now (the ones the server gave it).
  void held(KeyCode code, std::set<unsigned> states);
  // The hook's grabs of `code` are gone at the server (the hook has had its ungrab's
  // answer): the waiters for the key, to be run once the lock is released.
  std::vector<std::function<void()>> let_go(KeyCode code);
  // Whether the hook holds `code` in every one of `states`.
  bool holds(KeyCode code, const std::vector<unsigned>& states) const;
  // Runs `then` once the hook has let `code` go, which it holds now.
  void await_let_go(KeyCode code, std::function<void()> then);

 private:
  std::mutex mutex_;
  std::map<KeyCode, std::set<unsigned>> held_;
  std::multimap<KeyCode, std::function<void()>> waiting_;
};

}  // namespace voxkite::platform::x11
