// A dictation rig for tests: the recording state machine and the preview session
// wired to a fake microphone, fake speech services, a fake insertion that ends the
// job as the real one does, a journal of every window, tray, key and notice request,
// a manual clock whose sleeps move its hands, and threads that are all joined
// before the rig goes away.
#pragma once

#include "base/clock.hpp"
#include "src/settings/config.hpp"
#include "src/history/history.hpp"
#include "src/dictation/preview.hpp"
#include "src/dictation/recording.hpp"
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace voxkite::test {

using namespace std::chrono_literals;

// Polls `pred` every millisecond for at most `limit` of real time.
inline bool await(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10'000ms) {
  // The limit runs on the steady clock, not on a rig's manual clock, so it also ends a wait for
  // threads that are stuck. The predicate is checked before the deadline, so a condition that
  // already holds succeeds even with a limit of zero.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Events are plain strings made of a kind, a colon and details, kept in order of arrival from
// whichever thread adds them. Readers get copies made under the lock, so a test can look while
// background steps still write.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events that begin with `prefix`, without it.
  std::vector<std::string> with(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // The colon belongs in the prefix: "toast:" turns "toast:Saved" into "Saved" and passes over
    // "toast-ms:1500", just as "insert:" passes over "insert-dropped:hello".
    for (const auto& e : events_)
      if (e.starts_with(prefix)) out.push_back(e.substr(prefix.size()));
    return out;
  }
  // Compares whole events, unlike with(): "toast:" does not count "toast:Saved".
  std::size_t count(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Starts every background step on a thread it joins later; steps named in `held`
// wait until the test runs them.
class Threads {
 public:
  // Started threads touch the mutex and the counters below, so they must end before those members
  // go; destroying a joinable std::thread would also terminate the process.
  ~Threads() { join_all(); }
  preview::SpawnFn spawner() {
    return [this](std::string name, std::function<void()> body) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      // A held step is stored without being counted as started, so all_ended() ignores it and
      // join_all() does not wait for it. If no test runs it, its body is dropped with this object.
      if (held_names_.count(name)) {
        held_.emplace_back(name, std::move(body));
        return {};
      }
      // Counted before the thread exists and under the lock; if the thread counted itself,
      // all_ended() could answer true before it had got going.
      ++started_[name];
      threads_.emplace_back([this, name, body = std::move(body)] {
        body();
        // The body has run without the lock, so it may spawn further steps. The count rises after
        // it returns, which means that all_ended() also vouches for the body's last effect.
        std::lock_guard done(mutex_);
        ++finished_[name];
      });
      return {};
    };
  }
  // Every step of that name started so far has ended.
  bool all_ended(const std::string& name) {
    // A name that was never started compares 0 with 0 and so counts as ended; check separately
    // that the step began where that matters.
    std::lock_guard lock(mutex_);
    return started_[name] == finished_[name];
  }
  // Affects steps spawned from now on; one already running goes on. The name stays held for the
  // life of this object, even after run_held().
  void hold(std::string name) {
    std::lock_guard lock(mutex_);
    held_names_.insert(std::move(name));
  }
  std::size_t held_count(std::string_view name) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == name; }));
  }
  // Runs the first held step of that name on the calling thread.
  bool run_held(std::string_view name) {
    std::function<void()> body;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == name; });
      if (it == held_.end()) return false;
      // The step is taken out under the lock but run after it is released: a body that spawns
      // another step takes the same non-recursive mutex and would deadlock. Erasing it first makes
      // the next call find the next step.
      body = std::move(it->second);
      held_.erase(it);
    }
    body();
    return true;
  }
  // Must not be called from a thread started here, which would then join itself.
  void join_all() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mutex_);
        // Joining happens without the lock, because ending threads need it to count themselves. If
        // A spawns B while A is being joined, B is in threads_ before A ends, so the next pass
        // picks it up; an empty batch therefore means that no step is left to start another.
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::set<std::string> held_names_;
  std::map<std::string, int> started_, finished_;
  std::vector<std::pair<std::string, std::function<void()>>> held_;
};

// A 440 Hz tone of `secs` seconds at 16 kHz.
inline audio::CapturedAudio tone(double secs, double amplitude = 3000) {
  audio::CapturedAudio clip;
  // Fractions of a sample are cut off: 2.0 seconds give 32000 samples, and 0 seconds an empty
  // clip. The amplitude must stay within 32767 to fit a sample; with the default 3000, sample 0 is
  // 0 and sample 1 is 515.
  auto n = static_cast<std::size_t>(secs * 16'000);
  clip.samples.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    clip.samples[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16'000));
  return clip;
}

// A clip whose every sample is `level`.
inline audio::CapturedAudio flat(double secs, std::int16_t level) {
  audio::CapturedAudio clip;
  // For example, flat(0.5, 0) is 8000 samples of pure silence.
  clip.samples.assign(static_cast<std::size_t>(secs * 16'000), level);
  return clip;
}

// A successful start stores its clip in current_, and the stop hands that clip back, so a result
// is chosen when capture begins and not when it ends. The handle passed to stop or cancel is not
// looked at.
class FakeMicrophone final : public recording::Microphone {
 public:
  using Plan = std::expected<audio::CapturedAudio, audio::CaptureError>;

  // The next captures, in order; after them every capture records `fallback`.
  void plan(Plan p) {
    std::lock_guard lock(mutex_);
    plans_.push_back(std::move(p));
  }
  void set_fallback(audio::CapturedAudio clip) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(clip);
  }
  // While closed, start_capture waits.
  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
      // Also lets go a start caught by hold_next_start(), so this one call frees both kinds of
      // wait.
      one_open_ = true;
    }
    cv_.notify_all();
  }
  bool waiting_at_gate() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Only the next start waits at the gate (a microphone slow to open once); the
  // starts after it go through.
  void hold_next_start() {
    std::lock_guard lock(mutex_);
    hold_one_ = true;
    one_open_ = false;
  }

  std::expected<audio::CaptureHandle, audio::CaptureError> start_capture(std::optional<std::string> device,
                                                                         audio::LiveSender) override {
    std::unique_lock lock(mutex_);
    // Taking the mark under the lock ties the hold to this one start. A second start reads false
    // here and passes while the first still waits, since the wait gives up the mutex.
    const bool held_once = std::exchange(hold_one_, false);
    // A start that finds the gate open sets and clears this within one hold of the lock, so
    // waiting_at_gate() reports true for a start that is really blocked.
    waiting_ = true;
    cv_.wait(lock, [&] { return gate_open_ && (!held_once || one_open_); });
    waiting_ = false;
    // Counted past the gate but before the plan is looked at: a start that fails is in starts and
    // devices, yet not in open.
    ++starts;
    devices.push_back(device.value_or("<default>"));
    Plan p = fallback_;
    if (!plans_.empty()) {
      p = std::move(plans_.front());
      plans_.pop_front();
    }
    // A planned error leaves current_ as it was and opens nothing, so no stop or cancel is owed
    // for it.
    if (!p) return std::unexpected(p.error());
    current_ = std::move(*p);
    ++open;
    // The channel's other end is dropped with this statement, so no one reads commands sent
    // through the handle; the fake learns of an end through stop_capture() and cancel_capture().
    return audio::CaptureHandle(channel::make_channel<audio::CaptureCommand>().first);
  }
  audio::CapturedAudio stop_capture(audio::CaptureHandle) override {
    std::lock_guard lock(mutex_);
    ++stops;
    --open;
    // Returns a copy, so the clip remains until the next successful start replaces it.
    return current_;
  }
  void cancel_capture(audio::CaptureHandle) override {
    std::lock_guard lock(mutex_);
    ++cancels;
    --open;
  }

  // open is back at 0 once every successful start has had its one stop or cancel: three starts of
  // which one failed, then a stop and a cancel, give 2 - 2 = 0.
  std::atomic<int> starts{0}, stops{0}, cancels{0}, open{0};
  std::vector<std::string> devices;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Plan> plans_;
  audio::CapturedAudio fallback_ = tone(2.0);
  audio::CapturedAudio current_;
  bool gate_open_ = true;
  bool waiting_ = false;
  bool hold_one_ = false, one_open_ = true;
};

// Without a polished text the transcript serves as both: outcome("hi") has "hi" in the two fields.
// The other values are fixed so that tests can compare against them.
inline preview::DictateOutcome outcome(std::string transcript, std::string polished = {}) {
  preview::DictateOutcome o;
  o.transcript_native = transcript;
  o.polished_english = polished.empty() ? transcript : polished;
  o.route = "proxy";
  o.request_id = "req_server_1";
  o.stt_ms = 800;
  o.polish_ms = 300;
  o.stt_provider = "elevenlabs";
  o.stt_model = "scribe_v2";
  o.llm_provider = "openai";
  o.llm_model = "gpt-4.1";
  return o;
}

inline preview::ApiFailure failure(std::string message, preview::ErrorActions actions,
                                   std::optional<std::string> code = std::nullopt) {
  return preview::ApiFailure{std::move(message), std::move(code), actions};
}

// Speech services that answer from queues; a batch call may be held at a gate.
class FakeSpeech {
 public:
  // One queue serves the direct and the proxy calls alike, in order of arrival; a direct try
  // followed by a proxy fallback uses up two entries.
  void plan_batch(preview::DictateResult r) {
    std::lock_guard lock(mutex_);
    batch_.push_back(std::move(r));
  }
  void plan_live(preview::LiveOutcome r) {
    std::lock_guard lock(mutex_);
    live_.push_back(std::move(r));
  }
  void plan_complete(preview::DictateResult r) {
    std::lock_guard lock(mutex_);
    complete_.push_back(std::move(r));
  }
  // The next batch call waits until `release_batch`.
  void hold_next_batch() {
    std::lock_guard lock(mutex_);
    hold_next_ = true;
  }
  void release_batch() {
    {
      std::lock_guard lock(mutex_);
      // The release is remembered until a held call uses it, so releasing before that call reaches
      // its wait is not lost.
      released_ = true;
    }
    cv_.notify_all();
  }
  bool batch_waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  // The functions returned keep a pointer to this object, so it has to outlive whatever holds
  // them.
  preview::SpeechServices services() {
    preview::SpeechServices s;
    s.take_live_stt_result = [this](const preview::JobScope& job) -> preview::LiveOutcome {
      // Runs before the lock is taken, so a real take may block without stalling the other
      // services; live_calls does not count it.
      if (take_live) return take_live(job);
      std::lock_guard lock(mutex_);
      ++live_calls;
      if (live_.empty()) return std::nullopt;
      auto r = std::move(live_.front());
      live_.pop_front();
      return r;
    };
    s.transcribe_clip = [this](const preview::WavBytes& wav, const Profile& p, const preview::JobScope& job) {
      // The answer is ignored: a refused token does not stop the transcription here.
      if (take_direct) (void)take_direct(job);
      return batch("transcribe", wav, p);
    };
    s.dictate_via_proxy = [this](const preview::WavBytes& wav, const Profile& p, bool prefer_fallback) {
      return batch(prefer_fallback ? "proxy-fallback" : "proxy", wav, p);
    };
    s.complete_live_dictation = [this](const Profile&, const std::string& transcript, std::uint32_t samples, double,
                                       const std::string& model, std::uint64_t, bool) -> preview::DictateResult {
      std::lock_guard lock(mutex_);
      calls.push_back("complete:" + transcript + ":" + std::to_string(samples));
      // The default polish adds a mark, "hello" becoming "hello!", so a test can tell the
      // completed text from the raw transcript.
      preview::DictateResult r = outcome(transcript, transcript + "!");
      if (!complete_.empty()) {
        r = std::move(complete_.front());
        complete_.pop_front();
      }
      // Overwrites the route and speech fields of planned successes too; a planned failure passes
      // unchanged.
      if (r) {
        r->route = "soniox_rt";
        r->stt_provider = "soniox";
        r->stt_model = model;
      }
      return r;
    };
    return s;
  }

  std::vector<std::string> calls;  // "transcribe:<bytes>", "proxy-fallback:<bytes>", "complete:<text>:<n>"
  std::vector<std::string> all_calls() {
    std::lock_guard lock(mutex_);
    return calls;
  }
  int live_calls = 0;
  // When set: the live take itself (a real slot's), in place of the planned outcomes.
  std::function<preview::LiveOutcome(const preview::JobScope&)> take_live;
  // When set: runs as the batch road's token take before each "transcribe".
  std::function<bool(const preview::JobScope&)> take_direct;

 private:
  // The call is logged and its result picked before any wait, so a test sees the held call at
  // once, and a later call that finishes first still gets the later result.
  preview::DictateResult batch(const std::string& kind, const preview::WavBytes& wav, const Profile&) {
    std::unique_lock lock(mutex_);
    calls.push_back(kind + ":" + std::to_string(wav.size()));
    preview::DictateResult r = outcome("hello world", "Hello world.");
    if (!batch_.empty()) {
      r = std::move(batch_.front());
      batch_.pop_front();
    }
    if (hold_next_) {
      // Cleared before waiting, so that other batch calls go through while this one is held.
      hold_next_ = false;
      waiting_ = true;
      cv_.wait(lock, [&] { return released_; });
      waiting_ = false;
      // Used up here, or the next hold_next_batch() would not hold at all.
      released_ = false;
    }
    return r;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<preview::DictateResult> batch_, complete_;
  std::deque<preview::LiveOutcome> live_;
  bool hold_next_ = false, released_ = false, waiting_ = false;
};

struct Flags {
  bool recording, starting, stopping;
  bool operator==(const Flags&) const = default;
};

class Rig {
 public:
  Rig() : config(ZerinConfig{}, std::nullopt) {
    mic = std::make_shared<FakeMicrophone>();
    auto& p = app.preview;
    p.session = std::make_shared<preview::PreviewSessionState>();
    p.config = &config;
    p.history = &history;
    p.history_path = history::fixed_history_path(dir / "history.json");
    p.clock = &clock;
    // Each sleep moves the manual clock by its full length but costs about 100 microseconds of
    // real time, which lets other threads run between polls. Fifty sleeps of 100 ms pass five
    // manual seconds in a few real milliseconds.
    p.sleep = [this](std::chrono::milliseconds d) {
      clock.advance(d);
      std::this_thread::sleep_for(100us);
    };
    p.spawn = threads.spawner();
    p.speech = speech.services();
    auto& h = p.hooks;
    h.begin_dictation_trace = [this](const std::string& id) { journal.add("trace:begin:" + id); };
    h.end_dictation_trace = [this] { journal.add("trace:end"); };
    h.set_server_request_id = [this](const std::string& id) { journal.add("trace:server:" + id); };
    h.hide_capsule = [this] { journal.add("capsule:hide"); };
    h.set_phase_idle = [this] { journal.add("capsule:idle"); };
    h.set_phase_processing = [this] { journal.add("capsule:processing"); };
    h.show_preview_and_wait = [this](preview::PreviewMode mode) -> std::expected<void, std::string> {
      journal.add(mode == preview::PreviewMode::ToastChip ? "preview:show:toast" : "preview:show:error");
      return {};
    };
    h.hide_preview_window = [this] { journal.add("preview:hide"); };
    h.register_preview_keys = [this] { journal.add("keys:preview:on"); };
    h.unregister_preview_keys = [this] { journal.add("keys:preview:off"); };
    h.emit_preview_state = [this](const json::ordered_json& payload) { journal.add("state:" + payload.dump()); };
    h.emit_toast = [this](const std::string& m, std::uint64_t ms) {
      journal.add("toast:" + m);
      journal.add("toast-ms:" + std::to_string(ms));
    };
    h.open_settings_with_notice = [this](const std::string& kind, const std::string& m) {
      // Closes the preview first, so whatever events the closing causes stand before the settings
      // event in the journal.
      preview::close_preview(app.preview);
      journal.add("settings:" + kind + ":" + m);
    };
    h.start_written_polish = [this](const std::string& s, std::optional<preview::FocusToken>, const Profile&) {
      journal.add("written-polish:" + s);
    };
    p.insertion.start_paste_warmup = [this] {
      journal.add("warmup");
      auto [tx, rx] = channel::make_channel<insertion::Warmed>();
      // The warm-up is already complete when the receiver is handed over, so waiting on it costs
      // no time.
      tx.send(insertion::Warmed{});
      return std::move(rx);
    };
    p.insertion.apply_result = [this](const std::string& text, std::optional<preview::PasteWarmup> warm,
                                      std::optional<std::string> instructions) {
      // A job that can no longer be finished, such as a cancelled one, leaves its text as
      // "insert-dropped:" and touches nothing else.
      if (!preview::finish_job(app.preview)) {
        journal.add("insert-dropped:" + text);
        return;
      }
      // The suffixes become part of what inserted() returns: "hello" pasted after a warm-up reads
      // "hello (warmed)".
      journal.add("insert:" + text + (warm ? " (warmed)" : "") + (instructions ? " (instructions)" : ""));
      if (while_pasting) while_pasting();
      preview::log_dictation_summary(app.preview);
      preview::close_finished_job(app.preview);
    };

    app.state = std::make_shared<recording::RecordingState>();
    app.capture = std::make_shared<recording::CaptureSlot>();
    app.epoch = &epoch;
    app.microphone = mic;
    auto& r = app.hooks;
    r.capture_dictation_target = [this] { journal.add("target"); };
    r.set_request_id_tag = [this](const std::string& id) { journal.add("tag:" + id); };
    r.set_tray_recording_label = [this](bool on) { journal.add(on ? "tray:stop" : "tray:start"); };
    r.has_saved_session = [this] { return signed_in.load(); };
    r.prefetch_stt_token = [this](std::uint64_t) { journal.add("prefetch"); };
    r.microphone_access_allowed = [this] { return mic_allowed.load(); };
    r.open_microphone_privacy_settings = [this] {
      journal.add("privacy-page");
      return true;
    };
    r.spawn_live_stt_attach = [this](audio::LiveReceiver, std::uint64_t) { journal.add("live:attach"); };
    r.cancel_live_stt = [this] { journal.add("live:cancel"); };
    r.end_live_attach = [this](std::uint64_t e) { journal.add("live:end:" + std::to_string(e)); };
    r.show_overlay = [this](std::uint64_t e) -> std::expected<void, std::string> {
      journal.add("capsule:recording:" + std::to_string(e));
      // The request is journaled even when it fails. The string is read without a lock, so set it
      // before a recording starts.
      if (!overlay_error.empty()) return std::unexpected(overlay_error);
      return {};
    };
    r.show_capsule_processing = [this] { journal.add("capsule:processing-sent"); };
    r.play_dictation_sound = [this](bool done) { journal.add(done ? "cue:done" : "cue:start"); };
    r.register_cancel_shortcut = [this] { journal.add("keys:cancel:on"); };
    r.unregister_cancel_shortcut = [this] { journal.add("keys:cancel:off"); };
  }
  // Joins before any member is destroyed. Leaving it to the destructor of threads would be too
  // late: app is declared after it and would be gone while steps still use it.
  ~Rig() { threads.join_all(); }

  Flags flags() {
    // All three flags are read under one lock, so a test does not see half of a state change.
    std::lock_guard lock(app.state->mutex);
    return {app.state->recording, app.state->starting, app.state->stopping};
  }
  bool idle() { return flags() == Flags{false, false, false}; }
  // Capture runs, the capsule shows, and the begin thread has taken its last step.
  bool recording_running() {
    bool handle;
    {
      // This lock is released before flags() takes the state's own, so the two are never held
      // together here.
      std::lock_guard lock(app.capture->mutex);
      handle = app.capture->handle.has_value();
    }
    return handle && flags() == Flags{true, false, false} && threads.all_ended("zerin-begin-recording");
  }
  preview::PreviewPhase phase() {
    std::lock_guard lock(app.preview.session->mutex);
    return app.preview.session->session.phase;
  }
  std::vector<history::HistoryEntry> entries() {
    // Reads the file back from disk, so tests see what was really stored.
    std::lock_guard lock(history.mutex);
    return history::load_history(app.preview.history_path).entries;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.status);
    return out;
  }
  std::vector<std::string> toasts() { return journal.with("toast:"); }
  std::vector<std::string> inserted() { return journal.with("insert:"); }
  // Everything started so far has ended (threads that start more are followed).
  void settle() { threads.join_all(); }

  ManualClock clock;
  Journal journal;
  Threads threads;
  TempDir dir;
  history::HistoryState history;
  ConfigState config;
  std::shared_ptr<FakeMicrophone> mic;
  FakeSpeech speech;
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> signed_in{true};
  std::atomic<bool> mic_allowed{true};
  std::string overlay_error;
  // Runs between the end of a job and its closing (the time the paste takes).
  std::function<void()> while_pasting;
  // Declared last and so destroyed first, while the clock, history, config and epoch it points to
  // still exist.
  recording::RecordingApp app;
};

}  // namespace voxkite::test
