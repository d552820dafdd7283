// The live session's speech test: a running peak over 20 ms windows, carried
// across chunks.
#include "src/speech/live_stt.hpp"

#include <gtest/gtest.h>

namespace voxkite {
namespace {

using Chunk = std::vector<std::int16_t>;

// `loud` windows of 320 samples at `peak`, preceded by `quiet` windows of silence.
Chunk windows(std::size_t quiet, std::size_t loud, std::int16_t peak = 200) {
  Chunk c(quiet * 320, 0);
  for (std::size_t w = 0; w < loud; ++w) {
    Chunk win(320, 0);
    win[w % 320] = peak;  // one sample at the peak is enough
    c.insert(c.end(), win.begin(), win.end());
  }
  return c;
}

TEST(SpeechDetection, EighteenLoudWindowsInARow) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    bool detected;
  };
  Chunk broken = windows(0, 10);
  const Chunk quiet = windows(1, 0);
  broken.insert(broken.end(), quiet.begin(), quiet.end());
  const Chunk rest = windows(0, 10);
  broken.insert(broken.end(), rest.begin(), rest.end());
  const Case cases[] = {
      {"18 windows at exactly 200", {windows(2, 18)}, true},
      {"17 windows", {windows(2, 17)}, false},
      {"peaks of 199", {windows(0, 40, 199)}, false},
      {"a quieter window restarts the count", {broken}, false},
      {"counted across chunk boundaries", {windows(0, 9), windows(0, 9)}, true},
      {"restarted across a boundary", {windows(0, 9), windows(1, 17)}, false},
      {"the sample -32768 is a peak", {windows(0, 18, -32768)}, true},
      {"negative peaks count", {windows(0, 18, -200)}, true},
      {"an empty chunk changes nothing", {windows(0, 9), Chunk{}, windows(0, 9)}, true},
      {"a short last window counts", {windows(0, 17), Chunk(5, 300)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t run = 0;
    bool detected = false;
    for (const Chunk& chunk : c.chunks) detected = live::detect_speech(chunk, run) || detected;
    EXPECT_EQ(detected, c.detected);
  }
}

}  // namespace
}  // namespace voxkite
