/*
 * Turns the live settings into a record for the account and merges a fetched record back into
 * them. A sync fetches, merges inside one with_config call, saves, then applies the shortcuts and
 * emits an event; a failed fetch or save ends it at that point. When the account holds nothing, or
 * no shortcuts for this platform, the sync queues a push. A queued push takes its snapshot of the
 * settings only when the worker runs it, so one waiting slot is enough for any number of changes.
 */
#include "src/sync/desktop_prefs.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "src/settings/hotkeys.hpp"

namespace voxkite::prefs {

namespace {

// A value that is not blank comes back as it is, without trimming.
std::string or_text(std::string_view value, std::string_view fallback) {
  return std::string(text::is_blank(value) ? fallback : value);
}

// The rules of a saved setting, without registering anything.
std::expected<void, std::string> check_pulled_shortcuts(const ZerinConfig& c) {
  if (auto r = check_hotkey_settings(c.hotkey, c.push_to_talk_hotkey, c.cancel_hotkey, c.polish_hotkey); !r) return r;
  // Only a combination such as "Ctrl+Space" goes to the parser; a dictation shortcut without a
  // plus sign has just the check above to pass. The polish shortcut is parsed in either case.
  if (c.hotkey.find('+') != std::string::npos)
    if (auto a = hotkeys::parse_hotkey(c.hotkey); !a) return std::unexpected(a.error());
  if (auto a = hotkeys::parse_hotkey(c.polish_hotkey); !a) return std::unexpected(a.error());
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Push worker

void PushWorker::schedule(std::function<void()> push) {
  // There is one slot, and a newer push replaces the one waiting in it. If a thread is already
  // running, setting pending_ is enough, as its loop looks again after each push. running_ is set
  // before the lock is released, so a second caller cannot start a second thread.
  std::unique_lock lock(mutex_);
  push_ = std::move(push);
  pending_ = true;
  if (running_) return;
  running_ = true;
  lock.unlock();
  // The thread is detached, so it holds a shared pointer to keep the worker alive. This requires
  // the worker to be owned by a shared_ptr, as it is in PrefsApp.
  auto started = threads::spawn_detached("voxkite-prefs-push", [self = shared_from_this()] { self->run(); });
  if (!started) {
    // Puts the worker back to idle, so that wait_idle does not wait for a thread that never ran
    // and the next schedule tries to start one again.
    lock.lock();
    running_ = false;
    pending_ = false;
    push_ = nullptr;
    idle_.notify_all();
  }
}

void PushWorker::run() {
  std::unique_lock lock(mutex_);
  while (pending_) {
    // Cleared before the push starts, so a request made during it sets the flag anew. If three
    // requests arrive during the first push, they leave one pending flag and one more push: two in
    // all, not four.
    pending_ = false;
    // A copy, because schedule may replace push_ as soon as the lock is released for the slow
    // request.
    auto push = push_;
    lock.unlock();
    if (push) push();
    lock.lock();
  }
  // Done under the same lock as the last look at pending_: a request is either seen by the loop or
  // finds running_ false and starts a new thread, so none falls in between.
  running_ = false;
  push_ = nullptr;  // the push holds a handle that holds this worker
  idle_.notify_all();
}

bool PushWorker::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return !running_ && !pending_; });
}

// ---------------------------------------------------------------------------
// Records from and to the settings

std::optional<SyncedProfile> to_synced_profile(const Profile& p) {
  // A mode without an id or a name is left out of the push, not repaired.
  if (text::is_blank(p.id) || text::is_blank(p.name)) return std::nullopt;
  SyncedProfile s;
  s.id = p.id;
  // Trimmed before it is cut, so outer spaces do not use up the 50 characters.
  s.name = text::truncate_chars(text::trim(p.name), 50);
  s.kind = or_text(p.kind, "custom");
  s.catalog_slug = p.catalog_slug;
  s.language = or_text(p.language, "auto");
  s.tone = or_text(p.tone, "professional");
  s.prompt_template = text::truncate_chars(p.prompt_template, 10'000);
  return s;
}

std::optional<DesktopPrefsPush> build_prefs_push(const ZerinConfig& settings, std::string_view platform) {
  DesktopPrefsPush push;
  for (const auto& p : settings.profiles)
    if (auto s = to_synced_profile(p)) push.profiles.push_back(std::move(*s));
  if (push.profiles.empty()) return std::nullopt;
  // Starts with the first mode sent and changes only if the active one is among them. With m1
  // active but nameless, and m2 and m3 valid, m2 is sent as active, so the id always names a mode
  // in the push.
  push.active_profile_id = push.profiles.front().id;
  for (const auto& s : push.profiles)
    if (s.id == settings.active_profile_id) push.active_profile_id = s.id;
  push.platform = std::string(platform);
  push.copy_instead_of_paste = settings.copy_instead_of_paste;
  push.noise_removal = settings.noise_removal;
  push.dictation_sounds = settings.dictation_sounds;
  push.hotkeys = {settings.hotkey, settings.push_to_talk_hotkey, settings.cancel_hotkey, settings.polish_hotkey};
  return push;
}

bool apply_cloud_prefs(ZerinConfig& settings, const CloudPrefsPayload& payload, std::string_view platform) {
  // A full copy from before the merge, from which refused shortcuts, the input device and the API
  // keys are put back below.
  const ZerinConfig kept = settings;

  std::vector<Profile> modes;
  for (const auto& s : payload.profiles) {
    if (text::is_blank(s.id) || text::is_blank(s.name)) continue;
    // Fields the account does not carry start from the defaults for this language and tone; the
    // pulled ones are then written over them.
    Profile m = default_profile(s.language, s.tone);
    m.id = s.id;
    m.name = text::truncate_chars(text::trim(s.name), 50);
    if (m.name.empty()) continue;
    m.kind = or_text(s.kind, "custom");
    m.catalog_slug = s.catalog_slug;
    m.language = or_text(s.language, "auto");
    m.tone = or_text(s.tone, "professional");
    m.prompt_template = text::truncate_chars(s.prompt_template, 10'000);
    reset_profile_models(m);
    modes.push_back(std::move(m));
  }
  // If no pulled mode is usable, the local modes stay. The active id changes only when it names
  // one of the pulled modes; ensure_profiles then runs on either result.
  if (!modes.empty()) {
    bool names_active = false;
    for (const auto& m : modes) names_active = names_active || m.id == payload.active_profile_id;
    settings.profiles = std::move(modes);
    if (names_active) settings.active_profile_id = payload.active_profile_id;
  }
  ensure_profiles(settings);

  settings.copy_instead_of_paste = payload.copy_instead_of_paste;
  settings.noise_removal = payload.noise_removal;
  settings.dictation_sounds = payload.dictation_sounds;

  // Picks the entry for the given platform. An unknown name gives a null pointer, which counts as
  // no shortcuts, the same as an empty entry.
  const std::optional<CloudHotkeys>* entry = platform == "windows" ? &payload.hotkeys.windows
                                             : platform == "macos" ? &payload.hotkeys.macos
                                             : platform == "linux" ? &payload.hotkeys.linux
                                                                   : nullptr;
  const bool present = entry && entry->has_value();
  if (present) {
    const CloudHotkeys& h = **entry;
    // A blank dictation or polish shortcut leaves the local one in place, while the other two are
    // always replaced by their normalized form, even when blank.
    if (!text::is_blank(h.hotkey)) settings.hotkey = std::string(text::trim(h.hotkey));
    settings.push_to_talk_hotkey = normalize_push_to_talk_hotkey(h.push_to_talk_hotkey);
    settings.cancel_hotkey = normalize_cancel_hotkey(h.cancel_hotkey);
    if (!text::is_blank(h.polish_hotkey)) settings.polish_hotkey = std::string(text::trim(h.polish_hotkey));
    // The shortcuts are checked as a set after the merge, since a pulled one may clash with a
    // local one that stayed. If the check fails, all four go back together, never a mixture.
    if (auto checked = check_pulled_shortcuts(settings); !checked) {
      log::err("[voxkite] desktop prefs pull: shortcuts kept local: {}", checked.error());
      settings.hotkey = kept.hotkey;
      settings.push_to_talk_hotkey = kept.push_to_talk_hotkey;
      settings.cancel_hotkey = kept.cancel_hotkey;
      settings.polish_hotkey = kept.polish_hotkey;
    }
  }

  settings.input_device = kept.input_device;
  settings.anthropic_api_key = kept.anthropic_api_key;
  settings.openai_api_key = kept.openai_api_key;
  settings.elevenlabs_api_key = kept.elevenlabs_api_key;
  settings.groq_api_key = kept.groq_api_key;
  settings.soniox_api_key = kept.soniox_api_key;
  // True even when the pulled shortcuts were refused: the account does hold a set for this
  // platform, so the caller does not seed it with the local one.
  return present;
}

// ---------------------------------------------------------------------------
// Push and pull

std::expected<void, std::string> push_desktop_prefs(const PrefsApp& app) {
  ConfigState* state = app.config();
  if (!state) return {};
  // Works on a copy, so the live settings are not tied up while the request is on its way.
  ZerinConfig copy = state->snapshot();
  auto push = build_prefs_push(copy, kSyncPlatform);
  // Having no mode to send counts as success, as does having no settings at all.
  if (!push) return {};
  auto sent = api::send_desktop_prefs(app.api, *push);
  if (!sent) return std::unexpected(std::move(sent.error().message));
  return {};
}

namespace {

// Every push, the seeds of a sync included, goes through the one worker: two pushes
// in flight at once could land in either order and leave the older state behind.
// `what` names the push in its failure line.
void schedule_named_push(const PrefsApp& app, std::string what) {
  app.pushes->schedule([app, what = std::move(what)] {
    if (auto r = push_desktop_prefs(app); !r) log::err("[voxkite] desktop prefs {}: {}", what, r.error());
  });
}

}  // namespace

void schedule_prefs_push(const PrefsApp& app) { schedule_named_push(app, "push"); }

void sync_desktop_prefs(const PrefsApp& app) {
  auto pulled = api::fetch_desktop_prefs(app.api);
  if (!pulled) {
    log::err("[voxkite] desktop prefs pull: {}", pulled.error().message);
    return;
  }
  if (!pulled->payload) {
    schedule_named_push(app, "seed");
    return;
  }
  ConfigState* state = app.config();
  if (!state) return;
  // The merge happens in one with_config call on the live settings, and its result tells whether
  // the account had shortcuts for this platform.
  const bool had_platform =
      state->with_config([&](ZerinConfig& c) { return apply_cloud_prefs(c, *pulled->payload, kSyncPlatform); });
  if (auto saved = save_config(app.user_data, *state); !saved) {
    log::err("[voxkite] desktop prefs apply: {}", saved.error());
    return;
  }
  // The hooks get values from a copy taken after the save, so they are called outside with_config.
  ZerinConfig copy = state->snapshot();
  if (app.hooks && app.hooks->apply_hotkey_settings)
    (void)app.hooks->apply_hotkey_settings(copy.recording_mode, copy.hotkey, copy.push_to_talk_hotkey,
                                           copy.polish_hotkey);
  if (app.hooks && app.hooks->set_cancel_key_code) {
    std::optional<std::uint32_t> vk;
    if (app.hooks->key_code_to_vk) vk = app.hooks->key_code_to_vk(normalize_cancel_hotkey(copy.cancel_hotkey));
    // 27 is the fallback when no code is found, be it that the key_code_to_vk hook is absent or
    // that it returns nothing.
    app.hooks->set_cancel_key_code(vk.value_or(27));
  }
  if (app.emit) app.emit("config:synced", nullptr);
  // Comes last, so this push already carries the merged modes along with the local shortcuts.
  if (!had_platform) schedule_named_push(app, "platform seed");
}

std::expected<json::ordered_json, std::string> fetch_mode_catalog(const PrefsApp& app) {
  auto modes = api::get_mode_catalog(app.api);
  if (!modes) return std::unexpected(fmt::format("Failed to fetch mode catalog: {}", modes.error().message));
  json::ordered_json out = json::ordered_json::array();
  for (const auto& m : *modes) out.push_back(m.serialize());
  return out;
}

}  // namespace voxkite::prefs
