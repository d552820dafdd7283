// Text helpers shared by the whole core. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace voxkite::text {

// At most `max_chars` Unicode characters of `s` (never cuts inside a character).
std::string truncate_chars(std::string_view s, std::size_t max_chars);
// Number of Unicode characters.
std::size_t char_count(std::string_view s);
// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);
// Empty after trim.
bool is_blank(std::string_view s);
// Length of the well-formed UTF-8 sequence starting at s[i] (no overlong forms,
// surrogates or values past U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
bool is_valid_utf8(std::string_view s);
// ASCII-only case folding.
std::string ascii_lower(std::string_view s);

}  // namespace voxkite::text
