/*
 * Finds a stored page file by its path, unpacks its Brotli stream into a string, and maps file
 * extensions to content types.
 */
#include "src/program/page_assets.hpp"

#include <brotli/decode.h>

namespace voxkite {

const PageEntry* find_page_entry(const PageTable& table, std::string_view path) {
  for (const auto& e : table.entries)
    if (e.key == path) return &e;
  return nullptr;
}

std::expected<std::string, std::string> decompress_page_entry(const PageEntry& entry) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected("brotli: out of memory");
  std::string out;
  const uint8_t* next_in = entry.data;
  size_t avail_in = entry.size;
  char buffer[16384];
  BrotliDecoderResult r;
  // One pass yields at most one buffer, so a 40000-byte file takes at least three. A truncated
  // stream asks for more input, which also ends the loop.
  do {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
    size_t avail_out = sizeof buffer;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream count as corruption too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
    return std::unexpected(std::string("brotli: corrupt page entry ") + std::string(entry.key));
  return out;
}

// The match is case-sensitive: "/a.PNG" is an octet stream.
std::string_view content_type_for_path(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace voxkite
