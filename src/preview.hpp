// The preview session's per-dictation timing record and the summary written when a
// dictation's text has been pasted or left on the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace voxkite::preview {

// From the moment the recording stopped until the text was inserted. Optional
// fields start absent, texts empty.
struct DictationTiming {
  std::optional<double> recording_secs;     // samples / rate; a retry: WAV PCM bytes / 2 / 16000
  std::optional<std::uint64_t> wav_ready_ms;  // released_at until the WAV bytes were ready
  std::optional<std::uint64_t> convert_ms;    // converting the clip for the direct upload
  std::optional<std::uint64_t> total_ms;      // released_at until the summary
  std::optional<std::uint64_t> stt_ms;
  std::optional<std::uint64_t> polish_ms;
  std::string route;         // "proxy", "direct" or "soniox_rt"
  std::string stt_label;     // provider/model
  std::string polish_label;  // provider/model
  std::string server_request_id;
  std::string client_request_id;  // empty for a retry
  std::chrono::steady_clock::time_point released_at{};
};

// "less than 0.1 seconds" below 50 ms, else "{:.1} seconds" of ms / 1000.
std::string describe_duration(std::uint64_t ms);

// The summary lines, in order. `now` stands in for total_ms when that is absent.
std::vector<std::string> dictation_timing_lines(const DictationTiming& timing,
                                                std::chrono::steady_clock::time_point now);

// Writes the summary lines to standard output.
void log_dictation_timings(const DictationTiming& timing, const Clock& clock = SystemClock::instance());

}  // namespace voxkite::preview
