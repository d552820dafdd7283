// Audio: the sound system (opened on first use) and the microphone permission.
#include "app/program.hpp"

#include <mutex>

namespace voxkite::app {
namespace {

struct AudioModule {
  std::function<std::shared_ptr<platform::AudioHost>()> open;
  std::once_flag opened;
  std::shared_ptr<platform::AudioHost> host_;

  platform::AudioHost& host() {
    std::call_once(opened, [this] { host_ = open(); });
    return *host_;
  }
};

}  // namespace

AudioWiring wire_audio(Shared& shared, audio::PrivacyPageThrottle* throttle) {
  auto module = std::make_shared<AudioModule>();
  module->open = shared.facilities.open_audio_host;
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
