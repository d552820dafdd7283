// Linux keeps no per-application microphone permission: both switches are absent,
// which counts as allowed, and there is no privacy page to open.
#include "platform/consent.hpp"

namespace voxkite::platform {
namespace {

class UnrecordedMicrophoneConsent final : public MicrophoneConsent {
 public:
  MicrophonePermission microphone_permission() override { return {}; }
  std::expected<bool, std::string> open_privacy_page() override { return false; }
};

}  // namespace

std::shared_ptr<MicrophoneConsent> system_microphone_consent() {
  return std::make_shared<UnrecordedMicrophoneConsent>();
}

}  // namespace voxkite::platform
