// The embedded page: the table of stored page files compiled into the program,
// each a path key, a content type and the file's bytes as a Brotli stream.
// Entries are decompressed when a window asks for them.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace voxkite {

struct PageEntry {
  std::string_view key;           // "/index.html", "/assets/index-1a2b3c4d.js", ...
  std::string_view content_type;  // "text/html", "text/javascript", ...
  const unsigned char* data;      // Brotli stream
  std::size_t size;
};

struct PageTable {
  std::span<const PageEntry> entries;
  // The built scripts' hashes in content-security-policy source form ("'sha256-...'").
  std::span<const std::string_view> script_hashes;
  // Hashes of inline scripts in index.html, in the same form: the page has none.
  std::span<const std::string_view> inline_script_hashes;
};

// The entry whose key equals `path` exactly, or null.
const PageEntry* find_page_entry(const PageTable& table, std::string_view path);
// The entry's original bytes.
std::expected<std::string, std::string> decompress_page_entry(const PageEntry& entry);
// Content type by the path's extension (html, js, css, png, svg; others are octet streams).
std::string_view content_type_for_path(std::string_view path);

// The page this program was built with (defined in the generated voxkite_page library).
const PageTable& embedded_page_table();

}  // namespace voxkite
