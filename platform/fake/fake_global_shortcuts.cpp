/*
 * Keeps this program's chords with their handlers in one list and the chords held by others in a
 * second, and registration succeeds only for a chord in neither. The journal takes each register
 * and unregister call, while presses leave no trace in it. One mutex guards the three lists and is
 * let go before a handler runs.
 */
#include "platform/fake/fake_global_shortcuts.hpp"

#include <algorithm>

namespace voxkite::platform::fake {


std::expected<void, std::string> FakeGlobalShortcuts::register_chord(const Chord& chord, ShortcutHandler handler) {
  std::lock_guard lock(mutex_);
  // Written before the outcome is known: registering one chord twice gives two journal lines but
  // one entry in registered().
  journal_.push_back("register " + chord_text(chord));
  for (auto& e : entries_)
    if (e.chord == chord) return std::unexpected(std::string("already registered by this program"));
  if (std::find(elsewhere_.begin(), elsewhere_.end(), chord) != elsewhere_.end())
    return std::unexpected(std::string("held by another program"));
  entries_.push_back({chord, std::move(handler)});
  return {};
}

std::expected<void, std::string> FakeGlobalShortcuts::unregister_chord(const Chord& chord) {
  std::lock_guard lock(mutex_);
  journal_.push_back("unregister " + chord_text(chord));
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->chord == chord) {
      // The erase invalidates the iterator, so the loop must end here; register_chord admits no
      // duplicates, so no second match is left.
      entries_.erase(it);
      return {};
    }
  return std::unexpected(std::string("not registered by this program"));
}

bool FakeGlobalShortcuts::is_registered(const Chord& chord) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_)
    if (e.chord == chord) return true;
  return false;
}

void FakeGlobalShortcuts::hold_elsewhere(const Chord& chord) {
  std::lock_guard lock(mutex_);
  // Consulted only by later registrations; a chord already in entries_ stays registered and can
  // still be pressed.
  elsewhere_.push_back(chord);
}

bool FakeGlobalShortcuts::press(const Chord& chord) {
  ShortcutHandler h;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied out so that it can unregister its own chord while running, without
    // deadlock or destroying itself.
    for (auto& e : entries_)
      if (e.chord == chord) h = e.handler;
  }
  if (!h) return false;
  h(ShortcutState::Pressed);
  h(ShortcutState::Released);
  return true;
}

std::vector<std::string> FakeGlobalShortcuts::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::vector<Chord> FakeGlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<Chord> out;
  for (auto& e : entries_) out.push_back(e.chord);
  return out;
}

void FakeGlobalShortcuts::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

}  // namespace voxkite::platform::fake
