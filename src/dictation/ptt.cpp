/*
 * Turns raw key events into push-to-talk, toggle and cancel events and runs the matching actions
 * on one worker thread. The hook thread passes each key to `hook_step`, which updates the shared
 * atomic flags, decides whether the key is swallowed and sends events into a channel that the
 * worker empties. The key setters write the same flags from other threads, then refresh the key
 * lists kept by the hook and the own-keys listener. Where a setter starts the threads, the worker
 * comes before the hook, because `send` drops events as long as no worker exists.
 */
#include "src/dictation/ptt.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "src/settings/hotkeys.hpp"

#include <algorithm>
#include <cstdlib>

namespace voxkite::ptt {

Verdict hook_step(PttFlags& f, const platform::KeyEvent& e, const std::function<void(PttEvent)>& send) {
  if (!f.hook_enabled.load()) {
    // Forgetting held keys while disabled keeps a key-up missed in that time from leaving a key
    // marked as down after the hook is enabled again.
    f.ptt_key_down = false;
    f.cancelled_during_hold = false;
    f.toggle_key_down = false;
    return Verdict::PassOn;
  }
  const std::int64_t vk = e.vk;
  // The order of the comparisons decides which rule a shared code follows.
  if (vk == f.cancel_key_vk.load()) {
    // The press that cancels a hold is the user's "cancel", nothing more, as the same
    // key is while a toggled recording runs (its shortcut takes it). On X it could only
    // be handed on with the held key's modifier (right Alt held: Alt+Escape), a
    // combination window managers keep for moving the focus to another window.
    if (e.down && f.ptt_key_down.load()) {
      // The flag outlives the cancel press so that letting go of the held key later sends nothing:
      // key down, cancel, key up gives Press, Cancel and no Release.
      f.cancelled_during_hold = true;
      send(PttEvent::Cancel);
      return Verdict::Swallow;
    }
    return Verdict::PassOn;
  }
  if (vk == f.toggle_key_vk.load()) {
    if (e.down) {
      // `exchange` returns the old state, so auto-repeat is ignored: down, down, up sends one
      // Toggle.
      if (!f.toggle_key_down.exchange(true)) send(PttEvent::Toggle);
    } else {
      f.toggle_key_down = false;
    }
    return Verdict::Swallow;
  }
  if (vk == f.ptt_key_vk.load()) {
    if (e.down) {
      // Only the first down of a hold starts it; repeated downs are swallowed without an event and
      // leave a cancel mark in place.
      if (!f.ptt_key_down.exchange(true)) {
        f.cancelled_during_hold = false;
        send(PttEvent::Press);
      }
    } else if (f.ptt_key_down.exchange(false)) {
      // Reading the mark also clears it. A key-up with no recorded key-down skips this branch, but
      // is still swallowed.
      if (!f.cancelled_during_hold.exchange(false)) send(PttEvent::Release);
    }
    return Verdict::Swallow;
  }
  return Verdict::PassOn;
}

std::vector<std::uint8_t> swallowed_keys(const PttFlags& f) {
  std::vector<std::uint8_t> out;
  if (!f.hook_enabled.load()) return out;
  const std::int64_t cancel = f.cancel_key_vk.load();
  // The cancel key is left out even when it is also the toggle or push-to-talk key, because
  // `hook_step` tests it first and passes it on outside a hold. Codes must fit a byte, and equal
  // ones are listed once: 120 and 120 give a single 120.
  for (std::int64_t vk : {f.toggle_key_vk.load(), f.ptt_key_vk.load()})
    if (vk > 0 && vk <= 255 && vk != cancel && std::find(out.begin(), out.end(), vk) == out.end())
      out.push_back(static_cast<std::uint8_t>(vk));
  return out;
}

std::vector<std::uint8_t> kept_in_hold_keys(const PttFlags& f) {
  const std::int64_t cancel = f.cancel_key_vk.load();
  if (!f.hook_enabled.load() || cancel <= 0 || cancel > 255) return {};
  return {static_cast<std::uint8_t>(cancel)};
}

// Unlike `swallowed_keys`, this ignores `hook_enabled` and includes the cancel key.
std::vector<std::uint8_t> own_keys(const PttFlags& f) {
  std::vector<std::uint8_t> out;
  for (std::int64_t vk : {f.ptt_key_vk.load(), f.toggle_key_vk.load(), f.cancel_key_vk.load()})
    if (vk > 0 && vk <= 255 && std::find(out.begin(), out.end(), vk) == out.end())
      out.push_back(static_cast<std::uint8_t>(vk));
  return out;
}

Ptt::Ptt(std::shared_ptr<PttActions> actions, std::shared_ptr<platform::KeyHook> hook)
    : actions_(std::move(actions)), hook_(std::move(hook)) {}

Ptt::~Ptt() = default;

void Ptt::set_ptt_key(std::string_view text) {
  std::string key = hotkeys::normalize_ptt_hotkey(text);
  auto vk = hotkeys::key_code_to_vk(key);
  // A key without a code still leaves the hook enabled, so a toggle key set earlier goes on
  // working.
  flags_.ptt_key_vk = vk ? std::int64_t{*vk} : kNoKey;
  if (!vk) log::err("[zerin] Push to Talk key \"{}\" has no Windows VK mapping", key);
  flags_.ptt_key_down = false;
  flags_.cancelled_during_hold = false;
  flags_.toggle_key_down = false;
  flags_.hook_enabled = true;
  update_swallowed();
  ensure_ptt_worker();
  start_ptt_listener();
}

void Ptt::set_toggle_key(std::string_view text) {
  flags_.toggle_key_down = false;
  std::string key(text::trim(text));
  // "F8" goes to the hook, while "Ctrl+F8" or blank text falls through to `clear_toggle_key`.
  if (!key.empty() && key.find('+') == std::string::npos) {
    auto vk = hotkeys::key_code_to_vk(key);
    flags_.toggle_key_vk = vk ? std::int64_t{*vk} : kNoKey;
    if (!vk) log::err("[zerin] toggle key \"{}\" has no Windows VK mapping", key);
    flags_.hook_enabled = true;
    update_swallowed();
    ensure_ptt_worker();
    start_ptt_listener();
    return;
  }
  clear_toggle_key();
}

void Ptt::clear_toggle_key() {
  flags_.toggle_key_down = false;
  flags_.toggle_key_vk = kNoKey;
  // The hook stays enabled only if a push-to-talk code is set; `kNoKey` is -1 and fails this test.
  flags_.hook_enabled = flags_.ptt_key_vk.load() >= 0;
  update_swallowed();
}

void Ptt::set_cancel_key_vk(std::int64_t vk) {
  flags_.cancel_key_vk = vk;
  // Both hook lists depend on the cancel code: it is removed from one and is the sole entry of the
  // other.
  update_swallowed();
}

void Ptt::mark_cancelled_during_hold() { flags_.cancelled_during_hold = true; }

void Ptt::ensure_ptt_worker() {
  if (sender_ready_.load()) return;
  std::lock_guard lock(sender_mutex_);
  // Checked again under the lock, as another caller may have created the worker while this one
  // waited.
  if (sender_ready_.load()) return;
  auto [tx, rx] = channel::make_channel<PttEvent>();
  auto worker = [rx = std::make_shared<channel::Receiver<PttEvent>>(std::move(rx)), actions = actions_] {
    while (auto event = rx->recv()) {
      switch (*event) {
        case PttEvent::Press: actions->on_ptt_press(); break;
        case PttEvent::Release: actions->on_ptt_release(); break;
        case PttEvent::Toggle: actions->toggle_recording(); break;
        case PttEvent::Polish:
          // Asked when the event's turn comes, not when it was sent, so a Press queued ahead of it
          // has already been handled.
          if (!actions->recording_busy()) actions->polish_selection();
          break;
        case PttEvent::Cancel: actions->cancel_recording(); break;
      }
    }
  };
  if (auto started = threads::spawn_detached("zerin-ptt-worker", std::move(worker)); !started) {
    log::err("spawn ptt worker thread: {}", started.error());
    std::abort();
  }
  sender_ = std::move(tx);
  // Set last: `send` reads `sender_` without the mutex and relies on this flag to know that it has
  // been assigned.
  sender_ready_ = true;
}

void Ptt::start_ptt_listener() {
  // The flag is not reset when the hook ends, so later calls do nothing. The thread uses `this`,
  // so the object must outlive the hook's run.
  if (listener_started_.exchange(true)) return;
  auto body = [this, hook = hook_] {
    auto r = hook->run([this](const platform::KeyEvent& e) { return on_key(e) == Verdict::Swallow; });
    if (!r) log::err("[zerin] Push to Talk Windows hook failed: {}", r.error());
  };
  if (auto started = threads::spawn_detached("zerin-ptt-listen", std::move(body)); !started) {
    log::err("spawn ptt listener thread: {}", started.error());
    std::abort();
  }
}

void Ptt::send(PttEvent event) {
  if (!sender_ready_.load()) return;
  (void)sender_.send(event);
}

Verdict Ptt::on_key(const platform::KeyEvent& e) {
  return hook_step(flags_, e, [this](PttEvent ev) { send(ev); });
}

void Ptt::update_swallowed() {
  if (hook_) {
    hook_->set_swallowed(swallowed_keys(flags_));
    hook_->set_kept_in_hold(kept_in_hold_keys(flags_));
  }
  std::lock_guard lock(own_keys_mutex_);
  // Called with the mutex held, so the listener must not call `on_own_keys` or a key setter, which
  // would lock it again.
  if (own_keys_listener_) own_keys_listener_(own_keys(flags_));
}

void Ptt::on_own_keys(std::function<void(std::vector<std::uint8_t>)> listener) {
  std::lock_guard lock(own_keys_mutex_);
  own_keys_listener_ = std::move(listener);
  if (own_keys_listener_) own_keys_listener_(own_keys(flags_));
}

}  // namespace voxkite::ptt
