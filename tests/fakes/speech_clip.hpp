// Speech made at test time: espeak-ng speaks a sentence, sox turns it into a 16 kHz
// mono 16-bit clip, optionally with silence before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace voxkite::test {

struct SpeechClip {
  std::vector<std::int16_t> samples;  // empty when espeak-ng or sox failed
  std::vector<unsigned char> wav;     // the same samples as a 44-byte-header WAV image
};

SpeechClip make_speech_clip(const std::string& sentence, double leading_silence_seconds = 0);

// The clip cut into chunks of `chunk` samples, as the capture sends them.
std::vector<std::vector<std::int16_t>> chunks_of(const std::vector<std::int16_t>& samples, std::size_t chunk = 1'920);

}  // namespace voxkite::test
