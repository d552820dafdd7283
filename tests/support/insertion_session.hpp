// A stand-in of the preview session and its neighbours as the insertion and the
// selection polish see them: the phase flags, the target and the job's cancel token,
// with every other call recorded in order ("close", "cue", "toast 3200: ...").
#pragma once

#include "src/dictation/insertion.hpp"
#include "src/dictation/selection_polish.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxkite::test {

// Polls `pred` until it holds or `limit` has passed. The limit only bounds a failure:
// on a loaded machine a worker thread was not done within 3 s.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

struct InsertionSession {
  std::mutex mutex;
  bool polishing = true;
  bool idle = true;
  bool written = false;
  bool copy_instead = false;
  std::optional<insertion::FocusToken> target;
  selection_polish::CancelToken token = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> calls;
  // How the last summary said the text ended.
  std::optional<insertion::Landing> landing;

  void note(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> journal() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // A call so far that begins with `prefix`.
  bool called(const std::string& prefix) {
    auto all = journal();
    return std::ranges::any_of(all, [&](const std::string& c) { return c.starts_with(prefix); });
  }
  // Waits (bounded) for such a call; not on a thread that must run the main loop.
  bool saw(const std::string& prefix) {
    return eventually([&] { return called(prefix); });
  }
  // A job is polishing its result again.
  void polish_again() {
    std::lock_guard lock(mutex);
    polishing = true;
  }

  insertion::InsertionHooks hooks() {
    insertion::InsertionHooks h;
    h.set_target = [this](std::optional<insertion::FocusToken> t) {
      std::lock_guard lock(mutex);
      target = t;
    };
    h.target = [this] {
      std::lock_guard lock(mutex);
      return target;
    };
    h.finish_job = [this]() -> std::optional<std::optional<insertion::FocusToken>> {
      std::lock_guard lock(mutex);
      if (!polishing || token->load()) return std::nullopt;
      polishing = false;
      idle = true;
      return std::exchange(target, std::nullopt);
    };
    h.enter_finished_error = [this](std::string m) { note("error: " + m); };
    h.close_preview = [this] { note("close"); };
    h.log_dictation_summary = [this](insertion::Landing how) {
      {
        std::lock_guard lock(mutex);
        landing = how;
      }
      note("summary");
    };
    h.play_done_cue = [this] { note("cue"); };
    h.emit_toast = [this](std::string m, std::uint32_t ms) { note("toast " + std::to_string(ms) + ": " + m); };
    h.copy_instead_of_paste = [this] {
      std::lock_guard lock(mutex);
      return copy_instead;
    };
    h.report_paste_failure = [this](std::string m) { note("report: " + m); };
    h.begin_paste_span = [this] {
      note("span open");
      return std::function<void()>([this] { note("span end"); });
    };
    return h;
  }

  // The session side of the selection polish; the service, the account and the
  // settings are the test's own.
  selection_polish::PolishHooks polish_hooks() {
    selection_polish::PolishHooks h;
    h.session_idle = [this] {
      std::lock_guard lock(mutex);
      return idle;
    };
    h.written_polish = [this] {
      std::lock_guard lock(mutex);
      return written;
    };
    h.begin_written_polish = [this](const std::string& text, const std::optional<insertion::FocusToken>& t,
                                    const Profile&) {
      std::lock_guard lock(mutex);
      token->store(true);
      token = std::make_shared<std::atomic<bool>>(false);
      idle = false;
      written = true;
      polishing = true;
      if (t) target = t;
      calls.push_back("begin: " + text);
      return token;
    };
    h.show_polishing = [this] { note("show polishing"); };
    h.still_polishing = [this](const selection_polish::CancelToken& t) {
      std::lock_guard lock(mutex);
      return !t->load() && polishing;
    };
    h.record_history_entry = [this](const Profile& p, const std::string& transcript, const std::string& result) {
      note("history " + p.name + ": " + transcript + " -> " + result);
    };
    h.enter_polish_error = [this](std::string m, api::ErrorActions a) {
      note("polish error " + std::string(a == api::ErrorActions::RetryCancel ? "retry: " : "ok: ") + m);
    };
    h.emit_toast = [this](std::string m, std::uint32_t ms) { note("toast " + std::to_string(ms) + ": " + m); };
    return h;
  }
};

}  // namespace voxkite::test
