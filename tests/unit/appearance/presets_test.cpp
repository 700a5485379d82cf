/*
 * Checks the built-in preset themes from three sides: the list offered to callers, the table of
 * art behind it and the JSON form of one item. The list test decodes each preview data URL back to
 * bytes, checks the picture's container and compares it with the table entry at the same index, so
 * list and table must keep the same order.
 */
#include "appearance/presets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "appearance/theme_id.h"
#include "common/secret_envelope.h"

namespace helmwise::appearance {
namespace {

// Each byte goes through uint8_t because a plain char may be negative and would spread its sign
// over the higher bits. The top byte is widened before the shift by 24 to stay out of an int's
// sign bit. The caller must ensure that at + 3 is inside the text.
std::uint32_t little_endian32(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

// The container of each format, checked far enough that a truncated or
// mislabelled picture fails: RIFF's size field covers the whole file, and a
// JPEG starts with SOI and ends with EOI.
bool is_webp(std::string_view b) {
  // The length test comes first, so the reads behind it stay in bounds. RIFF's size leaves out the
  // 8 bytes of the tag and the size field itself, hence the + 8. Three letters are compared so
  // that the VP8, VP8L and VP8X chunks all pass.
  return b.size() > 20 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP" &&
         little_endian32(b, 4) + 8 == b.size() && b.substr(12, 3) == "VP8";
}

bool is_jpeg(std::string_view b) {
  return b.size() > 4 && b.substr(0, 3) == "\xff\xd8\xff" && b.substr(b.size() - 2) == "\xff\xd9";
}

TEST(PresetThemes, ListHasTheThreePresetsInOrderWithDecodablePreviews) {
  struct Expected {
    std::string id, name, license, appearance, mime;
    bool (*format)(std::string_view);
  };
  const Expected expected[] = {
      {"preset:wukong", "悟空 WUKONG", "MIT", "dark", "image/webp", is_webp},
      {"preset:firefly", "firefly", "MIT", "light", "image/jpeg", is_jpeg},
      {"preset:vault-office", "保险柜 办公室 卡通", "CC BY 4.0", "dark", "image/jpeg", is_jpeg},
  };
  auto list = list_preset_themes_task();
  ASSERT_EQ(list.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const PresetTheme& item = list[k];
    const Expected& want = expected[k];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(item.id, want.id);
    EXPECT_EQ(item.name, want.name);
    EXPECT_EQ(item.license, want.license);
    EXPECT_EQ(item.appearance, want.appearance);
    // The author is only required to be present; its text is not fixed here.
    EXPECT_FALSE(item.author.empty());
    std::string prefix = "data:" + want.mime + ";base64,";
    ASSERT_TRUE(item.previewDataUrl.starts_with(prefix));
    auto picture =
        base64_decode_strict(std::string_view(item.previewDataUrl).substr(prefix.size()));
    // Must stop the test on failure, since the picture is dereferenced next.
    ASSERT_TRUE(picture);
    EXPECT_TRUE(want.format(*picture));
    // The whole embedded picture, not a part of it.
    EXPECT_EQ(*picture, preset_art_table()[k].image);
    EXPECT_LT(picture->size(), 64u * 1024);
    // Each id the list offers is a theme id of the art kind.
    auto id = parse_theme_id(item.id);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->kind, ThemeKind::Preset);
  }
}

TEST(PresetThemes, TableHoldsTheColoursAndFocusPoints) {
  auto table = preset_art_table();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(preset_art_colors(table[0]), (ArtColors{"#131313", "#1d1e1d", "#2a2a2a", "#f6c696",
                                                    "#f8d4b0", "#f0f0f0", "#939393", "#3f3f3f"}));
  EXPECT_EQ(preset_art_colors(table[1]), (ArtColors{"#2d507f", "#c4d8da", "#e9eaea", "#9b850c",
                                                    "#746409", "#1c1c1d", "#696969", "#d3d3d3"}));
  EXPECT_EQ(preset_art_colors(table[2]), (ArtColors{"#131313", "#1e1e1d", "#2b2b2a", "#d04f37",
                                                    "#dc7b69", "#f0f0ef", "#939393", "#3f3f3f"}));
  EXPECT_EQ(table[0].focusX, 0);
  // Exact comparison of doubles works here because the values are expected to be stored as given,
  // not computed.
  EXPECT_EQ(table[1].focusX, 0.37);
  EXPECT_EQ(table[2].focusX, 0.28);
  for (const PresetArt& p : table) EXPECT_EQ(p.focusY, 0.5);
  // Comparing addresses shows that the lookup returns the table's own entry, not a copy. Ids in
  // the table lack the "preset:" prefix that the list adds, and the match is case-sensitive.
  EXPECT_EQ(find_preset_art("firefly"), &table[1]);
  EXPECT_EQ(find_preset_art("Firefly"), nullptr);
  EXPECT_EQ(find_preset_art(""), nullptr);
}

TEST(PresetThemes, ListItemIsWrittenInRecordOrder) {
  PresetTheme item = build_preset_theme_list()[1];
  item.previewDataUrl = "data:image/jpeg;base64,AA==";
  EXPECT_EQ(
      write_preset_theme(item),
      R"({"id":"preset:firefly","name":"firefly","author":")" + item.author +
          R"(","license":"MIT","appearance":"light","colors":{"background":"#2d507f",)"
          R"("panel":"#c4d8da","panelAlt":"#e9eaea","accent":"#9b850c","highlight":"#746409",)"
          R"("text":"#1c1c1d","muted":"#696969","line":"#d3d3d3"},)"
          R"("previewDataUrl":"data:image/jpeg;base64,AA=="})");
}

}  // namespace
}  // namespace helmwise::appearance
