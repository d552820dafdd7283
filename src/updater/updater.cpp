/*
 * Finds, downloads and installs newer releases and shows their progress in a dialog, with the
 * user's choices kept in a JSON file. A check stores the release it found in pending_;
 * update_install moves it out and hands it to a pool task that downloads and installs it. The
 * running_ flag is held from the start of a check or installation to its end, so every way out of
 * one has to release it. Dialog state is stored under its mutex before it is sent to the window,
 * which is created, moved and closed on the main thread.
 */
#include "src/updater/updater.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

namespace voxkite::updater {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Only the bytes A to Z change, so multi-byte UTF-8 sequences pass through intact and the length
// stays the same.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the three bytes of an
// ellipsis add 1, not 3. Malformed input is counted by the same rule, without an error.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Converting a double outside the target's range to an integer is undefined in C++, so the limits
// are tested before the cast. NaN fails every comparison and needs its own test; it becomes 0.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

// --- preferences -------------------------------------------------------------------

UpdatePrefs read_update_prefs(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  UpdatePrefs read;
  // One bad value discards the whole file: with auto_install true and a remind_after that is a
  // string, the result is all defaults, auto_install false included. The last branch takes any key
  // not named above it, so a key added to the list needs its own branch too.
  auto ok = json::read_object(*parsed, "struct UpdatePrefs", {"auto_install", "skipped_version", "remind_after"},
                              [&](std::string_view key, const json::Node& value) -> std::expected<void, json::Error> {
                                if (key == "auto_install") {
                                  auto v = json::read_bool(value);
                                  if (!v) return std::unexpected(v.error());
                                  read.auto_install = *v;
                                } else if (key == "skipped_version") {
                                  auto v = json::read_string(value);
                                  if (!v) return std::unexpected(v.error());
                                  read.skipped_version = *v;
                                } else {
                                  auto v = json::read_signed(value, std::numeric_limits<std::int64_t>::min(),
                                                             std::numeric_limits<std::int64_t>::max(), "i64");
                                  if (!v) return std::unexpected(v.error());
                                  read.remind_after = *v;
                                }
                                return {};
                              });
  return ok ? read : UpdatePrefs{};
}

// The key names must stay the same as those in read_update_prefs, or a saved choice is lost on the
// next load.
std::string render_update_prefs(const UpdatePrefs& prefs) {
  json::ordered_json j;
  j["auto_install"] = prefs.auto_install;
  j["skipped_version"] = prefs.skipped_version;
  j["remind_after"] = prefs.remind_after;
  return json::dump_pretty(j);
}

UpdatePrefs load_update_prefs(const std::filesystem::path& app_data_dir) {
  auto text = fs::read_file(app_data_dir / kPrefsFile);
  if (!text) return {};
  return read_update_prefs(*text);
}

// The error code of create_directories is not looked at: when the folder could not be made, the
// write below fails and is logged. The caller is not told, so a failed save leaves the previous
// choices in force.
void save_update_prefs(const std::filesystem::path& app_data_dir, const UpdatePrefs& prefs) {
  std::error_code ec;
  std::filesystem::create_directories(app_data_dir, ec);
  // The user's choices are theirs alone: owner-only, like the other files we keep.
  if (auto written = fs::write_file_atomic(app_data_dir / kPrefsFile, render_update_prefs(prefs), 0600); !written)
    log::err("[zerin] failed to save update prefs: {}", written.error());
}

// --- dialog state ------------------------------------------------------------------

UpdateDialogState UpdateDialogState::make(std::string phase, std::string title, std::string detail) {
  UpdateDialogState s;
  s.phase = std::move(phase);
  s.title = std::move(title);
  s.detail = std::move(detail);
  return s;
}

// The keys are what the dialog receives, and some differ from the field names (currentVersion,
// autoInstall, showOk). A progress of -1 is the default for phases that set none.
json::ordered_json UpdateDialogState::to_json() const {
  json::ordered_json j;
  j["phase"] = phase;
  j["title"] = title;
  j["detail"] = detail;
  j["version"] = version;
  j["currentVersion"] = current_version;
  j["notes"] = notes;
  j["progress"] = progress;
  j["autoInstall"] = auto_install;
  j["showOk"] = show_ok;
  return j;
}

// Phases not named here, such as "up_to_date" and "ready", take the last size. "downloading" and
// "extracting" must share one size, because the step between them is pushed to the window without
// resizing it.
shell::Size dialog_size(std::string_view phase) {
  if (phase == "checking" || phase == "downloading" || phase == "extracting") return {460, 118};
  if (phase == "available") return {540, 468};
  if (phase == "error") return {460, 186};
  return {460, 158};
}

// The logical size is scaled to physical pixels first, then half the space left over is added to
// the monitor's origin. A 460 x 158 window at scale 1.5 is 690 x 237; on a 1920 x 1080 monitor at
// (1920, 0) that gives x = 1920 + 615 = 2535 and y = 843 / 2 = 421. The sums are 64-bit so that
// extreme origins cannot overflow, and a window larger than the monitor starts before its edge.
shell::Position centred_on(const shell::Monitor& monitor, shell::Size logical) {
  const std::int32_t w = saturate_i32(std::round(logical.width * monitor.scale_factor));
  const std::int32_t h = saturate_i32(std::round(logical.height * monitor.scale_factor));
  const auto width = static_cast<std::int32_t>(std::min<std::uint32_t>(monitor.width, INT32_MAX));
  const auto height = static_cast<std::int32_t>(std::min<std::uint32_t>(monitor.height, INT32_MAX));
  const std::int64_t x = std::int64_t{monitor.x} + (std::int64_t{width} - w) / 2;
  const std::int64_t y = std::int64_t{monitor.y} + (std::int64_t{height} - h) / 2;
  return {static_cast<double>(x), static_cast<double>(y)};
}

// 1 of 3 bytes gives 33. More bytes than the total gives 100. A zero total does not trap, since
// the division is in floating point: 0 of 0 is NaN and becomes 0, anything else is infinite and
// becomes 100.
std::int32_t download_percent(std::uint64_t downloaded, std::uint64_t total) {
  const double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  return std::clamp(saturate_i32(std::round(percent)), 0, 100);
}

// The order decides when several words occur: "network error 404" gets the service sentence, not
// the connection one. Words passed to `has` must be lower case, as they are looked up in the
// lowered text. Other texts are shown as they are up to 160 code points; longer ones are cut with
// a limit of 157 and end in an ellipsis.
std::string friendly_update_error(std::string_view text) {
  const std::string lower = lower_ascii(text);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("release json") || has("latest.json") || has("404") || has("not found")) return std::string(kServiceSentence);
  if (has("network") || has("timed out") || has("connection") || has("dns")) return std::string(kConnectionSentence);
  if (code_points(text) <= 160) return std::string(text);
  return text::truncate_chars(text, 157) + std::string(kEllipsis);
}

// --- the updater -------------------------------------------------------------------

struct Updater::Pool {
  boost::asio::thread_pool pool{2};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t busy = 0;
  bool stopping = false;
  std::optional<threads::Thread> loop;
};

// Shared ownership is required: the dialog methods reach the window through weak_from_this, which
// yields an empty handle for an object no shared_ptr owns. The constructor is private, hence `new`
// here and not make_shared.
std::shared_ptr<Updater> Updater::create(shell::App& app, UpdaterOptions options) {
  return std::shared_ptr<Updater>(new Updater(app, std::move(options)));
}

Updater::Updater(shell::App& app, UpdaterOptions options)
    : app_(app), options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  if (!options_.clock) options_.clock = &SystemClock::instance();
  installed_version_ = options_.running_version;
}

std::string Updater::installed_version() const {
  std::lock_guard lock(installed_mu_);
  return installed_version_;
}

Updater::~Updater() {
  {
    // Set under the mutex so that the loop cannot miss the signal between testing its predicate
    // and going to sleep.
    std::lock_guard lock(pool_->mu);
    pool_->stopping = true;
  }
  pool_->cv.notify_all();
  // The loop is joined before the pool because it posts tasks to it. Joining the pool then waits
  // for the tasks already posted, which use this object's members, so destruction can last as long
  // as a running download.
  if (pool_->loop) pool_->loop->join();
  pool_->pool.join();
}

void Updater::post_task(std::function<void()> task) {
  {
    // Counted before posting, so that a wait_idle right after this call already sees the task,
    // even when no pool thread has picked it up.
    std::lock_guard lock(pool_->mu);
    ++pool_->busy;
  }
  boost::asio::post(pool_->pool, [this, task = std::move(task)] {
    task();
    std::lock_guard lock(pool_->mu);
    --pool_->busy;
    pool_->cv.notify_all();
  });
}

void Updater::wait_idle() {
  std::unique_lock lock(pool_->mu);
  pool_->cv.wait(lock, [&] { return pool_->busy == 0; });
}

void Updater::spawn_update_check_thread() {
  auto thread = threads::spawn("voxkite-update-check", [this] {
    std::unique_lock lock(pool_->mu);
    auto wait = options_.first_check_delay;
    for (;;) {
      // Waiting on the predicate keeps the timing right although every finished task also signals
      // this condition variable: such a wake-up goes back to sleep for the remaining time. True
      // means the updater is being destroyed.
      if (pool_->cv.wait_for(lock, wait, [&] { return pool_->stopping; })) return;
      const auto started = std::chrono::steady_clock::now();
      // post_task takes the same mutex, so holding it across the call would deadlock.
      lock.unlock();
      check_for_updates(true);
      lock.lock();
      // The time spent starting the check is taken off, which keeps the starts one interval apart.
      // A negative result makes the next wait return at once.
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(options_.check_interval -
                                                                    (std::chrono::steady_clock::now() - started));
    }
  });
  if (thread) pool_->loop.emplace(std::move(*thread));
}

// A clock set before 1970 counts as 0.
std::int64_t Updater::now_seconds() const {
  const auto since = options_.clock->now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A missing app_data_dir callback and a failing one end the same way: defaults here, and nothing
// written in save_prefs.
UpdatePrefs Updater::load_prefs() const {
  auto dir = options_.app_data_dir ? options_.app_data_dir() : std::unexpected(std::string("no data folder"));
  return dir ? load_update_prefs(*dir) : UpdatePrefs{};
}

void Updater::save_prefs(const UpdatePrefs& prefs) const {
  auto dir = options_.app_data_dir ? options_.app_data_dir() : std::unexpected(std::string("no data folder"));
  if (dir) save_update_prefs(*dir, prefs);
}

void Updater::check_for_updates(bool silent) {
  // A request while another check or an installation runs is dropped at once; the
  // task tests the flag again, since the other one may begin meanwhile.
  if (running_.load()) return;
  post_task([this, silent] { run_check(silent); });
}

void Updater::run_check(bool silent) {
  // The exchange tests and claims the flag in one step, so of two tasks that passed the test in
  // check_for_updates only one goes on.
  if (running_.exchange(true)) return;  // another check or an installation is running
  const std::string& current = options_.running_version;
  if (!silent)
    show_update_dialog(UpdateDialogState::make("checking", "Checking for updates", "Looking for a newer VoxKite release\xE2\x80\xA6"));
  bool install = false;
  // The steps sit in a lambda called on the spot so that every early return still reaches the
  // release of running_ below.
  [&] {
    auto checker = options_.make_checker ? options_.make_checker()
                                         : std::unexpected(std::string("no update service"));
    if (!checker) return report_check_failure(silent, checker.error());
    // After an installation the installed release is the one to beat: offering it
    // again would install what is already there.
    auto found = (*checker)->check(installed_version());
    if (!found) return report_check_failure(silent, found.error());
    if (!*found) {
      if (!silent) {
        auto state = UpdateDialogState::make("up_to_date", "You're up to date!",
                                             fmt::format("VoxKite {} is currently the newest version available.", current));
        state.show_ok = true;
        show_update_dialog(state);
      }
      return;
    }
    Release release = std::move(**found);
    const UpdatePrefs prefs = load_prefs();
    // These conditions hold back silent checks only; an interactive check still offers a skipped
    // or postponed release. The test comes before pending_ is set, so a release held back here
    // does not become pending. At the very second of remind_after the release is offered again.
    if (silent && (release.version == prefs.skipped_version || now_seconds() < prefs.remind_after ||
                   options_.preview_is_active()))
      return;
    const std::string notes = release.notes.value_or("");
    const std::string version = release.version;
    {
      std::lock_guard lock(pending_mu_);
      pending_ = std::move(release);
    }
    if (prefs.auto_install) {
      // Only noted here: update_install claims running_ itself and would return without doing
      // anything while this check still holds it.
      install = true;
      return;
    }
    auto state = UpdateDialogState::make(
        "available", "A new version of VoxKite is available!",
        fmt::format("VoxKite {} is now available\xE2\x80\x94you have {}. Would you like to install it now?", version, current));
    // auto_install can keep its default of false, since the true case returned above.
    state.version = version;
    state.current_version = current;
    state.notes = notes;
    show_update_dialog(state);
  }();
  running_.store(false);
  if (install) update_install();
}

void Updater::update_install() {
  if (running_.exchange(true)) return;
  std::optional<Release> release;
  {
    std::lock_guard lock(pending_mu_);
    // Taken out under the lock, so one found release is installed at most once. After a failure
    // nothing is pending, and the next call starts with a fresh check.
    release = std::exchange(pending_, std::nullopt);
  }
  if (!release) {
    // Released first, or check_for_updates would see the flag set and drop the request.
    running_.store(false);
    check_for_updates(false);
    return;
  }
  post_task([this, r = std::move(*release)]() mutable { download_and_install_update(std::move(r)); });
}

// Runs with running_ already claimed by update_install. Each failure releases it through
// report_install_failure, success releases it before the "ready" dialog.
void Updater::download_and_install_update(Release release) {
  const std::string v = release.version;
  auto downloading = UpdateDialogState::make("downloading", "Downloading update", fmt::format("VoxKite {} is on the way\xE2\x80\xA6", v));
  downloading.version = v;
  downloading.progress = 0;
  show_update_dialog(downloading);

  auto checker = options_.make_checker ? options_.make_checker() : std::unexpected(std::string("no update service"));
  if (!checker) return report_install_failure(checker.error());
  // A copy that cannot replace itself says so before anything is fetched.
  if (auto allowed = (*checker)->can_install(); !allowed) return report_install_failure(allowed.error());
  std::uint64_t downloaded = 0;
  // -1 equals no percentage, so the first report is sent even at 0.
  std::int32_t last_sent = -1;
  auto package = (*checker)->download(
      release,
      [&](std::size_t n, std::optional<std::uint64_t> total) {
        downloaded += n;
        // Without a known total no percentage can be formed, and the dialog stays at 0 until
        // extraction starts.
        if (!total || *total == 0) return;
        const std::int32_t p = download_percent(downloaded, *total);
        // Many chunks fall within the same percent; only a change is sent, which bounds the events
        // to about a hundred per download.
        if (p == last_sent) return;
        last_sent = p;
        auto state = downloading;
        state.progress = p;
        push_update_dialog_state(state);
      },
      [&] {
        auto extracting = UpdateDialogState::make("extracting", "Extracting update\xE2\x80\xA6", fmt::format("Unpacking VoxKite {}.", v));
        extracting.version = v;
        push_update_dialog_state(extracting);
      });
  if (!package) return report_install_failure(package.error());
  if (auto installed = (*checker)->install(release, *package, installed_version()); !installed)
    return report_install_failure(installed.error());
  {
    // Recorded before running_ is released, so that the next check to start already compares
    // against the new version and does not offer it again.
    std::lock_guard lock(installed_mu_);
    installed_version_ = v;
  }
  running_.store(false);
  auto ready = UpdateDialogState::make("ready", "Ready to Install", fmt::format("VoxKite {} will be used the next time the app starts.", v));
  ready.version = v;
  ready.progress = 100;
  show_update_dialog(ready);
}

// A silent failure goes to the log alone. running_ is left as it is, because run_check releases
// it; report_install_failure has to do so itself.
void Updater::report_check_failure(bool silent, const std::string& text) {
  log::err("[zerin] update check failed (silent={}): {}", silent ? "true" : "false", text);
  if (silent) return;
  auto state = UpdateDialogState::make("error", "Couldn't check for updates", friendly_update_error(text));
  state.show_ok = true;
  show_update_dialog(state);
}

void Updater::report_install_failure(const std::string& text) {
  log::err("[zerin] update download/install failed: {}", text);
  running_.store(false);
  auto state = UpdateDialogState::make("error", "Update failed", friendly_update_error(text));
  state.show_ok = true;
  show_update_dialog(state);
}

bool Updater::has_pending_update() const {
  std::lock_guard lock(pending_mu_);
  return pending_.has_value();
}

void Updater::drop_pending_update() {
  std::lock_guard lock(pending_mu_);
  pending_.reset();
}

// --- the dialog window ---------------------------------------------------------------

void Updater::show_update_dialog(const UpdateDialogState& state) {
  {
    std::lock_guard lock(dialog_mu_);
    dialog_ = state;
  }
  // A weak handle: the window work may run after the updater is gone (at exit).
  auto weak = weak_from_this();
  // The state is captured by value, as the caller's object may be gone by the time the main thread
  // gets to it.
  if (auto posted = app_.run_on_main_thread([weak, state] {
        if (auto self = weak.lock()) self->open_update_dialog_window(state);
      });
      !posted)
    log::err("[zerin] update dialog dispatch failed: {}", posted.error());
}

// Must run on the main thread. An existing dialog window is found by its label and reused, so
// successive phases resize and recentre one window.
void Updater::open_update_dialog_window(const UpdateDialogState& state) {
  const shell::Size size = dialog_size(state.phase);
  shell::Window* window = app_.get_window(kDialogLabel);
  if (!window) {
    shell::WindowConfig config;
    config.label = std::string(kDialogLabel);
    config.url = "index.html";
    config.title = "VoxKite";
    config.width = size.width;
    config.height = size.height;
    // Created hidden and shown only after it has its size and place, so that it does not appear
    // elsewhere and jump.
    config.visible = false;
    config.focused = true;
    config.resizable = false;
    config.decorations = false;
    config.transparent = true;
    config.always_on_top = true;
    config.skip_taskbar = true;
    auto created = app_.create_window(config);
    if (!created) {
      log::err("[zerin] update dialog creation failed: {}", created.error());
      log::err("[zerin] update dialog failed: {}", created.error());
      return;
    }
    window = *created;
  }
  (void)window->set_size(size);
  // The monitor under the cursor is preferred, then the primary one. With neither, the window
  // stays where it is.
  std::optional<shell::Monitor> monitor;
  if (auto cursor = app_.cursor_position()) monitor = app_.monitor_from_point(*cursor);
  if (!monitor) monitor = app_.primary_monitor();
  if (monitor) {
    // set_position takes logical pixels; the centre is worked out in physical ones.
    const shell::Position at = centred_on(*monitor, size);
    // Guards the division against a scale of zero. In the example at centred_on, x = 2535 at scale
    // 1.5 becomes 1690 logical pixels.
    const double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    (void)window->set_position({at.x / scale, at.y / scale});
  }
  (void)window->show();
  (void)window->set_focus();
  (void)app_.emit_to(kDialogLabel, kDialogEvent, state.to_json());
}

// Updates the content without creating, resizing or raising the window. This suits frequent
// progress reports: a user who moved the dialog does not see it jump back with every percent.
void Updater::push_update_dialog_state(const UpdateDialogState& state) {
  {
    std::lock_guard lock(dialog_mu_);
    dialog_ = state;
  }
  (void)app_.emit_to(kDialogLabel, kDialogEvent, state.to_json());
}

void Updater::close_update_dialog() {
  {
    std::lock_guard lock(dialog_mu_);
    dialog_.reset();
  }
  auto weak = weak_from_this();
  (void)app_.run_on_main_thread([weak] {
    auto self = weak.lock();
    if (!self) return;
    shell::Window* window = self->app_.get_window(kDialogLabel);
    if (!window) return;
    // If the window refuses to close it is hidden instead; get_window can then find it again for
    // the next dialog.
    if (!window->close()) (void)window->hide();
  });
}

std::optional<UpdateDialogState> Updater::dialog_state() const {
  std::lock_guard lock(dialog_mu_);
  return dialog_;
}

void Updater::update_remind_later() {
  UpdatePrefs prefs = load_prefs();
  // One day in seconds: at 1,000 the reminder is due at 87,400.
  prefs.remind_after = now_seconds() + 86'400;
  save_prefs(prefs);
  drop_pending_update();
  close_update_dialog();
}

void Updater::update_skip_version() {
  std::string version;
  {
    std::lock_guard lock(dialog_mu_);
    // The version comes from the dialog, so it is the one the user was looking at. It stays empty
    // when no dialog is open or its phase names no version; then no preference is written and the
    // dialog is merely closed.
    if (dialog_) version = dialog_->version;
  }
  if (!version.empty()) {
    UpdatePrefs prefs = load_prefs();
    // One version is remembered: skipping another replaces it, and a release with any other
    // version is offered as usual.
    prefs.skipped_version = version;
    save_prefs(prefs);
  }
  drop_pending_update();
  close_update_dialog();
}

void Updater::update_set_auto_install(bool enabled) {
  UpdatePrefs prefs = load_prefs();
  // Read afresh by every check that finds a release, so the choice applies from the next one; an
  // installation is not started here.
  prefs.auto_install = enabled;
  save_prefs(prefs);
  std::lock_guard lock(dialog_mu_);
  // Keeps the stored state in step for later dialog_state calls. No event is sent to the window.
  if (dialog_) dialog_->auto_install = enabled;
}

void Updater::update_relaunch() {
  shell::App* app = &app_;
  const auto delay = options_.relaunch_delay;
  // The wait is on a thread of its own, so the caller returns at once. The thread is detached and
  // may outlive the updater, so it captures copies and the app's address but not `this`; the app
  // itself must still exist when the delay ends.
  std::thread([app, delay, relaunch = options_.relaunch] {
    std::this_thread::sleep_for(delay);
    // restart below is reached when no callback is set, and also when the callback returns without
    // ending the process.
    if (relaunch) relaunch();
    app->restart();
  }).detach();
}

}  // namespace voxkite::updater
