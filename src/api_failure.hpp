// The error value of the speech and text services, until the service client's own
// definition replaces this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace voxkite {

enum class ErrorActions { RetryCancel, Ok, Auto };

struct ApiFailure {
  std::string message;
  std::optional<std::string> code;
  ErrorActions actions = ErrorActions::Ok;
  bool operator==(const ApiFailure&) const = default;
};

inline constexpr std::string_view kServerFailure = "Something went wrong on our side. Try again.";
inline constexpr std::string_view kConnectionFailure = "No connection. Your recording was discarded.";
inline constexpr std::string_view kRateLimited = "Too many requests. Wait a few seconds.";
inline constexpr std::string_view kAudioTooLong =
    "Recording too long. The transcription service could not process this clip.";

inline ApiFailure server_failure() { return {std::string(kServerFailure), std::nullopt, ErrorActions::RetryCancel}; }
inline ApiFailure connection_failure() { return {std::string(kConnectionFailure), std::nullopt, ErrorActions::Ok}; }

}  // namespace voxkite
