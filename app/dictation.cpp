// Dictation: the push-to-talk key and the global shortcuts, the capsule, toast and
// preview windows, the recording state machine, the live and batch transcription,
// insertion into the application in front and the polish of selected text.
//
// The parts need each other (the recording shows the capsule, the capsule's epoch is
// the recording's, the shortcuts send to the push-to-talk worker, ...), so they are
// built together in one module at the dictation stage, once the settings are live;
// the hooks reach the neighbours through the module, which lives as long as the
// program's wirings.
#include "app/program.hpp"
#include "app/desktop_report.hpp"

#include "src/audio/sounds.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "platform/accessibility.hpp"
#include "platform/clipboard.hpp"
#include "platform/focus.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/key_hook.hpp"
#include "platform/key_synth.hpp"
#include "platform/session_facilities.hpp"
#include "platform/gnome/gnome_shortcut.hpp"
#include "platform/portal/portal_keys.hpp"
#include "src/crash/crash_reporting.hpp"
#include "src/dictation/dictation_setup.hpp"
#include "src/history/history.hpp"
#include "src/settings/hotkeys.hpp"
#include "src/dictation/insertion.hpp"
#include "src/speech/live_stt.hpp"
#include "src/dictation/overlay.hpp"
#include "src/dictation/preview.hpp"
#include "src/dictation/preview_window.hpp"
#include "src/dictation/ptt.hpp"
#include "src/dictation/recording.hpp"
#include "src/dictation/selection_polish.hpp"
#include "src/dictation/shortcuts.hpp"
#include "src/speech/stt_route.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace voxkite::app {
namespace {

using commands::Outcome;
using commands::Runs;
using commands::define;
using commands::with;

// Opens the sound system on the first capture, so that start-up does not wait for it.
class LazyMicrophone final : public recording::Microphone {
 public:
  // Keeps the function and does not call it, so making this object opens no sound device.
  explicit LazyMicrophone(std::function<std::shared_ptr<platform::AudioHost>()> host) : host_(std::move(host)) {}
  std::expected<audio::CaptureHandle, audio::CaptureError> start_capture(std::optional<std::string> device,
                                                                         audio::LiveSender live) override {
    return mic().start_capture(std::move(device), std::move(live));
  }
  audio::CapturedAudio stop_capture(audio::CaptureHandle handle) override { return mic().stop_capture(std::move(handle)); }
  void cancel_capture(audio::CaptureHandle handle) override { mic().cancel_capture(std::move(handle)); }

 private:
  // std::call_once lets one thread open the microphone while others arriving at the same time wait
  // for it. If opening throws, the flag stays unset and the next call tries again.
  recording::Microphone& mic() {
    std::call_once(once_, [this] { mic_ = recording::system_microphone(host_()); });
    return *mic_;
  }
  std::function<std::shared_ptr<platform::AudioHost>()> host_;
  std::once_flag once_;
  std::shared_ptr<recording::Microphone> mic_;
};

// What the shortcuts run: the recording's actions, except that the cancel shortcut
// hands its cancel to the push-to-talk worker (a stop or cancel may wait up to 1.5 s
// and must keep its place among the key events).
class ShortcutActions final : public ptt::PttActions {
 public:
  // Holds the Ptt by reference, so it must outlive this object. In DictationModule `ptt` is
  // declared before `keys`, so the shortcuts that hold this wrapper are released first.
  ShortcutActions(std::shared_ptr<ptt::PttActions> inner, ptt::Ptt& ptt) : inner_(std::move(inner)), ptt_(ptt) {}
  void on_ptt_press() override { inner_->on_ptt_press(); }
  void on_ptt_release() override { inner_->on_ptt_release(); }
  // Sent as an event instead of being run here, so that a toggle keeps its place behind key events
  // that are already queued.
  void toggle_recording() override { ptt_.send(ptt::PttEvent::Toggle); }
  // Answered directly, because the caller needs the value now and an event could not return one.
  bool recording_busy() override { return inner_->recording_busy(); }
  void polish_selection() override { ptt_.send(ptt::PttEvent::Polish); }
  void cancel_recording() override { ptt_.send(ptt::PttEvent::Cancel); }
  void preview_enter() override { inner_->preview_enter(); }
  void preview_escape() override { inner_->preview_escape(); }

 private:
  std::shared_ptr<ptt::PttActions> inner_;
  ptt::Ptt& ptt_;
};

std::string program_path(const platform::Paths& paths);

// Owns the parts of dictation. wire_dictation creates it early with only its neighbours filled in,
// and build() makes the rest. The hooks keep a plain pointer to it, so it must not move or be
// freed while they can run. Members are destroyed in reverse order, so a part that refers to
// another is declared after it.
struct DictationModule {
  Shared& shared;
  std::function<std::shared_ptr<platform::AudioHost>()> audio_host;
  // The cues play unless the settings say no.
  sounds::DictationSoundsSetting sounds_setting() {
    // Returns a function instead of a value, so the setting is read when a cue is about to play
    // and a change applies to the next one. No live settings gives no value, which is not the same
    // as "off".
    return [this]() -> std::optional<bool> {
      ConfigState* c = live_settings();
      if (!c) return std::nullopt;
      return c->snapshot().dictation_sounds;
    };
  }
  // May return null while the settings are not live, so callers check it each time.
  std::function<ConfigState*()> live_settings;
  // GNOME before 48 has no shortcut portal: its own custom shortcut can run the toggle
  // command, on the user's click.
  json::ordered_json toggle_shortcut_offer() {
    auto session = shared.session.load();
    // Three things must hold: a Wayland session, GNOME's compositor, and a shortcuts road other
    // than the portal. Before build() has stored the session this is false, so nothing is offered.
    const bool gnome = session && session->session().wayland() &&
                       session->session().compositor == platform::Compositor::Mutter &&
                       session->road(platform::Facility::Shortcuts).name != "desktop portal shortcuts";
    std::string program = program_path(*shared.facilities.paths);
    // The command is run as a shell-like line, so a path with a space, quote, backslash or dollar
    // sign is put in single quotes. A path such as /opt/it's/VoxKite becomes
    // '/opt/it'\''s/VoxKite': the quote is closed, an escaped quote is added, and the quote is
    // opened again.
    if (program.find_first_of(" \t'\"\\$") != std::string::npos) {
      std::string quoted = "'";
      for (char ch : program) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      program = quoted + "'";
    }
    // The desktop's own settings are read for "added" only when the offer applies, since the &&
    // stops at a false `gnome`.
    return {{"offered", gnome},
            {"command", program + " --toggle-dictation"},
            {"added", gnome && platform::gnome_custom_shortcut().has_value()}};
  }
  std::shared_ptr<AuthApp> auth;
  std::shared_ptr<SpeechServices> speech;

  // Shared with `preview`, and through it with the recording, so they all see one job. Its mutex
  // guards the session fields.
  std::shared_ptr<preview::PreviewSessionState> session = std::make_shared<preview::PreviewSessionState>();
  // Null until build() runs. The preview window is given a reference to the overlay, so the
  // overlay is declared first and destroyed after it.
  std::unique_ptr<overlay::Overlay> overlay;
  std::unique_ptr<preview_window::PreviewWindow> window;
  std::unique_ptr<ptt::Ptt> ptt;
  std::unique_ptr<shortcuts::Shortcuts> keys;
  std::shared_ptr<insertion::Inserter> inserter;
  std::shared_ptr<selection_polish::SelectionPolish> polish;
  preview::PreviewApp preview;
  recording::RecordingApp recording;
  live::LiveSttApp live;
  // Set as the last act of the dictation stage. Commands and hooks that can arrive earlier test it
  // before they touch the parts that build() creates.
  std::atomic<bool> ready{false};
  // The running selection polish and the session job it belongs to (under the session lock).
  selection_polish::CancelToken polish_token;
  // Kept beside polish_token because the two are cancelled from different sides: the token by a
  // newer polish, this one by whatever replaces or sets the session's own cancel.
  preview::CancelToken polish_job;

  // The member initializers have run by now, so `session` already exists and can be shared before
  // build().
  DictationModule(Shared& s) : shared(s) { preview.session = session; }

  // Expects the app to be set already. Code that may run earlier tests shared.app first.
  shell::App& app() const { return *shared.app.load(); }
  // A message that comes before the overlay exists is dropped.
  void toast(const std::string& message, std::uint64_t ms) const {
    if (overlay) overlay->emit_toast(message, ms);
  }
  void build(shell::App& app);
};

// The executable a desktop key binding runs: the launcher beside this program (its
// name alone when the system hides our path).
std::string program_path(const platform::Paths& paths) {
  auto exe = launcher_executable(paths);
  // A bare name leaves it to the desktop or shell to find the program on its search path.
  return exe ? exe->string() : std::string("VoxKite");
}

// The desktop as its users call it, for the settings page's sentences.
std::string desktop_name(const platform::Session& s) {
  if (!s.wayland()) return s.x_display ? "this X11 desktop" : "this desktop";
  switch (s.compositor) {
    case platform::Compositor::Mutter: return "GNOME";
    case platform::Compositor::KWin: return "KDE Plasma";
    case platform::Compositor::Wlroots: return "sway";
    case platform::Compositor::Hyprland: return "Hyprland";
    default: return "this Wayland desktop";
  }
}

// Gives one row per facility, in the order of kFacilities. The report command may afterwards add a
// tray row and reword the key rows, so the field names here must match those that
// desktop_report.cpp reads.
json::ordered_json session_report(const platform::SessionFacilities& f) {
  json::ordered_json rows = json::ordered_json::array();
  for (platform::Facility which : platform::kFacilities) {
    const auto& road = f.road(which);
    rows.push_back({{"facility", platform::facility_key(which)},
                    {"road", road.name},
                    {"state", platform::road_state_key(road.state)},
                    {"note", road.note},
                    {"remedy", road.remedy}});
  }
  return {{"session", platform::session_label(f.session())},
          {"desktop", desktop_name(f.session())},
          {"wayland", f.session().wayland()},
          {"xwayland", f.session().xwayland()},
          {"facilities", std::move(rows)}};
}

// What the desktop's consent dialog asks for, said before it opens; empty for a road
// that asks nothing.
std::string consent_explanation(platform::Facility f, platform::Compositor compositor) {
  // An empty answer tells the caller to show no toast.
  switch (f) {
    case platform::Facility::PasteKeys:
      // GNOME's dialog has a separate box to tick before its Share button, so its sentence names
      // both steps. Other desktops get the general one.
      return compositor == platform::Compositor::Mutter
                 ? "VoxKite asks to type your dictation for you: tick \u201cAllow remote interaction\u201d, then "
                   "press Share."
                 : "VoxKite asks to type your dictation for you: allow it in the window that opens.";
    case platform::Facility::Shortcuts:
      return "VoxKite asks the desktop for its keyboard shortcuts: confirm them in the window that opens.";
    default: return "";
  }
}
// Long enough to read while the dialog comes up.
constexpr std::uint64_t kConsentExplanationMs = 9000;

// Converts by number, so the two enums must give the same mode the same value. Reordering one of
// them alone would compile and show the wrong window.
preview_window::PreviewMode window_mode(preview::PreviewMode mode) {
  return static_cast<preview_window::PreviewMode>(static_cast<int>(mode));
}

// Builds the parts in the order they need each other: roads, overlay, preview window, inserter,
// preview session, recording, polish, push-to-talk, shortcuts. Hooks reach parts through `m` when
// they are called, so one may name a part that is made further down, as long as it does not run
// before that part exists.
void DictationModule::build(shell::App& a) {
  DictationModule* m = this;
  const Clock& clock = SystemClock::instance();
  // Lets the platform code reach the main thread without knowing the app. `post` answers false
  // when the app does not take the work, so the caller knows that it will not run.
  platform::MainThread main{
      .post = [&a](std::function<void()> work) { return a.run_on_main_thread(std::move(work)).has_value(); },
      .is_current = [&a] { return a.on_main_thread(); }};
  // Every facility by the road this session gives, chosen once.
  auto facilities = std::make_shared<const platform::SessionFacilities>(platform::choose_facilities(
      {.session = platform::system_session(),
       .main_thread = main,
       .program = program_path(*shared.facilities.paths),
       .data_folder = platform::app_data_folder(*shared.facilities.paths, kAppIdentifier)
                          .value_or(std::filesystem::path())}));
  log::out("{}", facilities->log_line());
  // From here on the report and shortcut commands find a session. Until then they answer null or
  // "not offered". It also keeps the facilities alive after build() returns.
  shared.session.store(facilities);
  // A road whose limits change (a consent given, refused, timed out or lost; a portal
  // gone or back) changes what the settings page says of this desktop: it reads the
  // report again. Emitting only posts the event, so a road's thread never waits here.
  facilities->events()->on_changed([&a](platform::Facility) {
    if (auto r = a.emit(kDesktopChangedEvent, nullptr); !r)
      log::err("[voxkite] failed to emit {}: {}", kDesktopChangedEvent, r.error());
  });
  // The desktop's consent dialog comes without a word of why: the toast says it first.
  facilities->events()->on_about_to_ask([m, compositor = facilities->session().compositor](platform::Facility f) {
    if (auto text = consent_explanation(f, compositor); !text.empty()) m->toast(text, kConsentExplanationMs);
  });
  auto focus = facilities->focus();

  // The epoch is given as a function, so the overlay reads the current one when it asks and not
  // the one at build time.
  overlay = std::make_unique<overlay::Overlay>(a, clock, [] { return recording::recording_epoch().load(); });
  window = std::make_unique<preview_window::PreviewWindow>(
      a, *overlay,
      preview_window::SessionHooks{
          .remember_target_if_none =
              [m] {
                // A target that was already captured is kept, since it names the application the
                // user dictated into. The inserter is checked because it is built after this
                // window.
                if (!m->inserter || preview::session_target(m->preview)) return;
                m->inserter->capture_dictation_target(m->app());
              },
          .placement_mode = [m] { return window_mode(preview::placement_mode(m->preview)); },
          .focus = focus});

  // The live session and the batch road.
  live.tokens = speech->tokens;
  // Looked up at each use. The slot is placed in the app by the WorkerStates step of
  // wire_dictation.
  live.slot = [&a] { return a.try_state<live::LiveSttSlot>(); };
  live.config_state = live_settings;
  // A local object, so the transcription hook below captures it by copy. A reference would dangle
  // once build() returns.
  route::BatchSttApp batch{.tokens = speech->tokens};

  // Insertion.
  auto key_synth = facilities->key_synth();
  // The X11 test needs both roads: with an X11 clipboard but a focus road of another kind, the two
  // would not speak of the same windows, so the flag is false.
  insertion::Facilities ins{.focus = focus,
                            .accessibility = platform::system_accessibility(),
                            .keys = key_synth,
                            .clipboard = facilities->clipboard(),
                            // X11 fetchers name windows the X11 focus knows; no other road's do.
                            .fetchers_are_windows =
                                facilities->road(platform::Facility::Clipboard).name == "X11 clipboard" &&
                                facilities->road(platform::Facility::Focus).name == "X11 active window",
                            .primary_first = facilities->session().wayland()};
  // The insertion target lives in the preview session and not in the inserter, so these hooks read
  // and write it there and both sides agree on one target.
  insertion::InsertionHooks ih{
      .set_target = [m](std::optional<insertion::FocusToken> t) { preview::set_session_target(m->preview, t); },
      .target = [m] { return preview::session_target(m->preview); },
      .finish_job = [m] { return preview::finish_job(m->preview); },
      .enter_finished_error = [m](std::string message) { preview::enter_finished_error(m->preview, message); },
      .close_preview = [m] { preview::close_finished_job(m->preview); },
      .log_dictation_summary = [m](insertion::Landing how) { preview::log_dictation_summary(m->preview, how); },
      .play_done_cue = [m] { sounds::play_dictation_sound(m->audio_host(), m->sounds_setting(), true); },
      .emit_toast = [m](std::string message, std::uint32_t ms) { m->toast(message, ms); },
      .copy_instead_of_paste =
          [m] {
            // Without live settings the answer is false, which means the text is pasted.
            ConfigState* c = m->live_settings();
            return c && c->snapshot().copy_instead_of_paste;
          },
      .report_paste_failure = [](std::string message) { crash_reporting::report_paste_failure(message); },
      .begin_paste_span =
          [] {
            // The span starts when this hook is called and ends when the returned function is. The
            // lambda is mutable because finishing changes the span it carries.
            return std::function<void()>(
                [span = crash_reporting::start_dictation_span("ui.paste", "paste")]() mutable { span.finish(); });
          },
      .window_behind_own = [m] { return m->window ? m->window->window_behind_chip() : std::nullopt; }};
  // `ins` and `ih` are moved from here and must not be used below.
  inserter = insertion::Inserter::create(std::move(ins), std::move(ih));

  // The preview session and the pipeline.
  preview.config = live_settings();
  // Like the settings pointer above, this is fetched once, so the history state must already be in
  // the app when the dictation stage runs. What is not there now stays null for this preview.
  preview.history = a.try_state<history::HistoryState>();
  // Asked for at each use, so the path follows the folders as they are then.
  preview.history_path = [m] { return user_history_path(m->shared.folders); };
  // The session's view of the windows, keys and tracing around it. `keys` and `polish` are made
  // further down, so these hooks must not fire before build() is over.
  preview.hooks = preview::PreviewHooks{
      .begin_dictation_trace = [](const std::string& id) { crash_reporting::begin_dictation_trace(id); },
      .end_dictation_trace = [] { crash_reporting::end_dictation_trace(); },
      .set_server_request_id = [](const std::string& id) { crash_reporting::set_server_request_id(id); },
      .hide_capsule = [m] { m->overlay->hide_capsule(); },
      .set_phase_idle = [m] { m->overlay->set_phase_idle(); },
      .set_phase_processing = [m] { m->overlay->set_phase_processing(); },
      .show_preview_and_wait = [m](preview::PreviewMode mode) { return m->window->show_preview_and_wait(window_mode(mode)); },
      .hide_preview_window = [m] { m->window->hide_preview_window(); },
      .return_focus_from_chip =
          [m] {
            // The first hide stops the pending re-shows; the second answers once the first has run.
            m->window->hide_preview_window();
            (void)m->window->hide_preview_with_reply().wait_for(std::chrono::seconds(1));
          },
      .register_preview_keys = [m] { m->keys->register_preview_keys(); },
      .unregister_preview_keys = [m] { m->keys->unregister_preview_keys(); },
      .emit_preview_state =
          [m](const json::ordered_json& payload) {
            (void)m->app().emit_to(preview_window::kPreviewLabel, "preview:state", payload);
            (void)m->app().emit("preview:state", payload);
          },
      .emit_toast = [m](const std::string& message, std::uint64_t ms) { m->toast(message, ms); },
      .open_settings_with_notice =
          [m](const std::string&, const std::string& message) {
            // The first argument is ignored: whatever kind is passed, the settings open with an
            // Auth notice.
            open_settings_with_notice(m->app(), NoticeKind::Auth, message);
          },
      .start_written_polish =
          [m](const std::string& selection, std::optional<preview::FocusToken> target, const Profile& profile) {
            if (m->polish) m->polish->start_written_polish(m->app(), selection, target, profile);
          }};
  // Two roads to a transcript: the live session's result, or the recorded clip sent whole. The
  // second part completes a dictation whose transcript came from the live road.
  preview.speech = preview::SpeechServices{
      .take_live_stt_result = [m](const preview::JobScope& job) { return live::take_live_stt_result(m->live, job); },
      .transcribe_clip = [m, batch](const preview::WavBytes& wav, const Profile& profile,
                                    const preview::JobScope& job) { return route::transcribe_clip(batch, wav, profile, job); },
      .dictate_via_proxy = [m](const preview::WavBytes& wav, const Profile& profile,
                               bool prefer_fallback) { return api::dictate_via_proxy(m->speech->api, wav, profile, prefer_fallback); },
      .complete_live_dictation =
          [m](const Profile& profile, const std::string& transcript, std::uint32_t samples, double secs,
              const std::string& model, std::uint64_t stt_ms, bool skip_polish) {
            return api::complete_live_dictation(m->speech->api, profile, transcript, samples, secs, model, stt_ms,
                                                skip_polish);
          }};
  preview.insertion = preview::InsertionHooks{
      .start_paste_warmup = [m] { return m->inserter->start_paste_warmup(m->app()); },
      .apply_result =
          [m](const std::string& text, std::optional<preview::PasteWarmup> warm, std::optional<std::string> instructions) {
            // The warm-up started by start_paste_warmup is handed over by move, so it serves one
            // insertion.
            m->inserter->apply_result(m->app(), text, std::move(warm), std::move(instructions));
          }};

  // The recording.
  auto consent = shared.facilities.consent;
  // Takes the preview as it stands, so its hooks, speech and insertion must be filled in above
  // this line. A hook set on `preview` later would not reach the recording. The session is shared
  // through its pointer, so both still work on the same job.
  recording.preview = preview;
  recording.state = std::make_shared<recording::RecordingState>();
  recording.capture = std::make_shared<recording::CaptureSlot>();
  // Wraps audio_host without calling it, so building the recording does not open the sound system.
  recording.microphone = std::make_shared<LazyMicrophone>(audio_host);
  recording.limit_clock = &recording::limit_watch_clock();
  // What the recording asks of its surroundings. With no consent facility the microphone counts as
  // allowed, and there is no privacy page to open, so that hook answers false.
  recording.hooks = recording::RecordingHooks{
      .capture_dictation_target = [m] { m->inserter->capture_dictation_target(m->app()); },
      .set_request_id_tag = [](const std::string& id) { crash_reporting::set_request_id_tag(id); },
      .set_tray_recording_label = [m](bool on) { set_tray_recording_label(m->app(), on); },
      .has_saved_session = [m] { return has_saved_session(*m->auth); },
      .prefetch_stt_token = [m](std::uint64_t epoch) { stt::prefetch_stt_token(m->speech->tokens, epoch); },
      .microphone_access_allowed = [consent] { return !consent || audio::microphone_access_allowed(*consent); },
      .open_microphone_privacy_settings =
          [consent] { return consent && audio::open_microphone_privacy_settings(*consent); },
      .spawn_live_stt_attach = [m](audio::LiveReceiver rx,
                                   std::uint64_t epoch) { live::spawn_live_stt_attach(m->live, std::move(rx), epoch); },
      .cancel_live_stt = [m] { live::cancel_live_stt(m->live); },
      .end_live_attach = [m](std::uint64_t epoch) { live::end_live_attach(m->live, epoch); },
      .post_to_main_thread = [m](std::function<void()> work) { return m->app().run_on_main_thread(std::move(work)); },
      .show_overlay = [m](std::uint64_t epoch) { return m->overlay->show_overlay(epoch); },
      .show_capsule_processing = [m] { m->overlay->set_phase_processing(); },
      .play_dictation_sound = [m](bool done) { sounds::play_dictation_sound(m->audio_host(), m->sounds_setting(), done); },
      .register_cancel_shortcut = [m] { m->keys->register_cancel_shortcut(); },
      .unregister_cancel_shortcut = [m] { m->keys->unregister_cancel_shortcut(); }};

  // The polish of selected text.
  selection_polish::PolishHooks ph{
      .recording_busy = [m] { return recording::recording_busy(m->recording); },
      .session_idle =
          [m] {
            // The phase is written by other threads under this mutex, so even a single read takes
            // it.
            std::lock_guard lock(m->session->mutex);
            return m->session->session.phase == preview::PreviewPhase::Idle;
          },
      .written_polish =
          [m] {
            std::lock_guard lock(m->session->mutex);
            return m->session->session.written_polish;
          },
      .has_saved_session = [m] { return has_saved_session(*m->auth); },
      .open_settings_with_notice =
          [m](std::string, std::string message) { open_settings_with_notice(m->app(), NoticeKind::Auth, message); },
      .active_profile = [m] { return preview::current_profile(m->preview); },
      .polish_written_text =
          [m](const Profile& profile, const std::string& text) -> api::ApiResult<std::string> {
            // The polish needs the text alone, so the rest of the reply is dropped here. Errors
            // pass through with their details.
            auto r = api::polish_written_text(m->speech->api, profile, text);
            if (!r) return std::unexpected(r.error());
            return r->polished_english;
          },
      .begin_written_polish =
          [m](const std::string& text, const std::optional<insertion::FocusToken>& target, const Profile& profile) {
            // Each polish gets a flag of its own, starting at false, so cancelling an old one
            // cannot touch the new one.
            auto token = std::make_shared<std::atomic<bool>>(false);
            // The whole change from the old job to the new is made under one lock, so
            // still_polishing sees either the old job or the complete new one.
            std::lock_guard lock(m->session->mutex);
            auto& s = m->session->session;
            // The old token is set before it is replaced. In the other order the new job would
            // start out cancelled, and the old one would never hear of it.
            s.cancel.set();
            s.cancel = preview::CancelToken();
            s.phase = preview::PreviewPhase::Polishing;
            s.written_polish = true;
            // A new job gets a new number: work that remembers epoch 7 no longer matches once this
            // makes it 8.
            s.epoch += 1;
            // What an earlier job left behind, its error and its recording, is cleared so that the
            // new job does not show or retry it.
            s.error.reset();
            s.error_stage.reset();
            s.error_actions.reset();
            s.pending_recording.reset();
            s.profile = profile;
            s.transcript = text;
            // With no new target the session's earlier one stays, instead of being erased.
            if (target) s.target = target;
            // Stops the polish before this one, if there was one. It must come before the next
            // line, which forgets that token.
            if (m->polish_token) m->polish_token->store(true);
            m->polish_token = token;
            // Remembers which session job this polish belongs to. It is read after s.cancel was
            // renewed, since a copy of the old token would make still_polishing answer false at
            // once.
            m->polish_job = s.cancel;
            return token;
          },
      .show_polishing =
          [m] {
            // The preview's keys are given up before the polish takes Escape, so the two
            // registrations do not overlap. The state is sent last, when the windows and keys
            // already match it.
            m->keys->unregister_preview_keys();
            m->window->hide_preview_window();
            m->overlay->set_phase_processing();
            m->keys->register_polish_escape();
            preview::emit_preview_state(m->preview);
          },
      .still_polishing =
          [m](const selection_polish::CancelToken& token) {
            // Asked by the worker before it acts on a result. The answer holds for the moment of
            // the call: a cancel can still come right after the lock is released.
            std::lock_guard lock(m->session->mutex);
            const auto& s = m->session->session;
            // A close or a new job replaces or sets the session's token.
            return !*token && token == m->polish_token && s.cancel.same_as(m->polish_job) && !s.cancel.is_set() &&
                   s.phase == preview::PreviewPhase::Polishing;
          },
      .record_history_entry =
          [m](const Profile& profile, const std::string& transcript, const std::string& result) {
            // The source "selection" sets these entries apart from dictated ones.
            preview::record_history_entry(m->preview, profile, transcript, result, "selection");
          },
      .enter_polish_error =
          [m](std::string message, api::ErrorActions actions) {
            preview::enter_error(m->preview, preview::ErrorStage::Polish, message, actions);
          },
      .emit_toast = [m](std::string message, std::uint32_t ms) { m->toast(message, ms); }};
  // Shares the inserter with dictation, so polished text goes into applications by the same road.
  // `ph` is moved from here.
  polish = selection_polish::SelectionPolish::create(inserter, std::move(ph));

  // The keys.
  auto actions = recording::make_ptt_actions(recording, [m] { m->polish->polish_selection(m->app()); });
  // The Ptt gets the plain actions, not the ShortcutActions wrapper. The wrapper turns a toggle,
  // polish or cancel into an event sent to the Ptt, so giving it to the Ptt itself would send
  // those events back to their own queue.
  ptt = std::make_unique<ptt::Ptt>(actions, facilities->key_hook());
  // Tells the key synthesizer which keys belong to VoxKite whenever the push-to-talk side reports
  // them. It is the same synthesizer the inserter types with.
  ptt->on_own_keys([key_synth](std::vector<std::uint8_t> vks) { key_synth->set_own_keys(std::move(vks)); });
  const auto& shortcut_road = facilities->road(platform::Facility::Shortcuts);
  // Built last because it needs the Ptt and the actions. When the session has no road for
  // shortcuts, the road's own note goes along as the reason.
  keys = std::make_unique<shortcuts::Shortcuts>(shortcuts::Deps{
      .facility = facilities->shortcuts(),
      .ptt = ptt.get(),
      .actions = std::make_shared<ShortcutActions>(actions, *ptt),
      .toast = [m](std::string message, std::uint64_t ms) { m->toast(message, ms); },
      .post_to_main = [m](std::function<void()> work) { return m->app().run_on_main_thread(std::move(work)); },
      .key_settings = [m]() -> std::optional<std::pair<std::string, std::string>> {
        // The order in the pair matters: cancel key first, push-to-talk key second. Both are
        // strings, so a swap would compile.
        ConfigState* c = m->live_settings();
        if (!c) return std::nullopt;
        auto cfg = c->snapshot();
        return std::pair{cfg.cancel_hotkey, cfg.push_to_talk_hotkey};
      },
      .unavailable = shortcut_road.state == platform::Road::State::Absent ? std::optional(shortcut_road.note)
                                                                            : std::nullopt});
}

}  // namespace

// Makes the module now and leaves its parts to the Dictation step. That step's closure is the one
// that owns the module. The hooks set on `shared` and `settings`, the tray item and the commands
// hold a plain pointer, so the returned wiring must be kept for as long as they can be called.
Wiring wire_dictation(Shared& shared, const AudioWiring& audio, SettingsWiring& settings, const HistoryWiring&,
                      const AccountWiring& account, const SpeechWiring& speech) {
  auto m = std::make_shared<DictationModule>(shared);
  m->audio_host = audio.host;
  m->live_settings = settings.live;
  m->auth = account.auth;
  m->speech = speech.services;
  DictationModule* d = m.get();

  // Tests `ready` first, so before start-up is over the answer is "no preview".
  shared.preview_active = [d] { return d->ready.load() && preview::preview_is_active(d->preview); };
  shared.toast = [d](shell::App&, std::string message, std::uint32_t ms) { d->toast(message, ms); };
  // Works in two parts: the check runs now, so the sender can be told at once, and the returned
  // function does the work when the caller runs it.
  shared.desktop_command = [d](desktop_commands::DesktopCommand c)
      -> std::expected<std::function<void()>, std::string> {
    if (!d->ready.load()) {
      log::err("[voxkite] desktop command {} came before dictation was ready; it was refused",
               desktop_commands::flag(c));
      // The sentence goes back to the caller as the error. The command is not queued for later.
      return std::unexpected(std::string("VoxKite is still starting; press the key again in a moment."));
    }
    return [d, c] {
      log::out("[voxkite] desktop command {}", desktop_commands::flag(c));
      desktop_commands::run_desktop_command(*d->ptt, c);
    };
  };

  // The first argument is not used. Before `ready` there are no shortcuts to change, so the caller
  // gets an error instead of a silent success.
  settings.hooks->apply_hotkey_settings = [d](std::string_view, std::string_view hotkey, std::string_view ptt,
                                              std::string_view polish) -> std::expected<AppliedHotkeys, std::string> {
    if (!d->ready.load()) return std::unexpected(std::string("dictation is not ready"));
    return d->keys->apply_hotkey_settings(hotkey, ptt, polish);
  };
  // Needs nothing from the module, so unlike its neighbours it also works before dictation is
  // ready.
  settings.hooks->key_code_to_vk = [](std::string_view key) { return hotkeys::key_code_to_vk(key); };
  // A call before `ready` has no effect, because the Ptt may not exist yet.
  settings.hooks->set_cancel_key_code = [d](std::uint32_t vk) {
    if (d->ready.load()) d->ptt->set_cancel_key_vk(vk);
  };

  Wiring w;
  w.steps.push_back({Stage::WorkerStates, [](shell::App& app) { app.emplace<live::LiveSttSlot>(); }});
  w.steps.push_back({Stage::Dictation, [m](shell::App& app) {
                       // Must come first: the rest of this step uses the overlay, window,
                       // shortcuts and Ptt it creates.
                       m->build(app);
                       DictationModule* d = m.get();
                       // Lets other code close the preview through the app's managed state,
                       // without knowing this module.
                       app.manage(PreviewCloser{[d](shell::App&) { preview::close_preview(d->preview); }});
                       m->window->precreate_preview_window();
                       ConfigState* c = m->live_settings();
                       // Without live settings the setup goes on with the default values.
                       ZerinConfig config = c ? c->snapshot() : ZerinConfig{};
                       // Copied out of the module because the warm-up runs later, when this step
                       // has already returned.
                       auto host = m->audio_host;
                       auto consent = m->shared.facilities.consent;
                       // Receives references to the parts, so the module must not replace them
                       // afterwards.
                       dictation_setup::setup_dictation(
                           {.overlay = *m->overlay,
                            .shortcuts = *m->keys,
                            .ptt = *m->ptt,
                            // Opening the sound system loads its libraries: after the
                            // first window is on screen, which need not wait for it.
                            .spawn_mic_warmup =
                                [d, host, consent, &app](std::optional<std::string> device) {
                                  // With no consent facility there is nothing to ask about the
                                  // microphone, and the warm-up is skipped.
                                  if (!consent) return;
                                  app.after_first_window([d, host, consent, device = std::move(device)] {
                                    audio::spawn_mic_warmup(
                                        host, consent,
                                        [d](const std::string& message, std::uint64_t ms) { d->toast(message, ms); },
                                        device);
                                  });
                                },
                            .later = [&app](std::function<void()> work) { app.after_first_window(std::move(work)); }},
                           config);
                       // Comes last, after the setup. A thread that reads true here also sees
                       // everything that build() stored before it, so setting it earlier would let
                       // commands in on unfinished parts.
                       m->ready.store(true);
                     }});
  // The tray's item goes to the push-to-talk worker: the stop may wait for the capture.
  w.tray.toggle_recording = [d](shell::App&) {
    // A click before dictation is ready does nothing.
    if (d->ready.load()) d->ptt->send(ptt::PttEvent::Toggle);
  };

  w.commands.push_back(define("toast_take_pending", with(), [d]() -> Outcome {
    // Null stands both for "nothing waiting" and for "not ready yet", so the page can ask at any
    // time.
    std::optional<std::string> pending = d->ready.load() ? d->overlay->toast_take_pending() : std::nullopt;
    return pending ? json::ordered_json(*pending) : json::ordered_json(nullptr);
  }));
  // What does not work on this desktop, and what the user can do (the settings page).
  w.commands.push_back(define("session_facility_report", with(), [d]() -> Outcome {
    auto facilities = d->shared.session.load();
    if (!facilities) return json::ordered_json(nullptr);
    auto report = session_report(*facilities);
    // Tests the app before d->app(), which would otherwise follow a null pointer.
    const TrayHost* host = d->shared.app.load() ? d->app().try_state<TrayHost>() : nullptr;
    const auto present = host ? host->known() : std::nullopt;
    // Has three answers: true or false once the tray host is known, and null while it is not.
    report["tray"] = present ? json::ordered_json(*present) : json::ordered_json(nullptr);
    if (present == false)
      report["facilities"].push_back(tray_menu_row(facilities->session(), program_path(*d->shared.facilities.paths)));
    // Runs after the rows are complete. It changes the shortcuts and push-to-talk rows that are
    // limited or absent: a shortcuts row that was "absent" becomes "limited", with a note on what
    // still works.
    if (d->toggle_shortcut_offer().value("added", false)) with_gnome_toggle_shortcut(report);
    return report;
  }));
  // Needs no `ready` test to find its session, which has been there since the module was
  // constructed.
  w.commands.push_back(
      define("preview_get_state", with(), [d]() -> Outcome { return preview::preview_get_state(d->preview); }));
  // Marked for a worker, unlike the cancel command below. A failure returns its sentence, and
  // success has no value.
  w.commands.push_back(define(
      "preview_retry", with(),
      [d]() -> Outcome {
        if (auto r = preview::preview_retry(d->preview); !r) return std::unexpected(r.error());
        return json::ordered_json(nullptr);
      },
      Runs::Worker));
  w.commands.push_back(define("preview_cancel", with(), [d]() -> Outcome {
    preview::preview_cancel(d->preview);
    return json::ordered_json(nullptr);
  }));
  w.commands.push_back(define("desktop_toggle_shortcut", with(), [d]() -> Outcome { return d->toggle_shortcut_offer(); }));
  // Where the desktop portal binds the keys, the trigger the desktop gave each shortcut
  // (it may differ from the one asked for, or be none); null on other roads.
  w.commands.push_back(define("desktop_shortcut_triggers", with(), [d]() -> Outcome {
    auto session = d->shared.session.load();
    // The cast gives null when the shortcuts come from another road, and then the whole answer is
    // null instead of three empty entries.
    auto portal = session ? std::dynamic_pointer_cast<platform::PortalKeys>(session->shortcuts()) : nullptr;
    if (!portal || !d->ready.load()) return json::ordered_json(nullptr);
    const auto given = portal->assigned();
    // Finds what the desktop gave for the trigger we asked for. An empty string means the key is
    // not set, and it gives null even if a row with an empty request existed.
    auto entry = [&](const std::string& asked) -> json::ordered_json {
      for (const auto& a : given)
        if (!asked.empty() && a.asked == asked) return {{"asked", a.asked}, {"assigned", a.assigned}};
      return nullptr;
    };
    // Writes the shortcut in the portal's notation, so that it can be compared with the text that
    // was asked for. No shortcut gives an empty string, which `entry` turns into null.
    auto chord = [](const std::optional<hotkeys::Accelerator>& a) {
      return a ? platform::portal_trigger(platform::Chord{a->modifiers, a->key}) : std::string();
    };
    // The key is stored in a type wider than a byte, so the range is tested before the cast below.
    // Without the test 256 would wrap to 0 and -1 to 255, and the answer would name a different
    // key.
    const auto vk = d->ptt->flags().ptt_key_vk.load();
    return json::ordered_json{
        {"toggle", entry(chord(d->keys->registered_hotkey()))},
        {"ptt", entry(vk >= 0 && vk <= 255 ? platform::portal_trigger(static_cast<std::uint8_t>(vk)) : std::string())},
        {"polish", entry(chord(d->keys->registered_polish_hotkey()))}};
  }));
  w.commands.push_back(define(
      "add_desktop_toggle_shortcut", with(),
      [d]() -> Outcome {
        // The offer is worked out again here instead of trusting the page, which may show an older
        // report.
        auto offer = d->toggle_shortcut_offer();
        if (!offer.value("offered", false)) return std::unexpected(std::string("This desktop has no such shortcut."));
        // Used when the settings are not live. Otherwise the user's own toggle key replaces it.
        std::string toggle = "CmdOrCtrl+Shift+Space";
        if (ConfigState* c = d->live_settings()) toggle = c->snapshot().hotkey;
        auto accelerator = hotkeys::parse_hotkey(toggle);
        // A key that cannot be read ends the command before anything is changed on the desktop.
        if (!accelerator) return std::unexpected(accelerator.error());
        // GNOME has its own notation for keys, so the parsed shortcut is written again in that
        // form instead of passing the settings text on.
        const std::string binding = platform::gnome_binding(platform::Chord{accelerator->modifiers, accelerator->key});
        if (auto r = platform::add_gnome_custom_shortcut(
                {"VoxKite: start or stop dictation", offer.value("command", std::string()), binding});
            !r)
          return std::unexpected(r.error());
        // The rows of the keys say otherwise now.
        if (auto r = d->app().emit(kDesktopChangedEvent, nullptr); !r)
          log::err("[voxkite] failed to emit {}: {}", kDesktopChangedEvent, r.error());
        // Asked afresh after the change, so "added" shows what the desktop now holds and not what
        // was just requested.
        return d->toggle_shortcut_offer();
      },
      Runs::Worker));
  return w;
}

}  // namespace voxkite::app
