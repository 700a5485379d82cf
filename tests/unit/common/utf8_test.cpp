#include "common/utf8.h"

#include "os/utf8.h"

#include <gtest/gtest.h>

namespace helmwise {
namespace {

TEST(Utf8, ValidityAndReplacement) {
  EXPECT_TRUE(is_valid_utf8("中文 ok"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));          // cut
  EXPECT_EQ(to_valid_utf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_valid_utf8("\xE4\xB8"
                          "x"),
            "\xEF\xBF\xBD"
            "x");
  EXPECT_EQ(utf8_error("ab\xFF"), "invalid utf-8 sequence at byte index 2");
  EXPECT_EQ(utf8_error("ab"), "");
}

TEST(Utf8, TrimAndTruncate) {
  EXPECT_EQ(trim_unicode("\xE3\x80\x80 key\r\n\xC2\xA0"), "key");  // ideographic space, NBSP
  EXPECT_EQ(trim_unicode("\xEF\xBB\xBFkey "), "\xEF\xBB\xBFkey");  // BOM stays
  EXPECT_EQ(trim_unicode(" \t "), "");
  EXPECT_EQ(trim_ascii("\t a b \n"), "a b");
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "中";
  EXPECT_EQ(truncate_chars(chinese, 200), chinese);
  EXPECT_EQ(truncate_chars(chinese, 2), "中中");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(count_chars(chinese), 200u);
  EXPECT_EQ(truncate_bytes_at_char("a中", 3), "a");
  EXPECT_EQ(truncate_bytes_at_char("a中", 4), "a中");
}

// Text cut short keeps only whole characters; bytes that are not text stay.
TEST(Utf8, BoundaryPrefixDropsOnlyACutCharacter) {
  struct Case {
    std::string_view text;
    std::size_t kept;
  } cases[] = {
      {"", 0},
      {"ab", 2},
      {"a\xE4\xB8\xAD", 4},         // whole
      {"a\xE4\xB8", 1},             // cut after two of three bytes
      {"a\xE4", 1},                 // only the lead byte
      {"a\xF0\x9F\x98", 1},         // four-byte form cut
      {"\x80\x80\x80\x80\x80", 5},  // continuation bytes only: not text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::utf8_boundary_prefix(c.text), c.kept) << testing::PrintToString(c.text);
  }
}

TEST(LowerCaseText, FollowsTheUnicodeMappings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"ABC xyz 09", "abc xyz 09"},
      // Latin-1: letters fold, the multiplication sign and sharp s stay.
      {"ÀÉÎÕÜ×ÞßÿŸ", "àéîõü×þßÿÿ"},
      // Latin Extended: alternating pairs, irregular ones, title case.
      {"ĀĂŁŽƁƏǄǅǱȺẞ", "āăłžɓəǆǆǳⱥß"},
      {"İ", "i\u0307"},
      // Greek, with the final form of sigma only at the end of a word.
      {"ΆΈΉΩ", "άέήω"},
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΣΟΦΟΣ.", "οδος σοφος."},
      {"Σ", "σ"},
      {"ΑΣ\u0301", "ας\u0301"},
      {"ᾈἈ", "ᾀἀ"},
      // Cyrillic and its supplement.
      {"ЁЖЯѠҐӀԀ", "ёжяѡґӏԁ"},
      // Fullwidth Latin stays fullwidth; letter-like signs fold.
      {"ＡＢＣ", "ａｂｃ"},
      {"\u212A\u2126\u212B", "kωå"},
      // Chinese has no case.
      {"未检测到 Codex 登录", "未检测到 codex 登录"},
      // Invalid bytes become U+FFFD, one for each broken sequence.
      {"A\xFF"
       "B\xE6\x9C"
       "C",
       "a\uFFFDb\uFFFDc"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(lower_case_text(input), expected) << input;
  }
}

}  // namespace
}  // namespace helmwise
