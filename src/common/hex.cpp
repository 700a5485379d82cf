/*
 * Turns bytes into hexadecimal text, one byte at a time into a shared output string, and single
 * digits back into numbers.
 */
#include "common/hex.h"

namespace helmwise {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex_byte(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // High half first, so 0x4B gives "4b"; byte being unsigned keeps the index within 0 to 15.
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

std::string hex_encode(std::string_view bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) append_hex_byte(out, static_cast<unsigned char>(c), letters);
  return out;
}

}  // namespace helmwise
