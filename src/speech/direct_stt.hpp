// The direct speech-to-text upload: a finished clip sent straight to the batch
// speech-to-text service with the single-use token the maker's service handed out,
// as raw 16 kHz PCM when the WAV converts (else the WAV itself), and the answer's
// text and word timings read back.
//
// Blocking; runs on the transcription job's thread, holds no lock and shares only
// the process-wide HTTP client. The token travels in the URL's query, so the URL is
// never logged (the client's error texts never hold a query either).
#pragma once

#include "src/settings/config.hpp"
#include "src/net/http_client.hpp"
#include "src/speech/zerin_api.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::direct {

struct ScribeWord {
  std::optional<double> end;
};
struct ScribeBody {
  std::string text;
  std::vector<ScribeWord> words;
};
// Strict: the JSON object of the answer; text and words must have their types
// (null included refused); unknown members ignored. Errors name "struct ScribeBody"
// or "struct ScribeWord".
std::expected<ScribeBody, std::string> read_scribe_body(std::string_view body);

struct ScribeResult {
  std::optional<double> audio_duration_seconds;  // the largest word end; none without one
  std::string transcript;                        // as received, not trimmed
  std::uint64_t request_ms = 0;                  // building, sending, waiting, reading, parsing
  std::uint32_t sample_count = 1;                // 16-bit samples of the clip, at least 1
  std::uint64_t convert_ms = 0;                  // WAV to raw PCM
};

// Where the upload goes: the build-time origin, the whole-request limit, and the
// client (the shared one unless a test gives its own).
struct DirectTarget {
  std::string origin;
  std::chrono::milliseconds timeout{120'000};
  std::optional<http::HttpClient> client;
};
DirectTarget default_direct_target();

// The "language_code" of a mode's language: none for blank or exactly "auto" (any
// ASCII case); otherwise the part before the first "_" or "-", lower-cased.
std::optional<std::string> scribe_language_code(std::string_view language);

api::ApiResult<ScribeResult> transcribe_with_scribe(std::span<const unsigned char> wav, const Profile& profile,
                                                    const std::string& token, const std::string& stt_model,
                                                    const DirectTarget& target = default_direct_target());

}  // namespace voxkite::direct
