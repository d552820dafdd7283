// Every binding sway runs, by its command, seen from an event connection of the test's
// own (SWAYSOCK): what a key reached in sway, whoever's binding it was.
#pragma once

#include "base/json.hpp"
#include "platform/sway/sway_ipc.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxkite::test {

// Subscribes to sway's binding events when constructed, then a background thread reads them and
// appends each command to a list that the test's thread queries under a mutex. Check `ok` first:
// without a socket or subscription no thread runs, and `saw` waits out its limit and returns
// false. Call `clear` before triggering a key, since earlier commands stay in the list.
class BindingWatcher {
 public:
  BindingWatcher() {
    using namespace std::chrono_literals;
    const char* sock = std::getenv("SWAYSOCK");
    if (!sock) return;
    auto c = platform::sway::Connection::open(sock, 2000ms);
    if (!c || !c->subscribe({"binding"}, 2000ms)) return;
    connection_ = std::move(*c);
    ok_ = true;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // The short timeout bounds how long the destructor's join waits on an idle connection, as
        // `stop_` is checked only between reads.
        auto m = connection_.read(200ms);
        if (!m) {
          // A quiet interval is no reason to quit: a timed-out read goes round again even if the
          // connection reports itself broken.
          if (connection_.broken() && m.error() != "sway did not answer in time") return;
          continue;
        }
        auto doc = json::parse(m->payload);
        const json::Node* b = doc && doc->is_object() ? doc->find("binding") : nullptr;
        const json::Node* cmd = b && b->is_object() ? b->find("command") : nullptr;
        if (cmd && cmd->is_string()) {
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(cmd->text);
          }
          changed_.notify_all();
        }
      }
    });
  }
  ~BindingWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  BindingWatcher(const BindingWatcher&) = delete;
  BindingWatcher& operator=(const BindingWatcher&) = delete;

  bool ok() const { return ok_; }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until a binding whose command starts with `prefix` has run.
  bool saw(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // The list is checked before waiting, so a command already recorded returns at once. Prefix
    // "exec a" matches "exec abc" but not "nop exec a".
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& s : seen_)
        if (s.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

 private:
  platform::sway::Connection connection_;
  // Set before the thread starts and not changed after, so it needs no lock; a connection lost
  // later leaves it true.
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

}  // namespace voxkite::test
