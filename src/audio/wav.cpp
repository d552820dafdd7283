/*
 * Writes 16-bit samples as a WAV file and reads WAV images held in memory. The writer puts down a
 * 44-byte header with a data size of zero, gathers samples in a buffer, and goes back to overwrite
 * the header once the byte count is known, so finalize() has to be the last call. The reader walks
 * the chunks once in parse() and keeps a view into the caller's bytes, which must therefore
 * outlive it. I/O and format failures come back as text.
 */
#include "src/audio/wav.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace voxkite::audio {
namespace {

void put_u16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}
void put_tag(std::vector<unsigned char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string io_error(std::FILE* file) {
  // errno is saved before clearerr can disturb it. Callers set errno to 0 before the call that may
  // fail, so a stale code is not reported and 0 here means no reason was given.
  const int e = errno;
  std::clearerr(file);
  return e != 0 ? std::string(std::strerror(e)) : std::string("I/O error");
}

constexpr std::size_t kBufferBytes = 64 * 1024;

}  // namespace

std::vector<unsigned char> wav_header(const WavSpec& spec, std::uint32_t data_bytes) {
  std::vector<unsigned char> h;
  h.reserve(44);
  // Bytes in one frame, which holds one sample per channel: 2 channels of 16 bits give 2 * (16 /
  // 8) = 4, and at 16000 Hz the byte rate below becomes 64000.
  const std::uint16_t block_align = static_cast<std::uint16_t>(spec.channels * (spec.bits_per_sample / 8));
  put_tag(h, "RIFF");
  // The RIFF size leaves out its own first 8 bytes, so it is the other 36 header bytes plus the
  // samples.
  put_u32(h, 36 + data_bytes);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put_u32(h, 16);
  put_u16(h, spec.kind == WavSampleKind::Float ? 3 : 1);
  put_u16(h, spec.channels);
  put_u32(h, spec.sample_rate);
  put_u32(h, spec.sample_rate * block_align);
  put_u16(h, block_align);
  put_u16(h, spec.bits_per_sample);
  put_tag(h, "data");
  put_u32(h, data_bytes);
  return h;
}

std::expected<WavWriter, std::string> WavWriter::start(std::FILE* file, const WavSpec& spec) {
  if (spec.kind != WavSampleKind::Int || spec.bits_per_sample != 16)
    return std::unexpected(std::string("only 16-bit integer samples can be written"));
  if (spec.channels == 0) return std::unexpected(std::string("no channels"));
  // The header lands at the file's current position, while finalize() rewrites it at offset 0, so
  // the file must be handed over positioned at its start.
  const auto header = wav_header(spec, 0);
  errno = 0;
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) return std::unexpected(io_error(file));
  WavWriter writer(file, spec);
  writer.buffer_.reserve(kBufferBytes);
  return writer;
}

std::expected<void, std::string> WavWriter::flush() {
  if (buffer_.empty()) return {};
  errno = 0;
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) return std::unexpected(io_error(file_));
  buffer_.clear();
  return {};
}

std::expected<void, std::string> WavWriter::write_sample(std::int16_t sample) {
  // The limit keeps 36 + data_bytes within the header's 32-bit field. The count itself has 64
  // bits, so this sum does not wrap before it is compared.
  if (data_bytes_ + 2 > 0xFFFFFFFFull - 36) return std::unexpected(std::string("too many samples for a WAV file"));
  const auto u = static_cast<std::uint16_t>(sample);
  buffer_.push_back(static_cast<unsigned char>(u & 0xFF));
  buffer_.push_back(static_cast<unsigned char>(u >> 8));
  data_bytes_ += 2;
  if (buffer_.size() >= kBufferBytes) return flush();
  return {};
}

std::expected<void, std::string> WavWriter::write_samples(std::span<const std::int16_t> samples) {
  if (data_bytes_ + 2 * static_cast<std::uint64_t>(samples.size()) > 0xFFFFFFFFull - 36)
    return std::unexpected(std::string("too many samples for a WAV file"));
  if constexpr (std::endian::native == std::endian::little) {
    // Samples still in the buffer came earlier, so they must reach the file before this block is
    // written past the buffer.
    if (auto r = flush(); !r) return r;
    errno = 0;
    if (std::fwrite(samples.data(), sizeof(std::int16_t), samples.size(), file_) != samples.size())
      return std::unexpected(io_error(file_));
    data_bytes_ += 2 * static_cast<std::uint64_t>(samples.size());
    return {};
  } else {
    // Memory order differs from file order here, so each sample is split into bytes by
    // write_sample.
    for (std::int16_t sample : samples)
      if (auto r = write_sample(sample); !r) return r;
    return {};
  }
}

std::expected<void, std::string> WavWriter::finalize() {
  if (auto r = flush(); !r) return r;
  // The cast loses nothing, because both write methods refuse samples that would take the count
  // past 32 bits.
  const auto header = wav_header(spec_, static_cast<std::uint32_t>(data_bytes_));
  errno = 0;
  if (std::fseek(file_, 0, SEEK_SET) != 0) return std::unexpected(io_error(file_));
  if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) return std::unexpected(io_error(file_));
  if (std::fflush(file_) != 0) return std::unexpected(io_error(file_));
  return {};
}

std::expected<WavReader, std::string> WavReader::parse(std::span<const unsigned char> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::unexpected(std::string("not a RIFF WAVE image"));
  WavReader reader;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const unsigned char* chunk = bytes.data() + pos;
    const std::uint32_t size = get_u32(chunk + 4);
    const std::size_t body = pos + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || body + 16 > bytes.size()) return std::unexpected(std::string("short fmt chunk"));
      const unsigned char* f = bytes.data() + body;
      std::uint16_t tag = get_u16(f);
      if (tag == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes
        if (size < 40 || body + 40 > bytes.size()) return std::unexpected(std::string("short extensible fmt chunk"));
        tag = get_u16(f + 24);
      }
      if (tag == 1)
        reader.spec_.kind = WavSampleKind::Int;
      else if (tag == 3)
        reader.spec_.kind = WavSampleKind::Float;
      else
        return std::unexpected(fmt::format("unsupported format tag {}", tag));
      reader.spec_.channels = get_u16(f + 2);
      reader.spec_.sample_rate = get_u32(f + 4);
      reader.block_align_ = get_u16(f + 12);
      reader.spec_.bits_per_sample = get_u16(f + 14);
      if (reader.spec_.channels == 0 || reader.block_align_ == 0 || reader.spec_.bits_per_sample == 0)
        return std::unexpected(std::string("invalid fmt chunk"));
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected(std::string("data chunk before fmt chunk"));
      reader.declared_data_bytes_ = size;
      // A header may declare 1000 bytes when 600 remain; the view then covers 600 and the declared
      // size is kept separately.
      const std::size_t present = std::min<std::size_t>(size, bytes.size() - body);
      reader.data_ = bytes.subspan(body, present);
      return reader;
    }
    // Chunks start at even offsets, so an odd size is followed by a pad byte: a 5-byte body moves
    // the position on by 6.
    pos = body + size + (size & 1);
  }
  return std::unexpected(std::string(have_fmt ? "no data chunk" : "no fmt chunk"));
}

std::size_t WavReader::sample_count() const {
  // Division drops an incomplete last frame: 10 declared bytes with 4-byte frames and 2 channels
  // give 2 frames, so 4 samples. parse() has ruled out a zero divisor.
  const std::size_t frames = declared_data_bytes_ / block_align_;
  return frames * spec_.channels;
}

std::size_t WavReader::samples_present() const {
  // A depth below 8 bits would divide to 0, so at least one byte per sample is assumed.
  const std::size_t bytes_per_sample = std::max<std::size_t>(1, spec_.bits_per_sample / 8);
  return std::min(sample_count(), data_.size() / bytes_per_sample);
}

std::expected<std::int16_t, std::string> WavReader::read_i16(std::size_t index) const {
  if (spec_.kind != WavSampleKind::Int || spec_.bits_per_sample != 16)
    return std::unexpected(std::string("not a 16-bit integer image"));
  // Two limits apply in turn: the count the header declares, then the bytes really held, so a
  // truncated image gets its own error text.
  if (index >= sample_count()) return std::unexpected(std::string("sample index past the data"));
  const std::size_t at = index * 2;
  if (at + 2 > data_.size()) return std::unexpected(std::string("data ends before its declared size"));
  return static_cast<std::int16_t>(get_u16(data_.data() + at));
}

}  // namespace voxkite::audio
