// The user's permission to use the microphone, as the system records it, and the
// system's page where the user changes it.
//
// A system may keep two switches for the current user: one for the microphone as a
// whole and one for desktop programs. Each is reported as the text the system stores,
// or as absent when it stores none; which texts count as a denial is the core's rule,
// so that every backend is judged alike. Linux records no such permission (both are
// absent, so access is allowed) and has no page to open.
//
// Threads: any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace voxkite::platform {

struct MicrophonePermission {
  std::optional<std::string> access;        // the switch for the microphone as a whole
  std::optional<std::string> desktop_apps;  // the switch for desktop programs
};

class MicrophoneConsent {
 public:
  virtual ~MicrophoneConsent() = default;
  // The current user's microphone permission; a switch the system cannot read is absent.
  virtual MicrophonePermission microphone_permission() = 0;
  // Starts the system's microphone privacy page without waiting for it. True when a
  // page was started, false when the system has no such page (nothing was done), or
  // the system's error text when starting failed.
  virtual std::expected<bool, std::string> open_privacy_page() = 0;
};

// The system's backend (on Linux one that records no permission).
std::shared_ptr<MicrophoneConsent> system_microphone_consent();

}  // namespace voxkite::platform
