// The recording state machine: when a recording begins and stops, what happens to
// the clip, and the begin thread that opens the microphone and shows the capsule,
// with the ten-minute limit watcher.
//
// Threads: the push-to-talk worker runs the actions one at a time; the tray's record
// item runs `toggle_recording` and the cancel shortcut `cancel_recording` on the
// threads that deliver them; the limit watcher runs `stop_recording` on its own
// thread. The `RecordingState` lock is held only for short reads and writes, never
// across a wait, `stop_capture` or `begin_preview`. Stale start-up work is recognised
// by the recording epoch and undone, never killed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_device.hpp"
#include "src/audio/audio.hpp"
#include "src/dictation/preview.hpp"
#include "src/dictation/ptt.hpp"

namespace voxkite::recording {

inline constexpr std::string_view kLimitFirstNotice = "Almost at 10 minutes. Stop soon so we can keep this dictation.";
inline constexpr std::string_view kLimitSecondNotice = "30 seconds left. Stop now to keep what you said.";
inline constexpr std::string_view kLimitReachedNotice = "10-minute limit reached. Keeping this dictation.";
inline constexpr std::uint64_t kLimitNoticeMs = 7'000;
// Seconds after the capsule showed.
inline constexpr std::uint64_t kLimitFirstSecs = 540;
inline constexpr std::uint64_t kLimitSecondSecs = 570;
inline constexpr std::uint64_t kLimitStopSecs = 590;

// The registered recording state; all flags start false.
struct RecordingState {
  static constexpr std::string_view kStateName = "voxkite_lib::recording::RecordingState";
  std::mutex mutex;
  std::string request_id;  // "cli_<hex nanoseconds>" of the current or last recording
  std::uint64_t begun_epoch = 0;  // the epoch the current or last recording began with
  bool recording = false;  // asked for and not stopped
  bool starting = false;   // the begin thread has not finished
  bool stopping = false;   // stop_recording is running
};

// The one running capture, handed from the begin thread to a stop or cancel.
struct CaptureSlot {
  std::mutex mutex;
  std::optional<audio::CaptureHandle> handle;
};

// The microphone as the state machine uses it.
class Microphone {
 public:
  virtual ~Microphone() = default;
  // Blocks until the stream started or failed.
  virtual std::expected<audio::CaptureHandle, audio::CaptureError> start_capture(std::optional<std::string> device,
                                                                                 audio::LiveSender live) = 0;
  virtual audio::CapturedAudio stop_capture(audio::CaptureHandle handle) = 0;
  virtual void cancel_capture(audio::CaptureHandle handle) = 0;
};
// The capture worker of the audio module on the given sound system.
std::shared_ptr<Microphone> system_microphone(std::shared_ptr<platform::AudioHost> host);

struct RecordingHooks {
  std::function<void()> capture_dictation_target;
  std::function<void(const std::string& request_id)> set_request_id_tag;
  // Posts the tray text change; never blocks, never takes the recording lock.
  std::function<void(bool recording)> set_tray_recording_label;
  std::function<bool()> has_saved_session;  // empty: signed in
  // Asks for the speech-to-text token of the recording `epoch`.
  std::function<void(std::uint64_t epoch)> prefetch_stt_token;
  std::function<bool()> microphone_access_allowed;         // empty: allowed
  std::function<bool()> open_microphone_privacy_settings;  // true: it was opened
  std::function<void(audio::LiveReceiver audio, std::uint64_t epoch)> spawn_live_stt_attach;
  std::function<void()> cancel_live_stt;
  // Ends the live attach of the recording `epoch` only (a later one's is left alone).
  std::function<void(std::uint64_t epoch)> end_live_attach;
  // Main-thread hand-off; empty: runs the closure at once.
  std::function<std::expected<void, std::string>(std::function<void()>)> post_to_main_thread;
  // Main thread: shows the capsule in phase "recording" for the recording `epoch`.
  std::function<std::expected<void, std::string>(std::uint64_t epoch)> show_overlay;
  // Resets the capsule size and sends phase "processing" (no re-placement).
  std::function<void()> show_capsule_processing;
  std::function<void(bool done)> play_dictation_sound;
  std::function<void()> register_cancel_shortcut;
  std::function<void()> unregister_cancel_shortcut;
};

// The application handle of dictation control; copied into every background step.
struct RecordingApp {
  preview::PreviewApp preview;
  std::shared_ptr<RecordingState> state;
  std::shared_ptr<CaptureSlot> capture;
  std::atomic<std::uint64_t>* epoch = nullptr;  // null: the process-wide counter
  std::shared_ptr<Microphone> microphone;
  RecordingHooks hooks;
  std::chrono::milliseconds indicator_timeout{3'000};
  // The limit watcher's clock; null: the preview's.
  const Clock* limit_clock = nullptr;

  std::atomic<std::uint64_t>& epoch_ref() const;
};

// A clock that runs `rate` times as fast as `base` from the moment it is made.
class FastClock final : public Clock {
 public:
  FastClock(const Clock& base, std::uint32_t rate);
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

 private:
  const Clock& base_;
  std::uint32_t rate_;
  std::chrono::system_clock::time_point wall_origin_;
  std::chrono::steady_clock::time_point steady_origin_;
};

// The limit watcher's clock in this build: the system clock, except in a build that
// names a rate variable (the test build) started with a whole rate of 2 to 1000 in it.
const Clock& limit_watch_clock();

// The process-wide recording epoch: advanced by every begin, stop and cancel.
std::atomic<std::uint64_t>& recording_epoch();

// "cli_" and the nanoseconds since the Unix epoch in lowercase hexadecimal (0 before it).
std::string make_request_id(std::chrono::system_clock::time_point now);

enum class ClipVerdict { TooShort, NoVoice, Good };
// Under 1.0 s (or a rate of 0) is too short; a peak of 63 or less is silent.
ClipVerdict judge_clip(const audio::CapturedAudio& clip);

// The event worker's actions and their neighbours.
void on_ptt_press(const RecordingApp& app);
void on_ptt_release(const RecordingApp& app);
void toggle_recording(const RecordingApp& app);
bool recording_busy(const RecordingApp& app);
void cancel_recording(const RecordingApp& app);
void begin_recording(const RecordingApp& app);
void stop_recording(const RecordingApp& app);
void abort_begin_recording(const RecordingApp& app);

// Body of "zerin-begin-recording" for the recording whose epoch is `epoch`.
void start_capture_for_recording(const RecordingApp& app, std::uint64_t epoch);
// Shows the capsule on the main thread, waiting at most `indicator_timeout`.
std::expected<void, std::string> show_recording_indicator(const RecordingApp& app, std::uint64_t epoch);
void spawn_recording_limit_watch(const RecordingApp& app, std::uint64_t epoch);
void recording_limit_watch(const RecordingApp& app, std::uint64_t epoch);
// The cancel shortcut's accelerator texts from the settings (null: the defaults).
std::vector<std::string> cancel_shortcut_candidates(const ConfigState* config);

// The push-to-talk worker's actions on this state machine and preview session;
// `polish_selection` is the selection polish (empty: the event does nothing).
std::shared_ptr<ptt::PttActions> make_ptt_actions(RecordingApp app, std::function<void()> polish_selection);

}  // namespace voxkite::recording
