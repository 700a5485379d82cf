#include "common/utf8.h"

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

}  // namespace
}  // namespace helmwise
