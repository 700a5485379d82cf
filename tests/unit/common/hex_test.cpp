#include "common/hex.h"

#include <gtest/gtest.h>

#include <string>

#include "common/url.h"

namespace helmwise {
namespace {

TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const auto lower = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    const int expected = lower == std::string::npos ? -1 : static_cast<int>(lower);
    EXPECT_EQ(hex_digit_value(c), expected) << b;
  }
  const std::string bytes("\x00\x0f\xa0\xff", 4);
  EXPECT_EQ(hex_encode(bytes), "000fa0ff");
  EXPECT_EQ(hex_encode(bytes, HexCase::Upper), "000FA0FF");
  EXPECT_EQ(hex_encode(""), "");
}

TEST(PercentDecode, EscapesOfEitherCaseAndBrokenOnesKept) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"a%2Fb%2fc", "a/b/c"},
      {"%00%FF", std::string("\x00\xff", 2)},
      {"%", "%"},
      {"%4", "%4"},
      {"x%41", "xA"},
      {"%zz%4g%%41", "%zz%4g%A"},
      {"100%", "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace helmwise
