// Audio: the sound system (opened on first use) and the microphone permission.
#include "app/program.hpp"

#include <atomic>
#include <mutex>
#include <string_view>

namespace voxkite::app {
namespace {

// Told to every window when the sound system's input devices change; the settings
// page lists them again.
constexpr std::string_view kAudioInputsChanged = "audio:inputs-changed";

struct AudioModule {
  std::function<std::shared_ptr<platform::AudioHost>()> open;
  std::atomic<shell::App*>* app = nullptr;
  std::once_flag opened;
  std::shared_ptr<platform::AudioHost> host_;
  std::unique_ptr<platform::DeviceWatch> watch;  // ended before the host

  platform::AudioHost& host() {
    std::call_once(opened, [this] {
      host_ = open();
      watch = host_->watch_input_devices([app = app] {
        if (auto* a = app ? app->load() : nullptr) (void)a->emit(kAudioInputsChanged, shell::Json(nullptr));
      });
    });
    return *host_;
  }
  ~AudioModule() { watch.reset(); }
};

}  // namespace

AudioWiring wire_audio(Shared& shared, audio::PrivacyPageThrottle* throttle) {
  auto module = std::make_shared<AudioModule>();
  module->open = shared.facilities.open_audio_host;
  module->app = &shared.app;
  AudioWiring out;
  out.host = [module] {
    (void)module->host();
    return module->host_;
  };
  out.input_devices = [module] {
    std::vector<InputDeviceEntry> entries;
    for (auto& d : audio::list_audio_input_devices(module->host())) entries.push_back({d.id, d.name, d.is_default});
    return entries;
  };
  out.wiring.commands.push_back(
      commands::define("list_audio_input_devices", commands::with(), [module]() -> commands::Outcome {
        return audio::to_json(audio::list_audio_input_devices(module->host()));
      }));
  // A microphone the system denies: the privacy page opens, then a toast says why.
  out.wiring.steps.push_back(
      {Stage::Consent, [consent = shared.facilities.consent, &shared, throttle](shell::App& app) {
         if (!consent || audio::microphone_access_allowed(*consent)) return;
         auto& t = throttle ? *throttle : audio::PrivacyPageThrottle::process();
         if (audio::open_microphone_privacy_settings(*consent, t) && shared.toast)
           shared.toast(app, std::string(audio::kMicrophoneBlockedNotice),
                        static_cast<std::uint32_t>(audio::kMicrophoneNoticeMs));
       }});
  return out;
}

}  // namespace voxkite::app
