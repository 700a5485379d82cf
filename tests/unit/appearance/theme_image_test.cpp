/*
 * Tests the header check for theme pictures, the JSON record that describes a stored custom
 * picture, the rule for stored file names, and the loader that combines all three. The first tests
 * feed strings straight to the functions. The CustomThemeLoad tests write a record and a picture
 * into a temporary home and then load them by the state folder. Most failure cases break one thing
 * in otherwise valid input, so the expected text shows which check refused it.
 */
#include "appearance/theme_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "appearance/failure_texts.h"
#include "support/temp_home.h"
#include "theme_image_fixtures.h"

namespace helmwise::appearance {
namespace {

namespace fs = std::filesystem;
using namespace test_images;

struct CheckCase {
  const char* name;
  std::string mime;
  std::string bytes;
  // Set when the header must be accepted; empty when the check must fail with the text in error.
  std::optional<ThemeImageCheck> check;
  std::string error;
};

TEST(ThemeImageCheck, ReadsTheSizeFromEachFormatsHeader) {
  // SOI and EOI, the two-byte markers around a JPEG, for cases that put their own segments between
  // them.
  const std::string soi = bytes({0xFF, 0xD8});
  const std::string eoi = bytes({0xFF, 0xD9});
  // The limits are tested from both sides: 16384 x 3051 is 49,987,584 pixels and passes, while one
  // more row makes 50,003,968 and fails. A width of 0 gets the same text as a picture that is too
  // large. The replace() calls hit fixed offsets: 12 is the PNG chunk name, 15 the last letter of
  // the WebP chunk name, 20 the lossless signature byte and 23 the first byte of the lossy start
  // code.
  const CheckCase cases[] = {
      {"png", "image/png", png(1920, 1080), ThemeImageCheck{"png", 1920, 1080}, ""},
      {"png, one pixel", "image/png", png(1, 1), ThemeImageCheck{"png", 1, 1}, ""},
      {"png, 24 bytes suffice", "image/png", png(3, 4).substr(0, 24), ThemeImageCheck{"png", 3, 4},
       ""},
      {"png, 23 bytes", "image/png", png(3, 4).substr(0, 23), std::nullopt, kImageUnreadable},
      {"png, wrong signature", "image/png", "\x89PNG\r\n\x1a\x0b" + png(3, 4).substr(8),
       std::nullopt, kImageUnreadable},
      {"png, no IHDR", "image/png", png(3, 4).replace(12, 4, "IDAT"), std::nullopt,
       kImageUnreadable},
      {"png, width 0", "image/png", png(0, 10), std::nullopt, kImageTooLarge},
      {"limit: 16384 x 3051", "image/png", png(16384, 3051), ThemeImageCheck{"png", 16384, 3051},
       ""},
      {"over the pixel limit: 16384 x 3052", "image/png", png(16384, 3052), std::nullopt,
       kImageTooLarge},
      {"over the side limit: 16385 x 1", "image/png", png(16385, 1), std::nullopt, kImageTooLarge},
      {"jpeg: APP0 then SOF0", "image/jpeg", jpeg(640, 480), ThemeImageCheck{"jpg", 640, 480}, ""},
      {"jpeg: fill bytes before a marker", "image/jpeg",
       soi + bytes({0xFF, 0xFF, 0xFF}) + jpeg_app0().substr(1) + jpeg_sof(0xC2, 7, 9) + eoi,
       ThemeImageCheck{"jpg", 7, 9}, ""},
      // A marker is the first byte that is not FF, also without an FF.
      {"jpeg: marker without FF", "image/jpeg", soi + jpeg_sof(0xC1, 5, 6).substr(1) + eoi,
       ThemeImageCheck{"jpg", 5, 6}, ""},
      {"jpeg: DHT is skipped, RST has no length", "image/jpeg",
       soi + jpeg_segment(0xC4, "abc") + bytes({0xFF, 0xD0}) + jpeg_sof(0xCF, 2, 3) + eoi,
       ThemeImageCheck{"jpg", 2, 3}, ""},
      {"jpeg: ends before any frame", "image/jpeg", soi + jpeg_app0() + eoi + eoi, std::nullopt,
       kImageUnreadable},
      {"jpeg: segment longer than the data", "image/jpeg",
       soi + bytes({0xFF, 0xE0}) + be16(400) + std::string(20, 'x'), std::nullopt,
       kImageUnreadable},
      {"jpeg: length below 2", "image/jpeg", soi + bytes({0xFF, 0xE0, 0, 1}) + std::string(8, 'x'),
       std::nullopt, kImageUnreadable},
      {"jpeg: frame segment below 7", "image/jpeg",
       soi + jpeg_segment(0xC0, "abcd") + std::string(8, 'x'), std::nullopt, kImageUnreadable},
      {"jpeg: 5 bytes", "image/jpeg", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0}), std::nullopt,
       kImageUnreadable},
      {"jpeg: no SOI", "image/jpeg", jpeg(4, 4).substr(2), std::nullopt, kImageUnreadable},
      {"jpeg: only fill bytes", "image/jpeg", soi + std::string(10, '\xFF'), std::nullopt,
       kImageUnreadable},
      {"a JPEG sent as PNG", "image/png", jpeg(640, 480), std::nullopt, kImageUnreadable},
      // The lossy fields are 14 bits; the scale bits above them are dropped.
      {"webp lossy", "image/webp", webp_lossy(0xC000 | 640, 0x4000 | 480),
       ThemeImageCheck{"webp", 640, 480}, ""},
      {"webp lossless, 1 x 1", "image/webp", webp_lossless(1, 1), ThemeImageCheck{"webp", 1, 1},
       ""},
      {"webp lossless, 300 x 200", "image/webp", webp_lossless(300, 200),
       ThemeImageCheck{"webp", 300, 200}, ""},
      {"webp extended", "image/webp", webp_extended(1920, 1080),
       ThemeImageCheck{"webp", 1920, 1080}, ""},
      {"webp extended, too large", "image/webp", webp_extended(20000, 10), std::nullopt,
       kImageTooLarge},
      {"webp lossy, zero width", "image/webp", webp_lossy(0, 10), std::nullopt, kImageTooLarge},
      {"webp lossy, bad start code", "image/webp", webp_lossy(1, 1).replace(23, 1, "\x9c"),
       std::nullopt, kImageUnreadable},
      {"webp lossless, bad signature", "image/webp", webp_lossless(1, 1).replace(20, 1, "\x2e"),
       std::nullopt, kImageUnreadable},
      {"webp, unknown chunk", "image/webp", webp_lossless(1, 1).replace(15, 1, "Z"), std::nullopt,
       kImageUnreadable},
      {"webp, 29 bytes", "image/webp", webp_extended(1, 1).substr(0, 29), std::nullopt,
       kImageUnreadable},
      {"webp, not RIFF", "image/webp", webp_extended(1, 1).replace(0, 4, "RIFX"), std::nullopt,
       kImageUnreadable},
      {"type image/jpg", "image/jpg", jpeg(1, 1), std::nullopt, kImageTypeUnsupported},
      {"type compared exactly", "IMAGE/PNG", png(1, 1), std::nullopt, kImageTypeUnsupported},
      {"type image/gif", "image/gif", "GIF89a", std::nullopt, kImageTypeUnsupported},
      {"no type", "", png(1, 1), std::nullopt, kImageTypeUnsupported},
      {"empty picture", "image/png", "", std::nullopt, kImageUnreadable},
  };
  for (const CheckCase& c : cases) {
    // An ASSERT ends the whole test, not just this round, so the trace must name the case that
    // stopped it.
    SCOPED_TRACE(c.name);
    auto check = validate_theme_image(c.mime, c.bytes);
    if (c.check) {
      ASSERT_TRUE(check) << check.error();
      EXPECT_EQ(*check, *c.check);
    } else {
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error(), c.error);
    }
  }
}

TEST(ThemeImageCheck, NeverReadsPastTheData) {
  // Every prefix of every valid header: each either succeeds or fails, and
  // ASan catches a read beyond the copy handed over.
  for (const auto& [mime, whole] : {std::pair<std::string, std::string>{"image/png", png(10, 10)},
                                    {"image/jpeg", jpeg(10, 10)},
                                    {"image/webp", webp_lossy(10, 10)},
                                    {"image/webp", webp_lossless(10, 10)},
                                    {"image/webp", webp_extended(10, 10)}}) {
    for (std::size_t n = 0; n < whole.size(); ++n) {
      // The result is ignored because both outcomes are right: a PNG cut to 23 bytes fails, but
      // from 24 bytes on it already has its full size field.
      std::string prefix = whole.substr(0, n);
      (void)validate_theme_image(mime, prefix);
    }
  }
}

TEST(ThemeImageInfo, WritesTheFileFormAndReadsItBack) {
  // The name holds both non-ASCII characters and quotes: the first must be written as they are,
  // the second must be escaped.
  ThemeImageInfo info{
      "晚霞 \"1\".png", "image/png", "custom-background-1700000000-42.png", 1920, 1080,
      "1700000001"};
  auto text = write_theme_image_info(info);
  ASSERT_TRUE(text) << text.error();
  // Compares the exact text, which fixes the key order, the indent of two spaces, the final
  // newline, and that importedAt is a string while width and height are numbers.
  EXPECT_EQ(*text,
            "{\n"
            "  \"fileName\": \"晚霞 \\\"1\\\".png\",\n"
            "  \"mimeType\": \"image/png\",\n"
            "  \"storedFile\": \"custom-background-1700000000-42.png\",\n"
            "  \"width\": 1920,\n"
            "  \"height\": 1080,\n"
            "  \"importedAt\": \"1700000001\"\n"
            "}\n");
  auto back = read_theme_image_info(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, info);
}

TEST(ThemeImageInfo, ReaderNeedsAllSixKeysOnceAndIgnoresOthers) {
  // The members without the outer braces, so that a case can append more of them or alter one
  // before closing the object.
  const std::string base =
      R"("fileName":"a.png","mimeType":"image/png","storedFile":"custom-background-1-2.png",)"
      R"("width":4294967295,"height":1,"importedAt":"5")";
  // An unknown key may even occur twice; only the six known keys must be unique.
  auto extra = read_theme_image_info("{" + base + R"(,"note":1,"note":[2]})");
  ASSERT_TRUE(extra) << extra.error();
  // 4294967295 is the largest 32-bit unsigned value; the refused case one above it must fail
  // rather than wrap to 0.
  EXPECT_EQ(extra->width, 4294967295u);

  // Each replace() works on a fresh copy of base, at an offset found in base itself, so the cases
  // don't affect each other. The length is that of the text searched for: 10 for the digits and
  // for "height":1, and 7 for "a.png" with its quotes.
  const std::pair<const char*, std::string> refused[] = {
      {"a key twice", "{" + base + R"(,"width":2})"},
      {"a key missing", R"({"fileName":"a","mimeType":"image/png","storedFile":"s","width":1,)"
                        R"("height":1})"},
      {"width above u32",
       "{" + std::string(base).replace(base.find("4294967295"), 10, "4294967296") + "}"},
      {"negative height",
       "{" + std::string(base).replace(base.find("\"height\":1"), 10, "\"height\":-1") + "}"},
      {"fractional width",
       "{" + std::string(base).replace(base.find("4294967295"), 10, "2.5") + "}"},
      {"width as text",
       "{" + std::string(base).replace(base.find("4294967295"), 10, "\"2\"") + "}"},
      {"name as null", "{" + std::string(base).replace(base.find("\"a.png\""), 7, "null") + "}"},
      {"an array", "[]"},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_FALSE(read_theme_image_info(text)) << name;
  }
}

TEST(ThemeImageInfo, StoredNamesStayInsideTheFolder) {
  EXPECT_TRUE(is_safe_custom_background_name("custom-background-"));
  EXPECT_TRUE(is_safe_custom_background_name("custom-background-1700000000-42.webp"));
  // The prefix has 18 characters, so 142 more make 160, the longest name accepted; 161 is refused.
  EXPECT_TRUE(is_safe_custom_background_name("custom-background-" + std::string(142, 'a')));
  EXPECT_FALSE(is_safe_custom_background_name("custom-background-" + std::string(143, 'a')));
  EXPECT_FALSE(is_safe_custom_background_name("custom-backgroun"));
  EXPECT_FALSE(is_safe_custom_background_name("custom-background-a b.png"));
  // The right prefix is not enough: separators after it, of either kind, must also be refused.
  EXPECT_FALSE(is_safe_custom_background_name("custom-background-/../../x.png"));
  EXPECT_FALSE(is_safe_custom_background_name("custom-background-..\\..\\x.png"));
  EXPECT_FALSE(is_safe_custom_background_name("../custom-background-1.png"));
  EXPECT_FALSE(is_safe_custom_background_name("Custom-background-1.png"));
}

// Gives each test a home of its own, with the record and the picture in state/themes. The loader
// gets state() and finds the themes folder by itself.
class CustomThemeLoad : public ::testing::Test {
 protected:
  fs::path themes() const { return home_.root() / "state" / "themes"; }
  fs::path state() const { return home_.root() / "state"; }

  // Writes the pair without checking that it fits together, so a test can store a record that
  // contradicts its picture. The picture goes under the name the record gives, even one the loader
  // will refuse.
  void store(const ThemeImageInfo& info, const std::string& picture) {
    test::write_text(themes() / "custom-theme.json", *write_theme_image_info(info));
    test::write_text(themes() / info.storedFile, picture);
  }

  test::TempHome home_;
  // 30 x 20 must match the picture a test stores, because the loader compares the recorded size
  // with the one in the header.
  ThemeImageInfo info_{"a.png", "image/png", "custom-background-1-2.png", 30, 20, "3"};
};

TEST_F(CustomThemeLoad, ReturnsTheRecordAndThePicture) {
  store(info_, png(30, 20));
  auto loaded = load_custom_theme_image(state());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->info, info_);
  EXPECT_EQ(loaded->bytes, png(30, 20));
  // Ties the path function to the place where store() wrote the record.
  EXPECT_EQ(custom_theme_record_path(state()), themes() / "custom-theme.json");
}

TEST_F(CustomThemeLoad, EachFaultHasItsText) {
  struct Case {
    const char* name;
    // Runs only after the folder has been emptied, so it builds its fault from nothing.
    std::function<void()> arrange;
    std::string error;
  };
  // Changes a copy, so info_ stays valid for the cases that follow.
  auto with_stored = [this](std::string stored) {
    ThemeImageInfo info = info_;
    info.storedFile = std::move(stored);
    return info;
  };
  // The size case appends the full limit to a 33-byte header, so the picture is 33 bytes too long
  // while its header stays valid. A record that is not UTF-8 counts as no record at all, whereas
  // one that is UTF-8 but not JSON, or lacks a key, counts as broken.
  const Case cases[] = {
      {"no record", [] {}, kNoCustomBackground},
      {"record not UTF-8",
       [&] { test::write_text(themes() / "custom-theme.json", "{\"fileName\":\"\xff\"}"); },
       kNoCustomBackground},
      {"record not JSON", [&] { test::write_text(themes() / "custom-theme.json", "{"); },
       kCustomRecordBroken},
      {"record without height",
       [&] {
         test::write_text(themes() / "custom-theme.json",
                          R"({"fileName":"a","mimeType":"image/png","storedFile":"s","width":1,)"
                          R"("importedAt":"1"})");
       },
       kCustomRecordBroken},
      {"stored name leads out", [&] { store(with_stored("..\\..\\custom-background-1.png"), ""); },
       kCustomFileNameUnsafe},
      {"stored name with a space",
       [&] { store(with_stored("custom-background-1 2.png"), png(30, 20)); },
       kCustomFileNameUnsafe},
      {"picture missing",
       [&] { test::write_text(themes() / "custom-theme.json", *write_theme_image_info(info_)); },
       kCustomFileMissing},
      {"picture is a folder",
       [&] {
         test::write_text(themes() / "custom-theme.json", *write_theme_image_info(info_));
         // A folder under the stored name exists but is no picture, so it must be reported as
         // missing.
         fs::create_directories(themes() / info_.storedFile);
       },
       kCustomFileMissing},
      {"picture over 8 MiB",
       [&] { store(info_, png(30, 20) + std::string(kMaxThemeImageBytes, '\0')); },
       kCustomFileTooLarge},
      {"picture replaced by another size", [&] { store(info_, png(31, 20)); }, kCustomSizeChanged},
      {"picture no longer readable", [&] { store(info_, jpeg(30, 20)); }, kImageUnreadable},
      {"type in the record not supported",
       [&] {
         ThemeImageInfo info = info_;
         // The picture remains a valid PNG; only the recorded type is wrong, which shows that the
         // type comes from the record and not from the bytes.
         info.mimeType = "image/gif";
         store(info, png(30, 20));
       },
       kImageTypeUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so leftovers of the previous case would hide a missing record or
    // picture.
    fs::remove_all(themes());
    fs::create_directories(themes());
    c.arrange();
    auto loaded = load_custom_theme_image(state());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST_F(CustomThemeLoad, ExactlyEightMiBIsAccepted) {
  std::string picture = png(30, 20);
  // Grows the picture with zeros to exactly the limit; the header check does not mind bytes after
  // the header.
  picture.resize(kMaxThemeImageBytes, '\0');
  store(info_, picture);
  auto loaded = load_custom_theme_image(state());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->bytes.size(), kMaxThemeImageBytes);
}

}  // namespace
}  // namespace helmwise::appearance
