/*
 * Checks the summary printed after a dictation, from the wording of one duration up to the whole
 * block of lines. Each test fills a DictationTiming, turns it into lines and compares them in full
 * or by index; the indexes depend on which optional fields are set, since an unset field drops its
 * line. The route selects the wording of the speech-to-text step and the note on where the audio
 * went. One test goes through log_dictation_timings with a hand-driven clock to cover the total
 * taken from the release instant, and then pushes the arithmetic to its limits.
 */
#include "base/clock.hpp"
#include "base/log.hpp"
#include "src/dictation/preview.hpp"

#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace voxkite;
using namespace voxkite::preview;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// Passing the release instant as the present makes an absent total come out as 0 ms, so the
// expected lines do not depend on real time.
Lines lines_of(const DictationTiming& t) { return dictation_timing_lines(t, t.released_at); }

}  // namespace

TEST(DictationTiming, DurationWords) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  // Below 50 ms the text says "less than 0.1 seconds", because rounding to one decimal would show
  // 0.0. From 50 ms on the value is rounded: 149 gives 0.1 and 151 gives 0.2.
  const Case cases[] = {
      {0, "less than 0.1 seconds"},   {49, "less than 0.1 seconds"}, {50, "0.1 seconds"},
      {99, "0.1 seconds"},            {149, "0.1 seconds"},          {151, "0.2 seconds"},
      {1234, "1.2 seconds"},          {1250, "1.2 seconds"},  // a tie rounds to even, as printf does
      {1350, "1.4 seconds"},          {60000, "60.0 seconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_duration(c.ms), c.text) << c.ms;
}

// The steps add up to 800 + 1200 + 700 = 2700 ms, more than the total of 2500, so the remainder is
// held at 0 instead of wrapping around as an unsigned subtraction would. Speech and total together
// give 3460 + 2500 = 5960 ms, shown as 6.0 seconds. The two request ids differ, so both are
// printed.
TEST(DictationTiming, ProxyDictationWithEveryStepAndTheRemainderSaturatingAtZero) {
  DictationTiming t;
  t.recording_secs = 3.46;
  t.wav_ready_ms = 800;
  t.stt_ms = 1200;
  t.polish_ms = 700;
  t.total_ms = 2500;
  t.route = "proxy";
  t.stt_label = "elevenlabs/scribe_v1";
  t.polish_label = "groq/llama";
  t.server_request_id = "req_1";
  t.client_request_id = "cli_abc";
  EXPECT_EQ(lines_of(t), (Lines{
                             "[voxkite] --- this dictation ---",
                             "[voxkite] You spoke for 3.5 seconds.",
                             "[voxkite] After you released the hotkey, the text was pasted in 2.5 seconds.",
                             "[voxkite] Encoding the recording to WAV took 0.8 seconds.",
                             "[voxkite] Uploading the audio and waiting for speech-to-text took 1.2 seconds.",
                             "[voxkite] Polishing the transcript took 0.7 seconds.",
                             "[voxkite] Waiting on VoxKite and pasting took the remaining less than 0.1 seconds.",
                             "[voxkite] From when you started talking until paste, this took 6.0 seconds.",
                             "[voxkite] Speech-to-text: elevenlabs/scribe_v1. Polish: groq/llama. Audio went "
                             "through VoxKite, then to the speech-to-text provider.",
                             "[voxkite] Request id: req_1.",
                             "[voxkite] Client request id: cli_abc.",
                             "[voxkite] ---",
                         }));
}

TEST(DictationTiming, LiveDictationHasNoWavOrPcmLine) {
  DictationTiming t;
  t.recording_secs = 2.0;
  t.convert_ms = 300;  // never printed for the live route
  t.stt_ms = 420;
  t.polish_ms = 0;     // a zero polish time prints no line
  t.total_ms = 1234;
  // This route replaces the upload wording with the wait for Soniox to finalize.
  t.route = "soniox_rt";
  t.stt_label = "soniox/stt-rt";
  t.server_request_id = "same";
  // When the client id equals the server id it adds nothing, so one request line is expected. The
  // missing polish label is shown as "-".
  t.client_request_id = "same";
  EXPECT_EQ(lines_of(t), (Lines{
                             "[voxkite] --- this dictation ---",
                             "[voxkite] You spoke for 2.0 seconds.",
                             "[voxkite] After you released the hotkey, the text was pasted in 1.2 seconds.",
                             "[voxkite] Waiting for Soniox to finalize took 0.4 seconds.",
                             // 1234 - 300 - 420: the convert time still counts in the sum.
                             "[voxkite] Waiting on VoxKite and pasting took the remaining 0.5 seconds.",
                             "[voxkite] From when you started talking until paste, this took 3.2 seconds.",
                             "[voxkite] Speech-to-text: soniox/stt-rt. Polish: -. Audio streamed to Soniox while "
                             "you spoke.",
                             "[voxkite] Request id: same.",
                             "[voxkite] ---",
                         }));
}

// Without a recording length both the "You spoke" line and the closing sum from the start of
// speech are left out. The remainder is 1100 - 49 - 50 - 900 = 101 ms, shown as 0.1 seconds. The
// 49 and 50 ms steps sit on either side of the shortest printed duration.
TEST(DictationTiming, DirectRetryWithoutClientIdAndRecordingLength) {
  DictationTiming t;
  t.wav_ready_ms = 49;
  t.convert_ms = 50;
  t.stt_ms = 900;
  t.total_ms = 1100;
  t.route = "direct";
  t.polish_label = "openai/gpt";
  EXPECT_EQ(lines_of(t), (Lines{
                             "[voxkite] --- this dictation ---",
                             "[voxkite] After you released the hotkey, the text was pasted in 1.1 seconds.",
                             "[voxkite] Encoding the recording to WAV took less than 0.1 seconds.",
                             "[voxkite] Writing the PCM file for Scribe took 0.1 seconds.",
                             "[voxkite] Uploading the audio and waiting for Scribe took 0.9 seconds.",
                             "[voxkite] Waiting on VoxKite and pasting took the remaining 0.1 seconds.",
                             "[voxkite] Speech-to-text: -. Polish: openai/gpt. Audio went from this Mac straight "
                             "to ElevenLabs.",
                             "[voxkite] ---",
                         }));
}

TEST(DictationTiming, BareRecordAndAnUnknownRoute) {
  DictationTiming t;
  // With no label and no request id, those lines vanish entirely; the release and remainder lines
  // stay even at zero.
  EXPECT_EQ(lines_of(t), (Lines{
                             "[voxkite] --- this dictation ---",
                             "[voxkite] After you released the hotkey, the text was pasted in less than 0.1 seconds.",
                             "[voxkite] Waiting on VoxKite and pasting took the remaining less than 0.1 seconds.",
                             "[voxkite] ---",
                         }));
  // An empty route uses the general upload wording. The total is still absent and so 0, and taking
  // the 100 ms step from it saturates at 0.
  t.stt_ms = 100;
  t.stt_label = "x/y";
  t.client_request_id = "cli_1";
  auto lines = lines_of(t);
  // Stops the test on a wrong count, since the indexing below would otherwise read past the end of
  // the vector.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "[voxkite] Uploading the audio and waiting for speech-to-text took 0.1 seconds.");
  EXPECT_EQ(lines[4], "[voxkite] Speech-to-text: x/y. Polish: -. ");  // no route note
  EXPECT_EQ(lines[5], "[voxkite] Client request id: cli_1.");         // no server id to repeat it
  EXPECT_EQ(lines[6], "[voxkite] ---");
}

TEST(DictationTiming, TotalComesFromTheClockWhenAbsentAndArithmeticSaturates) {
  ManualClock clock;
  DictationTiming t;
  t.released_at = clock.steady_now();
  // With total_ms unset, the 1234 ms that have passed since release become the total. Adding 1000
  // ms of speech gives 2234, shown as 2.2 seconds.
  clock.advance(1234ms);
  t.recording_secs = 1.0;
  {
    test::LogCapture log;
    log_dictation_timings(t, clock);
    ASSERT_EQ(log.lines().size(), 6u);
    // The whole summary goes to standard output, none of it to standard error.
    for (const auto& [to_stderr, line] : log.lines()) EXPECT_FALSE(to_stderr) << line;
    EXPECT_EQ(log.lines()[2].second, "[voxkite] After you released the hotkey, the text was pasted in 1.2 seconds.");
    EXPECT_EQ(log.lines()[4].second, "[voxkite] From when you started talking until paste, this took 2.2 seconds.");
  }
  // A summary asked for before the release instant shows no negative time.
  EXPECT_EQ(dictation_timing_lines(t, t.released_at - 5s)[2],
            "[voxkite] After you released the hotkey, the text was pasted in less than 0.1 seconds.");

  // Line 9: a negative or not-a-number length counts as 0; a huge one saturates.
  t.total_ms = 1000;
  // The length is present though unusable, so its "You spoke" line is still printed and the sum
  // stays at index 4. Counted as 0, it leaves just the total of 1000 ms.
  t.recording_secs = -3.0;
  EXPECT_EQ(lines_of(t)[4], "[voxkite] From when you started talking until paste, this took 1.0 seconds.");
  t.recording_secs = std::nan("");
  EXPECT_EQ(lines_of(t)[4], "[voxkite] From when you started talking until paste, this took 1.0 seconds.");
  // The milliseconds stop at the largest 64-bit value, 18446744073709551615, and adding the total
  // keeps them there. Divided by 1000 as a double, that rounds to the figure expected below.
  t.recording_secs = 1e300;
  EXPECT_EQ(lines_of(t)[4],
            "[voxkite] From when you started talking until paste, this took 18446744073709552.0 seconds.");
  // Step times whose sum overflows leave no remainder.
  t.recording_secs.reset();
  // A wrapping sum of the maximum and 5 would be 4, leaving a false remainder of 996 ms, shown as
  // 1.0 seconds. With the recording length gone, index 4 is now the remainder line, after the
  // upload and polish steps.
  t.stt_ms = std::numeric_limits<std::uint64_t>::max();
  t.polish_ms = 5;
  EXPECT_EQ(lines_of(t)[4], "[voxkite] Waiting on VoxKite and pasting took the remaining less than 0.1 seconds.");
}
