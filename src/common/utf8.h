#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/utf8.h"

namespace helmwise {

// Strict validation is the os layer's (one validator for the program).
using os::is_valid_utf8;
using os::utf8_sequence_length;

// Appends the UTF-8 form of a code point (expects a valid scalar value).
void append_utf8(std::string& out, std::uint32_t cp);

// The decoder's message for the first invalid sequence ("invalid utf-8
// sequence at byte index 3"), or empty when the bytes are valid.
std::string utf8_error(std::string_view bytes);

// Invalid sequences become U+FFFD, as a lossy decoder would show them.
std::string to_valid_utf8(std::string_view bytes);

// The code points, decoded by the same rule: each maximal invalid prefix
// becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

// Trims characters with the Unicode White_Space property at both ends.
// A byte-order mark is not white space and stays. Expects valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// Trims ASCII blanks (space, tab, CR, LF, FF, VT) at both ends.
std::string_view trim_ascii(std::string_view text);

std::string ascii_lower(std::string_view text);

// Unicode lower-casing (the default, locale-free mapping, with the final
// form of sigma) for Latin, Greek and Cyrillic in all their blocks and for
// fullwidth Latin; other characters are kept. Invalid UTF-8 becomes U+FFFD.
std::string lower_case_text(std::string_view text);

// ASCII 0-9 only, whatever the locale.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first n code points, whole characters only.
std::string_view truncate_chars(std::string_view text, std::size_t n);

std::size_t count_chars(std::string_view text);

// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view truncate_bytes_at_char(std::string_view text, std::size_t max_bytes);

}  // namespace helmwise
