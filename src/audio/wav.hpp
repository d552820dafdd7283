// RIFF WAVE images: a writer of the canonical 44-byte-header PCM layout and a reader
// of PCM / IEEE-float files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace voxkite::audio {

enum class WavSampleKind { Int, Float };

struct WavSpec {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16'000;
  std::uint16_t bits_per_sample = 16;
  WavSampleKind kind = WavSampleKind::Int;
};

// Writes 16-bit integer PCM to an open file: header first (sizes left for finalize),
// then samples, buffered. The caller keeps ownership of the file.
class WavWriter {
 public:
  static std::expected<WavWriter, std::string> start(std::FILE* file, const WavSpec& spec);
  std::expected<void, std::string> write_sample(std::int16_t sample);
  // Writes a whole block of samples in one call (straight from memory on a
  // little-endian machine).
  std::expected<void, std::string> write_samples(std::span<const std::int16_t> samples);
  // Flushes and fixes the RIFF and data sizes.
  std::expected<void, std::string> finalize();

 private:
  WavWriter(std::FILE* file, const WavSpec& spec) : file_(file), spec_(spec) {}
  std::expected<void, std::string> flush();

  std::FILE* file_;
  WavSpec spec_;
  std::vector<unsigned char> buffer_;
  std::uint64_t data_bytes_ = 0;
};

// The 44-byte header of a mono/multi-channel 16-bit PCM image holding `data_bytes`.
std::vector<unsigned char> wav_header(const WavSpec& spec, std::uint32_t data_bytes);

class WavReader {
 public:
  static std::expected<WavReader, std::string> parse(std::span<const unsigned char> bytes);
  const WavSpec& spec() const { return spec_; }
  // Samples the data chunk's header promises (frames x channels).
  std::size_t sample_count() const;
  // Samples whose bytes are actually there (a header may promise far more): the
  // bound for anything sized from the image.
  std::size_t samples_present() const;
  // Sample `index` of a 16-bit integer image; fails past the bytes actually present.
  std::expected<std::int16_t, std::string> read_i16(std::size_t index) const;

 private:
  WavSpec spec_;
  std::span<const unsigned char> data_;  // the bytes present
  std::uint32_t declared_data_bytes_ = 0;
  std::uint16_t block_align_ = 0;
};

}  // namespace voxkite::audio
