// Linux keeps no per-application microphone consent: every value is absent, which
// counts as allowed, and there is no privacy page to open.
#include "platform/consent.hpp"

namespace voxkite::platform {
namespace {

class LinuxMicrophoneConsent final : public MicrophoneConsent {
 public:
  std::optional<std::string> read_consent_value(std::string_view) override { return std::nullopt; }
  std::expected<bool, std::string> open_privacy_page() override { return false; }
};

}  // namespace

std::shared_ptr<MicrophoneConsent> system_microphone_consent() {
  return std::make_shared<LinuxMicrophoneConsent>();
}

}  // namespace voxkite::platform
