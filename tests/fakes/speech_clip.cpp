/*
 * Turns a sentence into 16 kHz mono samples by running espeak-ng and sox through the shell, then
 * builds a WAV image from those samples. Failures of the tools or of reading their output give an
 * empty clip, so callers should check samples before use.
 */
#include "tests/fakes/speech_clip.hpp"

#include "base/fs.hpp"
#include "src/audio/wav.hpp"

#include <cstdlib>
#include <filesystem>
#include <span>

namespace voxkite::test {

namespace {
// Single-quotes a shell argument. A quote inside closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

SpeechClip make_speech_clip(const std::string& sentence, double leading_silence_seconds) {
  SpeechClip clip;
  std::string pattern = (std::filesystem::temp_directory_path() / "voxkite-speech-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so pattern holds the real path
  // afterwards.
  if (!::mkdtemp(pattern.data())) return clip;
  const std::filesystem::path dir(pattern);
  // Deletes the directory on every return below, early ones included.
  struct Remove {
    std::filesystem::path dir;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove{dir};
  const auto raw = dir / "speech.wav";
  const auto out = dir / "speech16k.wav";
  std::string command = "espeak-ng -w " + quoted(raw.string()) + " " + quoted(sentence) + " 2>/dev/null && sox " +
                        quoted(raw.string()) + " -r 16000 -c 1 -b 16 -e signed-integer " + quoted(out.string());
  // sox effects follow the output file: this pads the start and adds 0 seconds at the end.
  if (leading_silence_seconds > 0) command += " pad " + std::to_string(leading_silence_seconds) + " 0";
  command += " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return clip;
  auto bytes = fs::read_file(out);
  if (!bytes) return clip;
  std::span<const unsigned char> image(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  auto reader = audio::WavReader::parse(image);
  if (!reader || reader->spec().sample_rate != 16'000 || reader->spec().channels != 1) return clip;
  for (std::size_t i = 0; i < reader->sample_count(); ++i) {
    auto s = reader->read_i16(i);
    if (!s) break;
    clip.samples.push_back(*s);
  }
  // The data length is in bytes: 16,000 samples give 32,000.
  clip.wav = audio::wav_header(audio::WavSpec{}, static_cast<std::uint32_t>(clip.samples.size() * 2));
  for (std::int16_t s : clip.samples) {
    const auto u = static_cast<std::uint16_t>(s);
    // Low byte first, as WAV requires: -2 is 0xFFFE and is stored as FE FF.
    clip.wav.push_back(static_cast<unsigned char>(u & 0xFF));
    clip.wav.push_back(static_cast<unsigned char>(u >> 8));
  }
  return clip;
}

// The last chunk may be shorter: 5,000 samples in chunks of 1,920 give 1,920, 1,920 and 1,160.
// chunk must not be 0, or the loop would never advance.
std::vector<std::vector<std::int16_t>> chunks_of(const std::vector<std::int16_t>& samples, std::size_t chunk) {
  std::vector<std::vector<std::int16_t>> out;
  for (std::size_t i = 0; i < samples.size(); i += chunk)
    out.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(i),
                     samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), i + chunk)));
  return out;
}

}  // namespace voxkite::test
