#pragma once

#include <string>
#include <string_view>

namespace helmwise {

enum class HexCase { Lower, Upper };

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// Appends the two digits of one byte ("0a" or "0A").
void append_hex_byte(std::string& out, unsigned char byte, HexCase letters = HexCase::Lower);

// Two digits per byte.
std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::Lower);

}  // namespace helmwise
