/*
 * Applies the saved settings to the overlay, microphone, shortcuts and push-to-talk key. A window
 * or shortcut that fails is logged and the next step still runs. Shortcut registration goes
 * through `p.later` and may happen after this function has returned.
 */
#include "src/dictation/dictation_setup.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "src/settings/hotkeys.hpp"

#include <chrono>
#include <thread>

namespace voxkite::dictation_setup {

std::int64_t cancel_key_vk(std::string_view cancel_hotkey) {
  auto vk = hotkeys::key_code_to_vk(normalize_cancel_hotkey(cancel_hotkey));
  return vk ? std::int64_t{*vk} : ptt::kEscapeVk;
}

void setup_dictation(const Parts& p, const ZerinConfig& config) {
  p.ptt.set_cancel_key_vk(cancel_key_vk(config.cancel_hotkey));

  auto capsule = p.overlay.create_overlay_window();
  if (!capsule) log::err("[zerin] failed to pre-create overlay window: {}", capsule.error());
  if (capsule) {
    // The detached thread gets the overlay's own address, not `p`, which may be gone after 400 ms;
    // the overlay itself must outlive the thread.
    overlay::Overlay* overlay = &p.overlay;
    (void)threads::spawn_detached("zerin-overlay-prime", [overlay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      overlay->set_phase_idle();
      log::out("[zerin] overlay compositor primed");
    });
  }
  if (auto toast = p.overlay.create_toast_window(); !toast)
    log::err("[zerin] failed to pre-create toast window: {}", toast.error());

  p.overlay.start_layout_watcher();

  // A name of only white space counts as none, so the default device is warmed.
  std::string device(text::trim(config.input_device));
  if (p.spawn_mic_warmup) p.spawn_mic_warmup(device.empty() ? std::nullopt : std::optional<std::string>(device));

  shortcuts::Shortcuts* shortcuts = &p.shortcuts;
  // Both key texts are copied because the work may run after `config` has gone. The `Shortcuts`
  // object must still exist then.
  p.later([shortcuts, hotkey = config.hotkey, polish = config.polish_hotkey] {
    if (auto r = shortcuts->register_toggle_hotkey(hotkey); !r) {
      log::err("[zerin] failed to bind toggle hotkey at startup: {}", r.error());
      (void)shortcuts->register_toggle_hotkey("CmdOrCtrl+Shift+Space");
    }
    if (auto r = shortcuts->register_polish_hotkey(polish); !r) {
      log::err("[zerin] failed to bind polish hotkey at startup: {}", r.error());
      (void)shortcuts->register_polish_hotkey("CmdOrCtrl+Shift+E");
    }
  });
  p.ptt.set_ptt_key(config.push_to_talk_hotkey);
}

}  // namespace voxkite::dictation_setup
