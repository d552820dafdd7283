// An HTTP status as it appears inside the program's messages: the number, a space
// and its registered reason phrase ("503 Service Unavailable"), or the number and
// "<unknown status code>" when the number has none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace voxkite::http {

// The registered reason phrase, with 413 written "Payload Too Large" and 422
// "Unprocessable Entity"; none for an unregistered number.
std::optional<std::string_view> reason_phrase(long status);

std::string status_text(long status);

}  // namespace voxkite::http
