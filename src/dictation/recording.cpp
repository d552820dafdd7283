/*
 * Runs a dictation recording from key press to finished clip. `begin_recording` takes a new epoch
 * and starts a thread that opens the microphone, shows the capsule and stores the capture handle
 * in a shared slot; `stop_recording` takes the handle out, judges the clip and passes a good one
 * to the preview, while `cancel_recording` discards it. Beginning, stopping and cancelling raise
 * the epoch, and the start-up thread and the limit watch compare it with their own to learn that
 * they are out of date. The flags are guarded by the state's mutex and the handle by the capture's
 * mutex.
 */
#include "src/dictation/recording.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "base/log.hpp"
#include "build_config.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "src/settings/hotkeys.hpp"

namespace voxkite::recording {
namespace {

// How long a stop or a cancel waits for a start-up still under way to store its handle; with the
// 20 ms poll that is about 75 looks.
constexpr auto kHandleWait = std::chrono::milliseconds(1'500);
constexpr auto kHandlePoll = std::chrono::milliseconds(20);
constexpr auto kLimitPoll = std::chrono::milliseconds(250);

class SystemMicrophone final : public Microphone {
 public:
  explicit SystemMicrophone(std::shared_ptr<platform::AudioHost> host) : host_(std::move(host)) {}
  std::expected<audio::CaptureHandle, audio::CaptureError> start_capture(std::optional<std::string> device,
                                                                         audio::LiveSender live) override {
    return audio::start_capture(host_, std::move(device), std::move(live));
  }
  audio::CapturedAudio stop_capture(audio::CaptureHandle handle) override {
    return audio::stop_capture(std::move(handle));
  }
  void cancel_capture(audio::CaptureHandle handle) override { audio::cancel_capture(std::move(handle)); }

 private:
  std::shared_ptr<platform::AudioHost> host_;
};

// True once a later begin, stop or cancel has raised the epoch past the one this work was started
// with.
bool stale(const RecordingApp& app, std::uint64_t epoch) { return app.epoch_ref().load() != epoch; }

// Without the hook, access counts as allowed.
bool access_allowed(const RecordingApp& app) {
  return !app.hooks.microphone_access_allowed || app.hooks.microphone_access_allowed();
}

// The privacy page, and the notice when the page could be opened (at most once in 3 s).
void notify_microphone_blocked(const RecordingApp& app) {
  if (app.hooks.open_microphone_privacy_settings && app.hooks.open_microphone_privacy_settings())
    preview::call_hook(app.preview.hooks.emit_toast, std::string(audio::kMicrophoneBlockedNotice), audio::kMicrophoneNoticeMs);
}

// Either the wording or the code is enough, so a message in another language still matches if it
// carries the code.
bool access_denied_text(std::string_view text) {
  return text.find("Access is denied") != std::string_view::npos || text.find("0x80070005") != std::string_view::npos;
}

// Takes the running capture out of the slot; none when the slot is empty.
std::optional<audio::CaptureHandle> take_handle(const RecordingApp& app) {
  std::lock_guard lock(app.capture->mutex);
  auto handle = std::move(app.capture->handle);
  // A moved-from optional still counts as holding a value, so without the reset the next caller
  // would get a used-up handle.
  app.capture->handle.reset();
  return handle;
}

// Ends a start-up that cannot go on. Its own capture is closed. While its epoch is
// still the current one the flags, the tray, the capsule and its live session are
// reset; a stale start-up's belong to what made it stale (a stop, a cancel, or the
// next recording, whose live session and capsule it must leave alone): it ends only
// its own live attach, and idles a capsule it showed only when no recording runs.
void abandon_start(const RecordingApp& app, std::uint64_t epoch, std::optional<audio::CaptureHandle> handle,
                   bool shown) {
  if (handle) app.microphone->cancel_capture(std::move(*handle));
  bool current, nobody;
  {
    std::lock_guard lock(app.state->mutex);
    // Compared under the state's mutex, which begin, stop and cancel hold while raising the epoch,
    // so the answer cannot change before the flags are reset.
    current = app.epoch_ref().load() == epoch;
    // Read before the reset below, so it tells whether another recording or a stop is active when
    // this start-up is stale.
    nobody = !app.state->recording && !app.state->starting && !app.state->stopping;
    if (current) {
      app.state->recording = false;
      app.state->starting = false;
      preview::call_hook(app.hooks.set_tray_recording_label, false);
    }
  }
  if (current || nobody) {
    // A handle means the start-up got as far as the live attach, so only then is there one to end.
    // With a newer recording active, only this epoch's attach is ended.
    if (handle) preview::call_hook(app.hooks.cancel_live_stt);
  } else if (handle) {
    preview::call_hook(app.hooks.end_live_attach, epoch);
  }
  if (current || (shown && nobody)) {
    if (shown) preview::call_hook(app.hooks.unregister_cancel_shortcut);
    preview::call_hook(app.preview.hooks.set_phase_idle);
  }
}

}  // namespace

std::shared_ptr<Microphone> system_microphone(std::shared_ptr<platform::AudioHost> host) {
  return std::make_shared<SystemMicrophone>(std::move(host));
}

std::atomic<std::uint64_t>& recording_epoch() {
  // One counter for the whole process, used by each `RecordingApp` that brings none of its own.
  static std::atomic<std::uint64_t> epoch{0};
  return epoch;
}

std::atomic<std::uint64_t>& RecordingApp::epoch_ref() const { return epoch ? *epoch : recording_epoch(); }

std::string make_request_id(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The time since the clock's epoch in hexadecimal nanoseconds: 255 ns gives "cli_ff". A time
  // before the epoch gives "cli_0" instead of wrapping round to a huge number.
  return fmt::format("cli_{:x}", ns < 0 ? 0ULL : static_cast<unsigned long long>(ns));
}

ClipVerdict judge_clip(const audio::CapturedAudio& clip) {
  // A zero rate would make the division below meaningless.
  if (clip.sample_rate == 0) return ClipVerdict::TooShort;
  double secs = static_cast<double>(clip.samples.size()) / static_cast<double>(clip.sample_rate);
  // At 16000 samples per second, 15999 samples are too short and 16000 are long enough.
  if (secs < 1.0) return ClipVerdict::TooShort;
  int peak = 0;
  for (std::int16_t s : clip.samples) {
    // The lowest 16-bit value has no positive counterpart in 16 bits, so it counts as 32767, the
    // highest peak.
    int v = s == -32768 ? 32767 : (s < 0 ? -s : s);
    if (v > peak) peak = v;
  }
  // The loudest single sample decides: a peak of 63 is still no voice, 64 is good.
  return peak <= 63 ? ClipVerdict::NoVoice : ClipVerdict::Good;
}

void on_ptt_press(const RecordingApp& app) {
  if (preview::preview_is_active(app.preview)) preview::close_preview(app.preview);
  {
    std::lock_guard lock(app.state->mutex);
    if (app.state->recording || app.state->starting || app.state->stopping) return;
    // Claimed under the same lock as the test, before the microphone is opened, so a second press
    // arriving during the start-up is turned away.
    app.state->recording = true;
  }
  begin_recording(app);
}

void on_ptt_release(const RecordingApp& app) {
  bool running;
  {
    std::lock_guard lock(app.state->mutex);
    // Includes `starting`, so a quick tap also stops a recording whose microphone is not open yet.
    // After a cancel both flags are false and the release does nothing.
    running = app.state->recording || app.state->starting;
  }
  if (running) stop_recording(app);
}

void toggle_recording(const RecordingApp& app) {
  // With a preview open, a toggle always means a new dictation, unless a stop is still running;
  // the flag is set, not flipped.
  if (preview::preview_is_active(app.preview)) {
    preview::close_preview(app.preview);
    {
      std::lock_guard lock(app.state->mutex);
      if (app.state->stopping) return;
      app.state->recording = true;
    }
    begin_recording(app);
    return;
  }
  bool was_recording;
  {
    std::lock_guard lock(app.state->mutex);
    if (app.state->stopping) {
      log::err("[zerin] toggle ignored — stop already in progress");
      return;
    }
    was_recording = app.state->recording;
    // Flipped at once, before any capture exists, so a second toggle during the start-up stops it
    // instead of starting another.
    app.state->recording = !was_recording;
  }
  if (was_recording)
    stop_recording(app);
  else
    begin_recording(app);
}

bool recording_busy(const RecordingApp& app) {
  if (!app.state) return false;
  std::lock_guard lock(app.state->mutex);
  return app.state->recording || app.state->starting || app.state->stopping;
}

void cancel_recording(const RecordingApp& app) {
  {
    std::lock_guard lock(app.state->mutex);
    bool running = app.state->recording || app.state->starting;
    app.state->recording = false;
    app.state->starting = false;
    // With nothing running, this leaves before the epoch is raised and before the capsule and tray
    // are touched.
    if (!running && !app.state->stopping) return;
    // Makes the start-up thread and the limit watch of this recording stale; a start-up that
    // notices closes its own capture.
    ++app.epoch_ref();
  }
  const Clock& clock = app.preview.clock_ref();
  auto deadline = clock.steady_now() + kHandleWait;
  auto handle = take_handle(app);
  // The start-up may already be past its last stale check and about to store the handle. Waiting
  // here catches it; otherwise the microphone would stay open with nobody left to close it.
  while (!handle && clock.steady_now() < deadline) {
    app.preview.sleep_for(kHandlePoll);
    handle = take_handle(app);
  }
  if (handle) app.microphone->cancel_capture(std::move(*handle));
  preview::call_hook(app.hooks.set_tray_recording_label, false);
  preview::call_hook(app.hooks.cancel_live_stt);
  preview::call_hook(app.hooks.unregister_cancel_shortcut);
  preview::call_hook(app.preview.hooks.set_phase_idle);
}

// The callers here have already set `recording`; this adds the epoch, the request id and the
// `starting` flag, and leaves the slow work to a thread.
void begin_recording(const RecordingApp& app) {
  preview::note_recording_begun(app.preview);
  // Done before the start-up thread exists, and so before that thread can show the capsule.
  preview::call_hook(app.hooks.capture_dictation_target);
  std::string id = make_request_id(app.preview.clock_ref().now());
  log::out("[voxkite] Request id: {} (hotkey press).", id);
  preview::call_hook(app.hooks.set_request_id_tag, id);
  std::uint64_t epoch;
  {
    std::lock_guard lock(app.state->mutex);
    epoch = ++app.epoch_ref();
    app.state->starting = true;
    app.state->request_id = id;
    // Kept separately because a stop raises the epoch: if this recording begins as 7, the stop
    // moves the counter to 8, yet the preview must still be given 7.
    app.state->begun_epoch = epoch;
  }
  // The thread holds its own copy of `app`, so it does not depend on the caller's reference.
  auto body = [app, epoch] { start_capture_for_recording(app, epoch); };
  auto started = app.preview.spawn ? app.preview.spawn("zerin-begin-recording", body)
                                   : threads::spawn_detached("zerin-begin-recording", body);
  if (!started) {
    // Nothing would ever finish this start: undo it so the next press works.
    log::err("[zerin] failed to start thread zerin-begin-recording: {}", started.error());
    abort_begin_recording(app);
  }
}

void stop_recording(const RecordingApp& app) {
  const Clock& clock = app.preview.clock_ref();
  // Taken before the wait for the handle, so the preview receives the moment the user asked for
  // the stop.
  auto stop_asked_at = clock.steady_now();
  {
    std::lock_guard lock(app.state->mutex);
    if (app.state->stopping) {
      log::err("[zerin] stop_recording ignored — already stopping");
      return;
    }
    // Stays set until the end of the stop. Until then presses and toggles start nothing and a
    // second stop returns at once.
    app.state->stopping = true;
    app.state->recording = false;
    ++app.epoch_ref();
  }
  preview::call_hook(app.hooks.set_tray_recording_label, false);

  auto deadline = clock.steady_now() + kHandleWait;
  auto handle = take_handle(app);
  // Ends in one of three ways: a handle is found, the start-up has finished without leaving one,
  // or the deadline passes while it is still starting. The last two give up without a clip.
  while (!handle) {
    bool starting;
    {
      std::lock_guard lock(app.state->mutex);
      starting = app.state->starting;
    }
    // The start-up may have stored its handle just after the last look.
    if (!starting && (handle = take_handle(app))) break;
    if (!starting || clock.steady_now() >= deadline) {
      // The begin thread, if still running, sees the new epoch and closes what it opened.
      {
        std::lock_guard lock(app.state->mutex);
        app.state->starting = false;
        app.state->stopping = false;
      }
      preview::call_hook(app.hooks.unregister_cancel_shortcut);
      preview::call_hook(app.preview.hooks.set_phase_idle);
      return;
    }
    app.preview.sleep_for(kHandlePoll);
    handle = take_handle(app);
  }

  auto clip = app.microphone->stop_capture(std::move(*handle));
  {
    std::lock_guard lock(app.state->mutex);
    // The start-up thread clears this flag only while its epoch is current. The stop has raised
    // the epoch, so the flag has to be cleared here.
    app.state->starting = false;
  }
  preview::call_hook(app.hooks.unregister_cancel_shortcut);

  // Called last on each path below: once `stopping` is false a new recording may begin, and a late
  // `set_phase_idle` would then hit the new recording's capsule.
  auto clear_stopping = [&] {
    std::lock_guard lock(app.state->mutex);
    app.state->stopping = false;
  };
  switch (judge_clip(clip)) {
    case ClipVerdict::TooShort:
      preview::record_no_voice(app.preview);
      preview::call_hook(app.hooks.cancel_live_stt);
      preview::call_hook(app.preview.hooks.emit_toast, std::string(preview::kHoldLongerNotice), preview::kNoticeMs);
      preview::call_hook(app.preview.hooks.set_phase_idle);
      clear_stopping();
      return;
    case ClipVerdict::NoVoice:
      preview::record_no_voice(app.preview);
      preview::call_hook(app.hooks.cancel_live_stt);
      // A silent clip may come from blocked access rather than a quiet user, so access is asked
      // again to choose the notice.
      if (access_allowed(app))
        preview::call_hook(app.preview.hooks.emit_toast, std::string(preview::kNoVoiceNotice), preview::kNoticeMs);
      else
        notify_microphone_blocked(app);
      preview::call_hook(app.preview.hooks.set_phase_idle);
      clear_stopping();
      return;
    case ClipVerdict::Good: break;
  }
  // Without a configuration, noise removal is off.
  bool noise_removal =
      app.preview.config && app.preview.config->with_config([](const ZerinConfig& c) { return c.noise_removal; });
  std::string request_id;
  std::uint64_t recording;
  {
    std::lock_guard lock(app.state->mutex);
    request_id = app.state->request_id;
    recording = app.state->begun_epoch;
  }
  preview::call_hook(app.hooks.show_capsule_processing);
  // The preview gets the clip together with the id and epoch of the recording it came from, while
  // `stopping` still holds back the next one.
  preview::begin_preview(app.preview, std::move(clip), noise_removal, stop_asked_at, request_id, recording);
  clear_stopping();
}

// Undoes the flags of a begin whose thread never ran. The epoch is left as it is, since no
// start-up thread is there to compare it.
void abort_begin_recording(const RecordingApp& app) {
  {
    std::lock_guard lock(app.state->mutex);
    app.state->recording = false;
    app.state->starting = false;
    preview::call_hook(app.hooks.set_tray_recording_label, false);
  }
  preview::call_hook(app.preview.hooks.set_phase_idle);
}

// Runs on the start-up thread. The epoch is checked again after steps that can take time, and each
// early exit goes through `abandon_start`, which gets the handle once a capture exists and `shown`
// once the capsule is up.
void start_capture_for_recording(const RecordingApp& app, std::uint64_t epoch) {
  if (stale(app, epoch)) return abandon_start(app, epoch, std::nullopt, false);
  if (app.hooks.has_saved_session && !app.hooks.has_saved_session()) {
    // The start is undone before the settings open, so the flags no longer claim a recording while
    // the user signs in.
    abandon_start(app, epoch, std::nullopt, false);
    preview::call_hook(app.preview.hooks.open_settings_with_notice, std::string("auth"), std::string(preview::kSignInNotice));
    return;
  }
  preview::call_hook(app.hooks.prefetch_stt_token, epoch);
  if (!access_allowed(app)) {
    notify_microphone_blocked(app);
    return abandon_start(app, epoch, std::nullopt, false);
  }
  if (stale(app, epoch)) return abandon_start(app, epoch, std::nullopt, false);

  std::optional<std::string> device;
  if (app.preview.config) {
    auto name = app.preview.config->with_config([](const ZerinConfig& c) { return c.input_device; });
    auto trimmed = text::trim(name);
    // A name of only blanks counts as none, and the choice of device is then left to
    // `start_capture`.
    if (!trimmed.empty()) device = std::string(trimmed);
  }
  auto [live_tx, live_rx] = channel::make_channel<audio::LiveChunk>();
  auto started = app.microphone->start_capture(device, std::move(live_tx));
  if (!started) {
    const auto& e = started.error();
    log::err("[zerin] FR-D-05 capture failed: {}", e.text());
    // A stream error that says access was denied settles the matter by itself; for other errors
    // the access hook decides whether the blocked notice is shown.
    if (e.kind == audio::CaptureError::Kind::Stream && access_denied_text(e.detail)) {
      abandon_start(app, epoch, std::nullopt, false);
      notify_microphone_blocked(app);
    } else {
      bool allowed = access_allowed(app);
      abandon_start(app, epoch, std::nullopt, false);
      if (!allowed) notify_microphone_blocked(app);
    }
    return;
  }
  // From here on the abandoning calls pass the handle, which closes the capture and also makes
  // `abandon_start` end this attach.
  preview::call_hook(app.hooks.spawn_live_stt_attach, std::move(live_rx), epoch);
  if (stale(app, epoch)) return abandon_start(app, epoch, std::move(*started), false);
  if (auto shown = show_recording_indicator(app, epoch); !shown) {
    log::err("[zerin] failed to show recording indicator: {}", shown.error());
    return abandon_start(app, epoch, std::move(*started), false);
  }
  // The capsule is now visible, so `shown` is true and abandoning can also take it down.
  if (stale(app, epoch)) return abandon_start(app, epoch, std::move(*started), true);
  preview::call_hook(app.hooks.set_tray_recording_label, true);
  preview::call_hook(app.hooks.play_dictation_sound, false);
  {
    std::lock_guard lock(app.capture->mutex);
    // Must come before `starting` is cleared: `stop_recording` takes "not starting and no handle"
    // to mean that no capture will come, and would give up on this one.
    app.capture->handle = std::move(*started);
  }
  {
    std::lock_guard lock(app.state->mutex);
    // A stop or cancel since then has taken the handle or will; the flags are its.
    if (app.epoch_ref().load() == epoch) app.state->starting = false;
  }
  spawn_recording_limit_watch(app, epoch);
  // Skipped when stale, because the stop or cancel may already have unregistered the shortcut, and
  // nothing would remove it afterwards.
  if (!stale(app, epoch)) preview::call_hook(app.hooks.register_cancel_shortcut);
}

// Shows the capsule and waits for the outcome. Without a show hook there is nothing to do and this
// succeeds; without a way to post, the hook runs on the calling thread.
std::expected<void, std::string> show_recording_indicator(const RecordingApp& app, std::uint64_t epoch) {
  if (!app.hooks.show_overlay) return {};
  if (!app.hooks.post_to_main_thread) return app.hooks.show_overlay(epoch);
  auto [tx, rx] = channel::make_channel<std::expected<void, std::string>>();
  auto posted = app.hooks.post_to_main_thread(
      [tx = std::move(tx), show = app.hooks.show_overlay, epoch] { tx.send(show(epoch)); });
  if (!posted) return std::unexpected(fmt::format("dispatch show_overlay: {}", posted.error()));
  if (auto answer = rx.recv_for(app.indicator_timeout)) return *answer;
  return std::unexpected(std::string("timed out showing recording indicator"));
}

void spawn_recording_limit_watch(const RecordingApp& app, std::uint64_t epoch) {
  // The watch is not stopped from outside; it ends by itself when it finds its epoch stale.
  auto body = [app, epoch] { recording_limit_watch(app, epoch); };
  if (app.preview.spawn)
    (void)app.preview.spawn("voxkite-recording-limit", body);
  else
    (void)threads::spawn_detached("voxkite-recording-limit", body);
}

FastClock::FastClock(const Clock& base, std::uint32_t rate)
    : base_(base), rate_(rate), wall_origin_(base.now()), steady_origin_(base.steady_now()) {}

// Time passed since construction is multiplied by the rate: at rate 60, two real seconds after the
// origin read as two minutes after it.
std::chrono::system_clock::time_point FastClock::now() const { return wall_origin_ + (base_.now() - wall_origin_) * rate_; }

std::chrono::steady_clock::time_point FastClock::steady_now() const {
  return steady_origin_ + (base_.steady_now() - steady_origin_) * rate_;
}

const Clock& limit_watch_clock() {
  // Declared outside the lambda because the chosen pointer may refer to it for the rest of the
  // program.
  static std::optional<FastClock> fast;
  // Chosen once, on the first call; later changes to the environment variable have no effect.
  static const Clock* clock = []() -> const Clock* {
    if (build::kLimitClockRateVariable.empty()) return &SystemClock::instance();
    const char* text = std::getenv(std::string(build::kLimitClockRateVariable).c_str());
    std::uint32_t rate = 0;
    std::string_view v = text ? text : "";
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), rate);
    // The whole text must be a number from 2 to 1000: "60" is taken, while "60x", "1" and an unset
    // variable give the system clock.
    if (ec != std::errc() || end != v.data() + v.size() || rate < 2 || rate > 1000) return &SystemClock::instance();
    log::err("[voxkite] test build: the recording limit's clock runs {} times as fast", rate);
    return &fast.emplace(SystemClock::instance(), rate);
  }();
  return *clock;
}

void recording_limit_watch(const RecordingApp& app, std::uint64_t epoch) {
  const Clock& clock = app.limit_clock ? *app.limit_clock : app.preview.clock_ref();
  // The limit counts from the start of the watch, after the capture was stored, not from the key
  // press.
  const auto started_at = clock.steady_now();
  auto elapsed_secs = [&] {
    auto d = clock.steady_now() - started_at;
    // A clock that steps back counts as zero; cast to unsigned, a negative value would look like a
    // huge time and trigger the stop.
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  struct Step {
    std::uint64_t at_secs;
    std::string_view notice;
  };
  const Step steps[] = {{kLimitFirstSecs, kLimitFirstNotice},
                        {kLimitSecondSecs, kLimitSecondNotice},
                        {kLimitStopSecs, kLimitReachedNotice}};
  // The steps must be in ascending order, as each wait begins where the last ended. On a fast
  // clock one poll can pass several steps, and they are then carried out one after another.
  for (const auto& step : steps) {
    while (!stale(app, epoch) && elapsed_secs() < step.at_secs) app.preview.sleep_for(kLimitPoll);
    if (stale(app, epoch)) return;
    if (step.at_secs == kLimitStopSecs) {
      log::err("[voxkite] recording reached {}s; stopping so this dictation can be kept", kLimitStopSecs);
      preview::call_hook(app.preview.hooks.emit_toast, std::string(step.notice), kLimitNoticeMs);
      // An ordinary stop on the watch's own thread, so the clip is judged and handed to the
      // preview as after a key release.
      stop_recording(app);
      return;
    }
    preview::call_hook(app.preview.hooks.emit_toast, std::string(step.notice), kLimitNoticeMs);
  }
}

namespace {

class RecordingActions final : public ptt::PttActions {
 public:
  RecordingActions(RecordingApp app, std::function<void()> polish) : app_(std::move(app)), polish_(std::move(polish)) {}
  // The `recording::` prefix is needed: inside the class the plain name finds the member function,
  // which hides the free one.
  void on_ptt_press() override { recording::on_ptt_press(app_); }
  void on_ptt_release() override { recording::on_ptt_release(app_); }
  void toggle_recording() override { recording::toggle_recording(app_); }
  bool recording_busy() override { return recording::recording_busy(app_); }
  void polish_selection() override { preview::call_hook(polish_); }
  void cancel_recording() override { recording::cancel_recording(app_); }
  void preview_enter() override { preview::preview_enter_action(app_.preview); }
  void preview_escape() override { preview::preview_escape_action(app_.preview); }

 private:
  RecordingApp app_;
  std::function<void()> polish_;
};

}  // namespace

std::shared_ptr<ptt::PttActions> make_ptt_actions(RecordingApp app, std::function<void()> polish_selection) {
  return std::make_shared<RecordingActions>(std::move(app), std::move(polish_selection));
}

std::vector<std::string> cancel_shortcut_candidates(const ConfigState* config) {
  // Defaults used when there is no configuration.
  std::string cancel = "Escape";
  std::string ptt = "AltRight";
  if (config) {
    cancel = config->with_config([](const ZerinConfig& c) { return normalize_cancel_hotkey(c.cancel_hotkey); });
    ptt = config->with_config([](const ZerinConfig& c) { return hotkeys::normalize_ptt_hotkey(c.push_to_talk_hotkey); });
  }
  // The push-to-talk key is passed along because it may be held while the cancel key is pressed;
  // with right Alt held, Escape arrives as Alt+Escape.
  return hotkeys::cancel_shortcut_variants(hotkeys::key_code_to_accelerator(cancel), ptt);
}

}  // namespace voxkite::recording
