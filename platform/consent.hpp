// The system's microphone consent store and its privacy page.
//
// On Windows the per-user consent values live in the registry and the page is opened
// with explorer.exe; on Linux there is no consent store (every value is absent, so
// access is allowed) and no page to open.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::platform {

class MicrophoneConsent {
 public:
  virtual ~MicrophoneConsent() = default;
  // The text value "Value" under `key_path` of the current user's hive; none when the
  // key or value is missing, is not text, or is too long.
  virtual std::optional<std::string> read_consent_value(std::string_view key_path) = 0;
  // Starts the system's microphone privacy page without waiting for it. True when a
  // page was started, false when the system has no such page (nothing was done), or
  // the system's error text when starting failed.
  virtual std::expected<bool, std::string> open_privacy_page() = 0;
};

std::shared_ptr<MicrophoneConsent> system_microphone_consent();

}  // namespace voxkite::platform
