/*
 * Builds objects that implement the shortcut, key hook, key synthesis, clipboard and focus
 * interfaces without touching the desktop. A factory at the end moves the caller's reason into a
 * new object and returns it as the interface, the only way to reach the classes from outside.
 * Methods returning std::expected fail with that reason; the others have no room for an error and
 * give a fixed answer, do nothing or, for the process id, ask the system.
 */
#include "platform/absent_facilities.hpp"

#include <unistd.h>

namespace voxkite::platform {
namespace {

class AbsentShortcuts final : public GlobalShortcuts {
 public:
  explicit AbsentShortcuts(std::string reason) : reason_(std::move(reason)) {}
  std::expected<void, std::string> register_chord(const Chord&, ShortcutHandler) override {
    // Copies reason_ rather than moving it, so a second call fails with the same text as the
    // first.
    return std::unexpected(reason_);
  }
  std::expected<void, std::string> unregister_chord(const Chord&) override { return std::unexpected(reason_); }
  // Agrees with register_chord, which accepts no chord.
  bool is_registered(const Chord&) override { return false; }

 private:
  // Set once in the constructor and only read afterwards, which is why concurrent calls need no
  // lock.
  std::string reason_;
};

class AbsentHook final : public KeyHook {
 public:
  explicit AbsentHook(std::string reason) : reason_(std::move(reason)) {}
  // Returns at once and drops the callback, so no key is ever reported through it.
  std::expected<void, std::string> run(OnKey) override { return std::unexpected(reason_); }
  void set_swallowed(std::vector<std::uint8_t>) override {}
  void set_kept_in_hold(std::vector<std::uint8_t>) override {}

 private:
  std::string reason_;
};

class AbsentSynth final : public KeySynth {
 public:
  explicit AbsentSynth(std::string reason) : reason_(std::move(reason)) {}
  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override { return std::unexpected(reason_); }
  // No keys can be held through a facility that sends none.
  bool await_modifiers_released(std::chrono::milliseconds) override { return true; }
  void set_own_keys(std::vector<std::uint8_t>) override {}

 private:
  std::string reason_;
};

class AbsentClipboard final : public Clipboard {
 public:
  explicit AbsentClipboard(std::string reason) : reason_(std::move(reason)) {}
  std::expected<ClipboardContent, std::string> read(Selection, Read) override { return std::unexpected(reason_); }
  std::expected<std::uint64_t, std::string> set_text(std::string, Selection, Offer) override {
    return std::unexpected(reason_);
  }
  std::expected<std::uint64_t, std::string> set_content(ClipboardContent, Selection, Offer) override {
    return std::unexpected(reason_);
  }
  std::expected<std::uint64_t, std::string> set_marker(Selection) override { return std::unexpected(reason_); }
  std::expected<void, std::string> clear(Selection) override { return std::unexpected(reason_); }
  // None rather than 0: a zero would claim that a count had been taken. The two lists below
  // likewise give none instead of an empty list.
  std::optional<unsigned> fetch_count(std::uint64_t) override { return std::nullopt; }
  std::optional<std::vector<std::uint64_t>> fetchers(std::uint64_t) override { return std::nullopt; }
  std::optional<std::vector<std::uint64_t>> requesters(std::uint64_t) override { return std::nullopt; }

 private:
  std::string reason_;
};

class AbsentFocus final : public Focus {
 public:
  explicit AbsentFocus(std::string reason) : reason_(std::move(reason)) {}
  std::optional<WindowId> foreground_window() override { return std::nullopt; }
  // The error is in the outer layer: a success holding an empty optional would mean the question
  // had been answered.
  std::expected<std::optional<WindowId>, std::string> focus_inside(WindowId) override {
    return std::unexpected(reason_);
  }
  bool window_exists(WindowId) override { return false; }
  std::optional<std::int64_t> window_process(WindowId) override { return std::nullopt; }
  std::optional<std::string> window_class(WindowId) override { return std::nullopt; }
  ClassTraits class_traits(std::string_view) const override { return {}; }
  std::expected<void, std::string> activate(WindowId, std::optional<WindowId>) override {
    return std::unexpected(reason_);
  }
  // A real answer, since the process id does not depend on the desktop.
  std::int64_t current_process() const override { return static_cast<std::int64_t>(getpid()); }
  // False even for equal ids: same_client(7, 7) is false here, in line with window_exists(7).
  bool same_client(WindowId, WindowId) override { return false; }

 private:
  std::string reason_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> absent_global_shortcuts(std::string reason) {
  return std::make_shared<AbsentShortcuts>(std::move(reason));
}
std::shared_ptr<KeyHook> absent_key_hook(std::string reason) { return std::make_shared<AbsentHook>(std::move(reason)); }
std::shared_ptr<KeySynth> absent_key_synth(std::string reason) {
  return std::make_shared<AbsentSynth>(std::move(reason));
}
std::shared_ptr<Clipboard> absent_clipboard(std::string reason) {
  return std::make_shared<AbsentClipboard>(std::move(reason));
}
std::shared_ptr<Focus> absent_focus(std::string reason) { return std::make_shared<AbsentFocus>(std::move(reason)); }

}  // namespace voxkite::platform
