// A consent store with given values and a privacy page opener that counts its calls.
#pragma once

#include "platform/consent.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace voxkite::platform::fake {

class FakeMicrophoneConsent : public MicrophoneConsent {
 public:
  std::optional<std::string> read_consent_value(std::string_view key_path) override {
    std::lock_guard lock(mutex_);
    auto it = values.find(std::string(key_path));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::expected<bool, std::string> open_privacy_page() override {
    opened.fetch_add(1);
    return open_result;
  }

  std::map<std::string, std::string> values;  // key path -> "Value"
  std::expected<bool, std::string> open_result = true;
  std::atomic<int> opened{0};

 private:
  std::mutex mutex_;
};

}  // namespace voxkite::platform::fake
