#pragma once

#include <cstddef>
#include <string_view>

namespace helmwise::os {

// The one UTF-8 validator of the program. Strict: no overlong forms, no
// surrogates, nothing above U+10FFFF.

// Length (1-4) of the well-formed sequence that starts at byte `i` of `s`,
// or 0 when none does. Expects i < s.size().
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// Length of the longest prefix of `s` that does not end inside a multi-byte
// character, so that cutting text short keeps valid text valid. Bytes that
// are not text are left whole, for validation to judge.
std::size_t utf8_boundary_prefix(std::string_view s);

// Whether `s` holds an ASCII control character (U+0000-U+001F or U+007F).
// Such a byte ends or splits a header line, and a NUL cuts a path short.
bool has_control_character(std::string_view s);

}  // namespace helmwise::os
