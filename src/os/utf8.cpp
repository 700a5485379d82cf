/*
 * Checks UTF-8 one sequence at a time, from the range of the lead byte and the top bits of the
 * bytes after it. Whole-string validation steps from sequence to sequence this way, while the
 * prefix cut looks only at the last few bytes. No state is kept between calls.
 */
#include "os/utf8.h"

#include <cstdint>

namespace helmwise::os {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  const std::size_t left = s.size() - i;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out: they could only spell values below 0x80, which one byte already
  // holds.
  if (c >= 0xC2 && c <= 0xDF) {
    return (left >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const std::uint8_t c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const std::uint8_t c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf8_boundary_prefix(std::string_view s) {
  std::size_t j = s.size();
  int continuation = 0;
  while (j > 0 && continuation < 4 && (static_cast<unsigned char>(s[j - 1]) & 0xC0) == 0x80) {
    --j;
    ++continuation;
  }
  if (j == 0 || continuation == 4) return s.size();  // not text; leave it to validation
  const auto lead = static_cast<unsigned char>(s[j - 1]);
  std::size_t len = 1;
  if ((lead & 0xE0) == 0xC0)
    len = 2;
  else if ((lead & 0xF0) == 0xE0)
    len = 3;
  else if ((lead & 0xF8) == 0xF0)
    len = 4;
  // For the bytes 61 E4 BD, `j` stops at 2 and the lead E4 promises 3 bytes; 1 + 3 exceeds the
  // size 3, so the answer is 1.
  return (j - 1) + len > s.size() ? j - 1 : s.size();
}

bool has_control_character(std::string_view s) {
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace helmwise::os
