// Clip preparation (noise removal, silence trim), WAV encoding through a temporary
// file, WAV to raw PCM, and the non-speech transcript test.
#include "src/audio/audio.hpp"
#include "src/audio/wav.hpp"
#include "tests/unit/audio_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

using namespace voxkite;
using namespace voxkite::audio;

namespace {

// Follows a recorded clip from raw samples to transcript: prepare_clip optionally removes noise
// and then trims silence, clip_to_wav_bytes encodes the result through a temporary file,
// wav_to_pcm16 takes the data bytes back out, and is_non_speech_transcript judges the returned
// text. The helpers build synthetic clips and WAV images whose correct result can be worked out by
// hand. Log lines are part of the expected behaviour, so a LogCapture is created before the call
// whose output is checked. The temporary directory and TMPDIR belong to the whole process, so a
// test that touches them must leave them as it found them.
CapturedAudio clip_with_loud(std::size_t n, std::vector<std::pair<std::size_t, std::int16_t>> loud,
                             std::uint32_t rate = 16'000) {
  CapturedAudio clip{std::vector<std::int16_t>(n, 50), rate};
  for (auto [i, v] : loud) clip.samples[i] = v;
  return clip;
}

// The fixed seed gives the same samples on each run. A 220 Hz tone is switched on and off every
// 4,000 samples, a quarter second at 16 kHz, so samples 0..3,999 hold tone plus noise and
// 4,000..7,999 noise alone.
std::vector<std::int16_t> noisy_speech_like(std::size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 600.0);
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double tone = 6'000.0 * std::sin(2.0 * std::numbers::pi * 220.0 * double(i) / 16'000.0) *
                        ((i / 4'000) % 2 == 0 ? 1.0 : 0.0);
    // The clamp comes before the cast because converting a double outside the int16 range is
    // undefined behaviour.
    s[i] = static_cast<std::int16_t>(std::clamp(tone + noise(rng), -32768.0, 32767.0));
  }
  return s;
}

// Selects files by the prefix and suffix the encoder gives its own, so a listing taken before and
// after an encode shows whether one was left behind.
std::vector<std::filesystem::path> temp_wavs() {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    const auto name = e.path().filename().string();
    if (name.starts_with("zerin-") && name.ends_with(".wav")) found.push_back(e.path());
  }
  return found;
}

// The header announces `declared` bytes while `data_bytes` are really appended. Keeping the two
// apart lets a caller build an image that promises more than it holds, such as 60 bytes under a
// header saying 64.
std::vector<unsigned char> wav_image(const WavSpec& spec, std::size_t data_bytes, std::size_t declared) {
  auto h = wav_header(spec, static_cast<std::uint32_t>(declared));
  h.resize(h.size() + data_bytes, 0x11);
  return h;
}

}  // namespace

TEST(SilenceTrim, CutsToTheLoudPartWithA120msMargin) {
  struct Case {
    const char* name;
    CapturedAudio clip;
    std::size_t from, to;  // expected kept range, both ends included
    // True only where samples are cut off; a clip that comes back whole logs nothing.
    bool logged;
  };
  // The margin is 120 ms, or 1,920 samples at 16 kHz: loud samples from 10,000 to 30,000 keep
  // 8,080..31,920. At 8 kHz it is 960 samples, so a single loud one at 4,000 keeps 3,040..4,960.
  // Ranges stop at the clip's ends: 1,000 - 1,920 becomes 0, and 9,000 + 1,920 becomes 9,999 in a
  // clip of 10,000. A magnitude of 200 is the quietest that counts as loud; 199 does not, and a
  // clip with nothing loud is kept whole.
  std::vector<Case> cases{
      {"loud 10,000..30,000 of 48,000", clip_with_loud(48'000, {{10'000, 300}, {20'000, -5'000}, {30'000, 200}}),
       8'080, 31'920, true},
      {"start kept: first loud at 1,000", clip_with_loud(48'000, {{1'000, 400}, {30'000, 400}}), 0, 31'920, true},
      {"end kept", clip_with_loud(10'000, {{5'000, 400}, {9'000, 400}}), 3'080, 9'999, true},
      {"only the ends loud", clip_with_loud(5'000, {{0, 400}, {4'999, -400}}), 0, 4'999, false},
      {"loudest 199 stays whole", clip_with_loud(9'000, {{4'000, 199}, {4'001, -199}}), 0, 8'999, false},
      {"single 200", clip_with_loud(9'000, {{4'000, 200}}), 2'080, 5'920, true},
      {"single -200", clip_with_loud(9'000, {{4'000, -200}}), 2'080, 5'920, true},
      {"-32768 counts as loud", clip_with_loud(9'000, {{4'000, -32768}}), 2'080, 5'920, true},
      {"margin follows the rate", clip_with_loud(9'000, {{4'000, 900}}, 8'000), 3'040, 4'960, true},
  };
  for (auto& c : cases) {
    test::LogCapture logs;
    const auto original = c.clip;
    auto out = prepare_clip(c.clip, false);
    // Has to stop the test on a wrong length: the std::equal below reads out.size() samples from
    // the original and would run past its end.
    ASSERT_EQ(out.samples.size(), c.to - c.from + 1) << c.name;
    EXPECT_EQ(out.sample_rate, original.sample_rate);
    EXPECT_TRUE(std::equal(out.samples.begin(), out.samples.end(), original.samples.begin() + c.from)) << c.name;
    const auto line = fmt::format("[zerin] silence trim {} \xE2\x86\x92 {} samples", original.samples.size(),
                                  out.samples.size());
    EXPECT_EQ(logs.has_out(line), c.logged) << c.name;
    EXPECT_EQ(logs.out().size(), c.logged ? 1u : 0u) << c.name;
  }
}

TEST(SilenceTrim, EmptyOrRatelessClipsPassUntouched) {
  test::LogCapture logs;
  EXPECT_TRUE(prepare_clip({}, false).samples.empty());
  // With a rate of 16,000 this clip would shrink to 2,080..5,920, that is 3,841 samples. A rate of
  // 0 gives no margin to compute, so all 9,000 must come back.
  auto rateless = prepare_clip(clip_with_loud(9'000, {{4'000, 9'000}}, 0), false);
  EXPECT_EQ(rateless.samples.size(), 9'000u);
  EXPECT_TRUE(logs.out().empty());
}

TEST(NoiseRemoval, KeepsLengthAndTheFirstFrameUnchanged) {
  // The lengths sit around the 160-sample frame: shorter than one, exactly one, one sample over,
  // and 48,001, which is 300 frames and one sample. The padding needed for a partial last frame
  // must not show in the output length.
  for (std::size_t n : {1u, 100u, 159u, 160u, 161u, 1'000u, 16'000u, 48'001u}) {
    test::LogCapture logs;
    const auto input = noisy_speech_like(n);
    auto out = denoise_16k(input);
    ASSERT_EQ(out.size(), n) << n;
    const std::size_t kept = std::min<std::size_t>(n, 160);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + kept, input.begin())) << n;
  }
  // 100 samples are 300 values, padded to one frame: they all come back unchanged.
  const auto small = noisy_speech_like(100);
  EXPECT_EQ(denoise_16k(small), small);
}

TEST(NoiseRemoval, LowersSteadyNoiseAfterTheFirstFrame) {
  // Two seconds of noise alone: once the suppressor has learnt it, the level drops.
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 800.0);
  std::vector<std::int16_t> input(32'000);
  // No clamp is needed here: with a deviation of 800, the int16 limit lies about 41 deviations
  // away.
  for (auto& s : input) s = static_cast<std::int16_t>(noise(rng));
  auto out = denoise_16k(input);
  // Sums squares as double, since the total over thousands of samples would overflow an int.
  auto energy = [](const std::vector<std::int16_t>& v, std::size_t from) {
    double e = 0;
    for (std::size_t i = from; i < v.size(); ++i) e += double(v[i]) * v[i];
    return e;
  };
  // Only the second half is compared, which leaves the suppressor the first 16,000 samples to
  // learn the noise. Half the energy is a drop of about 3 dB.
  EXPECT_LT(energy(out, 16'000), 0.5 * energy(input, 16'000));
}

TEST(NoiseRemoval, RunsOnlyOn16kClipsThenTrims) {
  struct Case {
    CapturedAudio clip;
    const char* line;
    // Whether the samples really go through the denoiser. The log line appears in all three cases,
    // so it tells that removal was requested, not that it ran.
    bool denoised;
  };
  std::vector<Case> cases{
      {CapturedAudio{noisy_speech_like(16'000), 16'000}, "[zerin] noise removal on (16000 samples @ 16000 Hz)", true},
      {CapturedAudio{noisy_speech_like(4'410), 44'100}, "[zerin] noise removal on (4410 samples @ 44100 Hz)", false},
      {CapturedAudio{{}, 16'000}, "[zerin] noise removal on (0 samples @ 16000 Hz)", false},
  };
  for (auto& c : cases) {
    test::LogCapture logs;
    const auto original = c.clip;
    auto out = prepare_clip(c.clip, true);
    EXPECT_EQ(logs.out().front(), c.line);
    if (c.denoised) {
      // The expected clip is composed from the two public steps in the required order. Trimming
      // first would move the start of the clip and with it the denoiser's frames, giving other
      // samples.
      EXPECT_EQ(out.samples, trim_silence(CapturedAudio{denoise_16k(original.samples), 16'000}).samples);
    } else {
      EXPECT_EQ(out.samples, trim_silence(original).samples);
    }
  }
}

TEST(ClipToWav, ShortClipsAreDiscardedWithTheirDuration) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    const char* line;
  };
  // The limit applies to the unrounded duration: 15,999 / 16,000 is 0.99994 s, printed as 1.000
  // yet still discarded. A rate of 0 counts as a duration of zero instead of dividing by it,
  // however many samples there are.
  for (const auto& c : std::vector<Case>{{15'999, 16'000, "[zerin] FR-D-09 discarded clip (1.000s < 1s)"},
                                         {8'512, 16'000, "[zerin] FR-D-09 discarded clip (0.532s < 1s)"},
                                         {0, 16'000, "[zerin] FR-D-09 discarded clip (0.000s < 1s)"},
                                         {50'000, 0, "[zerin] FR-D-09 discarded clip (0.000s < 1s)"}}) {
    test::LogCapture logs;
    EXPECT_FALSE(clip_to_wav_bytes(CapturedAudio{std::vector<std::int16_t>(c.samples, 5), c.rate}));
    EXPECT_EQ(logs.out(), std::vector<std::string>{c.line});
  }
}

TEST(ClipToWav, WritesTheCanonicalImageThroughATemporaryFileAndDeletesIt) {
  test::LogCapture logs;
  const auto before = temp_wavs();
  std::vector<std::int16_t> samples(16'000);
  // The cast wraps modulo 65,536, so the ramp runs from -30,000 at index 0 to 16,457 at index
  // 15,999. As 7 is odd, no two of the 16,000 samples are equal, and a shifted or swapped sample
  // would show.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7 - 30'000);
  // Exactly one second, the shortest clip that is not discarded.
  auto wav = clip_to_wav_bytes(CapturedAudio{samples, 16'000});
  ASSERT_TRUE(wav);
  // 44 header bytes plus 16,000 samples of two bytes. The fixed offsets read below depend on this
  // size.
  ASSERT_EQ(wav->size(), 32'044u);
  const std::vector<unsigned char> header(wav->begin(), wav->begin() + 44);
  EXPECT_EQ(header, wav_header(WavSpec{1, 16'000, 16, WavSampleKind::Int}, 32'000));
  // Header fields spelled out: RIFF size, PCM, mono, rate, byte rate, block align, bits, data size.
  auto u32 = [&](std::size_t at) {
    // WAV fields are little-endian. Each byte is widened to 32 unsigned bits before the shift, so
    // a high top byte cannot reach a sign bit.
    return std::uint32_t((*wav)[at]) | std::uint32_t((*wav)[at + 1]) << 8 | std::uint32_t((*wav)[at + 2]) << 16 |
           std::uint32_t((*wav)[at + 3]) << 24;
  };
  auto u16 = [&](std::size_t at) { return std::uint16_t((*wav)[at] | (*wav)[at + 1] << 8); };
  EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");
  // The RIFF size leaves out the first eight bytes, the tag and the size field itself: 32,044 - 8.
  EXPECT_EQ(u32(4), 32'036u);
  EXPECT_EQ(std::string(wav->begin() + 8, wav->begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 16'000u);
  EXPECT_EQ(u32(28), 32'000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(std::string(wav->begin() + 36, wav->begin() + 40), "data");
  EXPECT_EQ(u32(40), 32'000u);
  EXPECT_EQ(static_cast<std::int16_t>(u16(44)), samples[0]);
  EXPECT_EQ(static_cast<std::int16_t>(u16(44 + 2 * 15'999)), samples[15'999]);

  // The file was named zerin-XXXXXX.wav in the temporary directory, and is gone.
  ASSERT_EQ(logs.out().size(), 1u);
  const std::string line = logs.out()[0];
  const std::string prefix = "[zerin] FR-D-08 clip ready at ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  ASSERT_TRUE(line.ends_with(" (16000 samples)")) << line;
  // The 16 characters taken off the end are the suffix " (16000 samples)" checked just above.
  const std::filesystem::path path = line.substr(prefix.size(), line.size() - prefix.size() - 16);
  EXPECT_EQ(path.parent_path(), std::filesystem::temp_directory_path());
  const std::string name = path.filename().string();
  // Six characters of prefix, six of random part and four of extension; the substr(6, 6) below
  // relies on it.
  ASSERT_EQ(name.size(), 16u);
  EXPECT_TRUE(name.starts_with("zerin-") && name.ends_with(".wav")) << name;
  for (char ch : name.substr(6, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << name;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(temp_wavs(), before);
  EXPECT_TRUE(logs.err().empty());
}

TEST(ClipToWav, AnUnwritableTemporaryDirectoryGivesEmptyBytes) {
  test::LogCapture logs;
  const char* saved = std::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string previous = saved ? saved : "";
  setenv("TMPDIR", "/nonexistent-voxkite-tmp", 1);
  auto wav = clip_to_wav_bytes(CapturedAudio{std::vector<std::int16_t>(16'000, 1), 16'000});
  // Restored before the first assertion: a failing ASSERT returns at once and would leave the bad
  // directory set for later tests.
  if (saved)
    setenv("TMPDIR", previous.c_str(), 1);
  else
    unsetenv("TMPDIR");
  // A failed write gives a value holding no bytes, which callers can tell from the missing value
  // that a too short clip gives.
  ASSERT_TRUE(wav);
  EXPECT_TRUE(wav->empty());
  ASSERT_EQ(logs.err().size(), 1u);
  EXPECT_TRUE(logs.err()[0].starts_with("[zerin] failed to write temp WAV: temp file: ")) << logs.err()[0];
  EXPECT_TRUE(logs.out().empty());
}

TEST(WavToPcm16, GivesTheDataBytesOfA16kMono16BitImageOnly) {
  std::vector<std::int16_t> samples(16'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 13);
  test::LogCapture logs;
  auto wav = clip_to_wav_bytes(CapturedAudio{samples, 16'000});
  ASSERT_TRUE(wav);
  auto pcm = wav_to_pcm16(*wav);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(*pcm, std::vector<unsigned char>(wav->begin() + 44, wav->end()));
  EXPECT_EQ(pcm->size(), 32'000u);

  struct Case {
    const char* name;
    std::vector<unsigned char> image;
    bool ok;
  };
  // Overwrites the format tag at bytes 20 and 21, low byte first. The image is taken by value, so
  // the caller's copy keeps its tag.
  auto with_tag = [](std::vector<unsigned char> image, std::uint16_t tag) {
    image[20] = static_cast<unsigned char>(tag & 0xFF);
    image[21] = static_cast<unsigned char>(tag >> 8);
    return image;
  };
  // The rows from stereo to 44.1 kHz change the format and leave the data complete; the 24-bit one
  // has 63 bytes to hold 21 whole samples. An image with less data than declared is refused
  // outright, not shortened. The cut at 30 bytes falls inside the format chunk, which runs to byte
  // 36.
  std::vector<Case> cases{
      {"canonical", wav_image({1, 16'000, 16}, 64, 64), true},
      {"stereo", wav_image({2, 16'000, 16}, 64, 64), false},
      {"8-bit", wav_image({1, 16'000, 8}, 64, 64), false},
      {"24-bit", wav_image({1, 16'000, 24}, 63, 63), false},
      {"float", with_tag(wav_image({1, 16'000, 32}, 64, 64), 3), false},
      {"44.1 kHz", wav_image({1, 44'100, 16}, 64, 64), false},
      {"data shorter than declared", wav_image({1, 16'000, 16}, 60, 64), false},
      {"not RIFF", std::vector<unsigned char>(64, 0), false},
      {"empty", {}, false},
      {"header cut", std::vector<unsigned char>(wav->begin(), wav->begin() + 30), false},
  };
  for (const auto& c : cases) {
    auto got = wav_to_pcm16(c.image);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->size(), 64u) << c.name;
    }
  }
}

// A header may promise up to 4 GiB of samples; what is read is bounded by the bytes
// actually there. The reader runs under an address-space limit far below the promise.
TEST(WavToPcm16, AHeaderPromisingMoreThanIsThereAsksForNoMoreMemoryThanThere) {
  struct Case {
    const char* name;
    std::size_t present;
    std::uint32_t declared;
  };
  const Case cases[] = {
      {"a bare header promising 4 GiB", 0, 0xFFFFFFFEu},
      {"a second of samples promising 4 GiB", 32'000, 0xFFFFFFFEu},
      {"a bare header promising 1 GiB", 0, 1u << 30},
  };
  for (const auto& c : cases) {
    auto image = wav_image({1, 16'000, 16}, c.present, c.declared);
    // Runs in the child process of the death test, so the lowered limit never reaches the test
    // process itself.
    auto read_limited = [&image] {
      long pages = 0;
      if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
      }
      // Allows 256 MiB beyond what the process has already mapped, the first statm field being its
      // size in pages. That is enough for the real bytes but well below the smallest promise, 1
      // GiB.
      const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
      const rlimit r{limit, limit};
      // Exit code 3 marks a limit that could not be set, so that the test fails instead of passing
      // without one.
      if (pages == 0 || setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(3);
      auto pcm = wav_to_pcm16(image);
      std::_Exit(pcm ? 2 : 0);  // the samples past the bytes present are missing
    };
    EXPECT_EXIT(read_limited(), ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

TEST(NonSpeechTranscript, AnnotationsOnlyAreNotSpeech) {
  struct Case {
    const char* text;
    bool non_speech;
  };
  // Text passes as non-speech when it is blank or made of bracketed annotations, with white space
  // allowed between them and a run of ASCII punctuation allowed directly after the last. The
  // punctuation must be unbroken: "(music).()" passes, "(music). . ." does not. Without an
  // annotation, punctuation alone counts as speech, as do empty, unclosed or mismatched brackets.
  const std::vector<Case> cases{
      {"", true},
      {" \t\n\xE2\x80\x83", true},
      {"(music)", true},
      {"[noise]", true},
      {"  (Music) [applause]  ", true},
      {"(laughs).", true},
      {"[noise]!!", true},
      {"(music).()", true},  // the trailing part is all punctuation
      {"(sigh)\xE3\x80\x80[cough]", true},
      {"...", false},
      {"()", false},
      {"( )", false},
      {"(music", false},
      {"(music) hello", false},
      {"hello (music)", false},
      {"(music). . .", false},
      {"(music) ()", false},
      {"[noise)", false},
      {"Hello.", false},
      {"(music) \xC2\xBF", false},  // not ASCII punctuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_non_speech_transcript(c.text), c.non_speech) << '"' << c.text << '"';
}
