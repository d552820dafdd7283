/*
 * Turns one dictation's timing record into a block of plain sentences and writes them to the log
 * output. The logging entry point reads the clock and passes that instant in, so building the
 * lines depends on nothing but its arguments. The time after release is settled first, because the
 * leftover time and the overall time are both worked out from it.
 */
#include "src/preview.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/log.hpp"

namespace voxkite::preview {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Tests against kMax - b before adding, since that subtraction cannot wrap while a + b could.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Rounded to the nearest whole number; a negative or not-a-number value counts as 0
// and a value beyond the range as the largest one.
std::uint64_t rounded_ms(double secs) {
  double p = std::round(secs * 1000.0);
  // Written as a negated comparison so that NaN, which fails every comparison, also ends up as 0.
  if (!(p > 0)) return 0;
  // Converting a double of this size or more to a 64-bit integer is undefined, so it must be
  // caught before the cast.
  if (p >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(p);
}

std::string route_note(const std::string& route) {
  if (route == "proxy") return "Audio went through VoxKite, then to the speech-to-text provider.";
  if (route == "soniox_rt") return "Audio streamed to Soniox while you spoke.";
  if (route == "direct") return "Audio went from this Mac straight to ElevenLabs.";
  return "";
}

}  // namespace

std::string describe_duration(std::uint64_t ms) {
  // One decimal would show 49 ms as "0.0 seconds"; 50 ms already prints as "0.1 seconds".
  if (ms < 50) return "less than 0.1 seconds";
  return fmt::format("{:.1f} seconds", static_cast<double>(ms) / 1000.0);
}

std::vector<std::string> dictation_timing_lines(const DictationTiming& t, std::chrono::steady_clock::time_point now) {
  std::uint64_t total = 0;
  if (t.total_ms) {
    // A recorded total wins over the clock. Without one, a `now` at or before the release leaves
    // 0, so a negative span never reaches the unsigned cast.
    total = *t.total_ms;
  } else if (now > t.released_at) {
    total = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - t.released_at).count());
  }
  std::vector<std::string> lines;
  lines.push_back("[voxkite] --- this dictation ---");
  if (t.recording_secs) lines.push_back(fmt::format("[voxkite] You spoke for {:.1f} seconds.", *t.recording_secs));
  lines.push_back(
      fmt::format("[voxkite] After you released the hotkey, the text was pasted in {}.", describe_duration(total)));
  if (t.wav_ready_ms)
    lines.push_back(fmt::format("[voxkite] Encoding the recording to WAV took {}.", describe_duration(*t.wav_ready_ms)));
  if (t.convert_ms && t.route != "soniox_rt")
    lines.push_back(
        fmt::format("[voxkite] Writing the PCM file for Scribe took {}.", describe_duration(*t.convert_ms)));
  if (t.stt_ms) {
    std::string d = describe_duration(*t.stt_ms);
    if (t.route == "direct")
      lines.push_back(fmt::format("[voxkite] Uploading the audio and waiting for Scribe took {}.", d));
    else if (t.route == "soniox_rt")
      lines.push_back(fmt::format("[voxkite] Waiting for Soniox to finalize took {}.", d));
    else
      lines.push_back(fmt::format("[voxkite] Uploading the audio and waiting for speech-to-text took {}.", d));
  }
  // A polish time of 0 is treated like an absent one and gets no line.
  if (t.polish_ms && *t.polish_ms != 0)
    lines.push_back(fmt::format("[voxkite] Polishing the transcript took {}.", describe_duration(*t.polish_ms)));
  std::uint64_t steps = 0;
  for (const auto& part : {t.wav_ready_ms, t.convert_ms, t.stt_ms, t.polish_ms}) steps = saturating_add(steps, part.value_or(0));
  // The steps may add up to more than the total, and unsigned subtraction would then wrap. With a
  // total of 1000 and steps of 300 and 600 the rest is 100; with steps of 1200 it is 0.
  std::uint64_t remaining = steps > total ? 0 : total - steps;
  lines.push_back(
      fmt::format("[voxkite] Waiting on VoxKite and pasting took the remaining {}.", describe_duration(remaining)));
  // A 2.5 second recording and a total of 800 ms give 3300 ms, printed as "3.3 seconds".
  if (t.recording_secs)
    lines.push_back(fmt::format("[voxkite] From when you started talking until paste, this took {}.",
                                describe_duration(saturating_add(total, rounded_ms(*t.recording_secs)))));
  if (!t.stt_label.empty() || !t.polish_label.empty())
    lines.push_back(fmt::format("[voxkite] Speech-to-text: {}. Polish: {}. {}", t.stt_label.empty() ? "-" : t.stt_label,
                                t.polish_label.empty() ? "-" : t.polish_label, route_note(t.route)));
  if (!t.server_request_id.empty()) lines.push_back(fmt::format("[voxkite] Request id: {}.", t.server_request_id));
  // Printed only when it adds something: an id equal to the server's is not repeated.
  if (!t.client_request_id.empty() && t.client_request_id != t.server_request_id)
    lines.push_back(fmt::format("[voxkite] Client request id: {}.", t.client_request_id));
  lines.push_back("[voxkite] ---");
  return lines;
}

void log_dictation_timings(const DictationTiming& timing, const Clock& clock) {
  for (const auto& line : dictation_timing_lines(timing, clock.steady_now())) log::out_line(line);
}

}  // namespace voxkite::preview
