// Push-to-talk: the key rules of the keyboard hook and the one event worker.
//
// Keys reach the rules as (virtual-key code, down/up) from any keyboard-hook backend
// (platform/key_hook.hpp); shortcut handlers send Toggle and Polish. Every event goes
// over one unbounded channel to the worker thread "zerin-ptt-worker", which runs the
// recording side's actions (`PttActions`) one at a time, in arrival order. Neither the
// hook nor a shortcut handler ever does that work itself.
//
// Thread rules: every member of `Ptt` may be called from any thread. `hook_step` is a
// pure rule over the flags it is given; it takes no lock and does no input or output.
#pragma once

#include "base/channel.hpp"
#include "platform/key_hook.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::ptt {

// The one-byte message to the worker.
enum class PttEvent : std::uint8_t { Press = 0, Release = 1, Toggle = 2, Polish = 3, Cancel = 4 };

// What the worker and the shortcut handlers carry out; the recording side fills it in.
// The first five run on "zerin-ptt-worker", one at a time, in the order the events
// arrived. `cancel_recording` is also run directly by the cancel shortcut's handler
// (on the shortcut facility's thread); `preview_enter` and `preview_escape` by the
// preview's Enter and Escape shortcuts (same thread; they must hand long work to a
// thread of their own). None of them may block on the main thread.
class PttActions {
 public:
  virtual ~PttActions() = default;
  virtual void on_ptt_press() = 0;     // Press: begin a push-to-talk recording
  virtual void on_ptt_release() = 0;   // Release: stop it
  virtual void toggle_recording() = 0; // Toggle: start or stop
  // Recording, starting or stopping: a Polish event is then ignored.
  virtual bool recording_busy() = 0;
  virtual void polish_selection() = 0; // Polish
  virtual void cancel_recording() = 0; // Cancel
  virtual void preview_enter() = 0;
  virtual void preview_escape() = 0;
};

inline constexpr std::int64_t kNoKey = -1;
inline constexpr std::int64_t kEscapeVk = 27;

// The hook's codes and flags (sequentially consistent atomics, no lock).
struct PttFlags {
  std::atomic<std::int64_t> ptt_key_vk{kNoKey};
  std::atomic<std::int64_t> toggle_key_vk{kNoKey};
  std::atomic<std::int64_t> cancel_key_vk{kEscapeVk};
  std::atomic<bool> hook_enabled{false};
  std::atomic<bool> ptt_key_down{false};
  std::atomic<bool> cancelled_during_hold{false};
  std::atomic<bool> toggle_key_down{false};
};

enum class Verdict { PassOn, Swallow };

// One key event through the rules: updates the flags, hands events to `send`, and
// says whether the key is kept from the focused application.
Verdict hook_step(PttFlags& flags, const platform::KeyEvent& event, const std::function<void(PttEvent)>& send);

// The keys the rules swallow with these flags, for backends that must decide ahead
// of the event (X11 grabs): the toggle and push-to-talk keys while the hook is
// enabled, never the cancel key (outside a hold it reaches the focused application;
// the press that cancels a hold is kept, and there the hook's grab already holds it).
std::vector<std::uint8_t> swallowed_keys(const PttFlags& flags);
// The keys the rules may keep during a hold: the cancel key while the hook is enabled.
std::vector<std::uint8_t> kept_in_hold_keys(const PttFlags& flags);
// The program's own keys (push-to-talk, single toggle key, cancel key) with these
// flags: key synthesis neither releases them nor waits for them.
std::vector<std::uint8_t> own_keys(const PttFlags& flags);

class Ptt {
 public:
  // `hook` is run on "zerin-ptt-listen" once `start_ptt_listener` is called.
  Ptt(std::shared_ptr<PttActions> actions, std::shared_ptr<platform::KeyHook> hook);
  ~Ptt();
  Ptt(const Ptt&) = delete;
  Ptt& operator=(const Ptt&) = delete;

  // Stores the push-to-talk key's code, resets the hold flags, enables the hook and
  // makes sure the worker and the hook thread run.
  void set_ptt_key(std::string_view text);
  // A single key (non-empty, no "+") goes to the hook; otherwise the hook's toggle is
  // taken away.
  void set_toggle_key(std::string_view text);
  // The hook forgets its single toggle key (a combination is registered instead).
  void clear_toggle_key();
  // The cancel key's code (27 when the setting's key has none).
  void set_cancel_key_vk(std::int64_t vk);
  // Marks the current hold cancelled (the cancel shortcut's handler).
  void mark_cancelled_during_hold();

  // Creates the channel and the worker thread, once.
  void ensure_ptt_worker();
  // Starts the hook thread, once; a hook that fails logs once and is not retried.
  void start_ptt_listener();
  // Sends without waiting when the worker exists; drops the event otherwise.
  void send(PttEvent event);
  bool worker_exists() const { return sender_ready_.load(); }

  PttFlags& flags() { return flags_; }
  // Called with `own_keys` now and after every change of the keys (any thread).
  void on_own_keys(std::function<void(std::vector<std::uint8_t>)> listener);

 private:
  Verdict on_key(const platform::KeyEvent& event);
  void update_swallowed();

  std::shared_ptr<PttActions> actions_;
  std::shared_ptr<platform::KeyHook> hook_;
  PttFlags flags_;
  std::mutex sender_mutex_;
  channel::Sender<PttEvent> sender_;
  std::atomic<bool> sender_ready_{false};
  std::atomic<bool> listener_started_{false};
  std::mutex own_keys_mutex_;
  std::function<void(std::vector<std::uint8_t>)> own_keys_listener_;
};

}  // namespace voxkite::ptt
