/*
 * Checks, repairs, decodes, trims and cuts UTF-8 text that may hold bad bytes. The functions that
 * read characters ask one length function at each position and take 0 to mean that no well-formed
 * character starts there. Each then has its own answer to a bad byte, such as reporting it,
 * replacing it or stopping. The trimming and truncating functions return views into the caller's
 * text, which has to outlive them.
 */
#include "common/utf8.h"

#include <cstdint>

namespace helmwise {
namespace {

size_t valid_sequence_length(std::string_view s, size_t i) {
  return os::utf8_sequence_length(s, i);
}

// Length of a maximal invalid prefix to replace with one U+FFFD, following the
// "maximal subpart" practice of common decoders.
size_t invalid_run_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t need = 0;
  // lo and hi bound the second byte, more tightly after four lead bytes: E0 and F0 would allow
  // overlong forms, ED surrogates, and F4 values above U+10FFFF. Later bytes go back to 80 to BF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The lead byte counts in any case, so walk_lossy moves on by at least one. E2 82 41 gives 2:
  // one U+FFFD stands for E2 82, and "A" is read on its own.
  size_t k = 1;
  while (k <= need && i + k < s.size()) {
    uint8_t x = b(i + k);
    if (x < lo || x > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  return k;
}

// Walks `bytes` character by character: each well-formed sequence goes to
// `valid(start, length)`, each maximal invalid run to `invalid()` once (the
// one U+FFFD it becomes).
template <class Valid, class Invalid>
void walk_lossy(std::string_view bytes, Valid valid, Invalid invalid) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = valid_sequence_length(bytes, i);
    if (n > 0) {
      valid(i, n);
      i += n;
    } else {
      invalid();
      i += invalid_run_length(bytes, i);
    }
  }
}

// Does no checking: len has to come from valid_sequence_length for the same position. E2 82 AC
// gives 0x2000 | 0x80 | 0x2C = U+20AC.
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[k])); };
  switch (len) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// cp has to be a code point up to 0x10FFFF and no surrogate, as no branch tests for that. The top
// bits go first: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An empty result means the text is well-formed; otherwise the index is that of the bad sequence's
// first byte.
std::string utf8_error(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return "invalid utf-8 sequence at byte index " + std::to_string(i);
    i += n;
  }
  return "";
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  walk_lossy(
      bytes, [&](size_t i, size_t n) { out.append(bytes.substr(i, n)); },
      [&] { out.append("\xEF\xBF\xBD"); });
  return out;
}

// Gives one element per character or bad run; domain_to_ascii compares that count with the byte
// count to find labels beyond ASCII.
std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  walk_lossy(
      bytes,
      [&](size_t i, size_t n) { out.push_back(static_cast<char32_t>(decode_at(bytes, i, n))); },
      [&] { out.push_back(U'\uFFFD'); });
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t n = valid_sequence_length(text, start);
    if (n == 0 || !is_white_space(decode_at(text, start, n))) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(text[k]) & 0xC0) == 0x80) --k;
    size_t n = valid_sequence_length(text, k);
    // k + n falls short of end when a stray continuation byte follows a whole character, as in a
    // space and then 0x80; trimming stops there.
    if (n == 0 || k + n != end || !is_white_space(decode_at(text, k, n))) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view text) {
  size_t start = 0, end = text.size();
  while (start < end && is_ascii_blank(text[start])) ++start;
  while (end > start && is_ascii_blank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bad bytes count as one character each, as in count_chars, so E2 82 alone counts as two here,
// though to_valid_utf8 makes it one U+FFFD.
std::string_view truncate_chars(std::string_view text, std::size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    size_t len = valid_sequence_length(text, i);
    i += len ? len : 1;
    ++count;
  }
  return text.substr(0, i);
}

std::size_t count_chars(std::string_view text) {
  size_t i = 0, count = 0;
  while (i < text.size()) {
    size_t len = valid_sequence_length(text, i);
    i += len ? len : 1;
    ++count;
  }
  return count;
}

std::string_view truncate_bytes_at_char(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte cut off. If it continues a character, end moves back to that
  // character's start, so "é" with a limit of 1 gives an empty view.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace helmwise
