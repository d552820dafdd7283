// A microphone permission with given switches and a privacy page opener that counts
// its calls. Set the switches before the code under test reads them.
#pragma once

#include "platform/consent.hpp"

#include <atomic>

namespace voxkite::platform::fake {

class FakeMicrophoneConsent : public MicrophoneConsent {
 public:
  MicrophonePermission microphone_permission() override { return permission; }
  std::expected<bool, std::string> open_privacy_page() override {
    opened.fetch_add(1);
    return open_result;
  }

  MicrophonePermission permission;  // both absent: nothing recorded
  std::expected<bool, std::string> open_result = true;
  std::atomic<int> opened{0};
};

}  // namespace voxkite::platform::fake
