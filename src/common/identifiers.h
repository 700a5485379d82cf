#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace helmwise {

// A random version-4 UUID, hyphenated lower case (36 characters).
std::string new_uuid_string();

// The same UUID form without hyphens (32 lower-case hex digits).
std::string new_uuid_simple();

// Whether `text` has the form new_uuid_string gives: 8-4-4-4-12 lower-case
// hex digits.
bool is_uuid_string(std::string_view text);

// 1 to max_len bytes, each an ASCII letter or digit, "-", "." or "_".
bool is_safe_identifier(std::string_view text, std::size_t max_len);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace helmwise
