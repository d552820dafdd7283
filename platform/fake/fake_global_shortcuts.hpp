// Global shortcuts for tests: registrations are kept in a table and written to a
// journal ("register Ctrl+Shift+Space", "unregister Escape"); a test presses a
// combination with `press`, or makes another program hold one with `hold_elsewhere`.
#pragma once

#include "platform/global_shortcuts.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace voxkite::platform::fake {

class FakeGlobalShortcuts : public GlobalShortcuts {
 public:
  std::expected<void, std::string> register_chord(const Chord& chord, ShortcutHandler handler) override;
  std::expected<void, std::string> unregister_chord(const Chord& chord) override;
  bool is_registered(const Chord& chord) override;

  void hold_elsewhere(const Chord& chord);
  // Runs the handler of a registered combination (press, then release); false if none.
  bool press(const Chord& chord);
  std::vector<std::string> journal() const;
  std::vector<Chord> registered() const;
  void clear_journal();

 private:
  struct Entry {
    Chord chord;
    ShortcutHandler handler;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<Chord> elsewhere_;
  std::vector<std::string> journal_;
};

}  // namespace voxkite::platform::fake
