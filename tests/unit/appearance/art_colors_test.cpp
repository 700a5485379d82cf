/*
 * Checks how art colours and the metadata of an art theme are read from JSON and written back.
 * Reading starts from a fixed default set and lays over it what an object names or an array gives
 * by position, so partial input is valid while wrong types, repeated known keys and overlong
 * arrays are refused with an exact text. The colour tests run the text reader and the visitors of
 * parsed values over the same ideas, and the last tests of each type write a value and read it
 * back to compare.
 */
#include "appearance/art_colors.h"

#include <gtest/gtest.h>

#include <string>

namespace helmwise::appearance {
namespace {

// Works on its own copy, so the caller's set stays as it was and calls can be nested to change two
// colours at once.
ArtColors with(ArtColors colors, std::string ArtColors::*member, std::string value) {
  colors.*member = std::move(value);
  return colors;
}

TEST(ArtColors, DefaultsAreTheFixedSet) {
  // Compared as whole text, which fixes the order of the keys and the absence of blanks along with
  // the values.
  EXPECT_EQ(write_art_colors(default_art_colors()),
            R"({"background":"#0b1118","panel":"#151c25","panelAlt":"#202a35","accent":"#8095a5",)"
            R"("highlight":"#a4b4c0","text":"#f4f7fb","muted":"#9aa5ad","line":"#3f3f3f"})");
  ArtThemeMeta meta = default_art_theme_meta();
  EXPECT_EQ(meta.name, "");
  EXPECT_EQ(meta.author, "");
  EXPECT_EQ(meta.license, "");
  EXPECT_EQ(meta.storedFile, "");
  EXPECT_EQ(meta.appearance, "dark");
  EXPECT_EQ(meta.mime, "image/jpeg");
  EXPECT_EQ(meta.focusX, 0.5);
  EXPECT_EQ(meta.focusY, 0.5);
  EXPECT_EQ(meta.colors, default_art_colors());
}

TEST(ArtColors, IdentifiesOnlyExactKeys) {
  EXPECT_EQ(identify_art_colors_field("background"), ArtColorsField::Background);
  EXPECT_EQ(identify_art_colors_field("panelAlt"), ArtColorsField::PanelAlt);
  EXPECT_EQ(identify_art_colors_field("line"), ArtColorsField::Line);
  // Matching is case-sensitive, so a key that differs in one letter's case counts as unknown.
  EXPECT_EQ(identify_art_colors_field("panelalt"), std::nullopt);
  EXPECT_EQ(identify_art_colors_field("Line"), std::nullopt);
  EXPECT_EQ(identify_art_colors_field(""), std::nullopt);
  EXPECT_EQ(identify_art_theme_meta_field("focusX"), ArtThemeMetaField::FocusX);
  EXPECT_EQ(identify_art_theme_meta_field("storedFile"), ArtThemeMetaField::StoredFile);
  EXPECT_EQ(identify_art_theme_meta_field("mime"), ArtThemeMetaField::Mime);
  EXPECT_EQ(identify_art_theme_meta_field("focusx"), std::nullopt);
  // A colour key is not a key of the metadata, where colours sit one level down under "colors".
  EXPECT_EQ(identify_art_theme_meta_field("background"), std::nullopt);
}

struct ColorsCase {
  const char* name;
  std::string json;
  ArtColors expected;
};

TEST(ArtColors, ReadsObjectsAndArraysOverTheDefaults) {
  const ArtColors d = default_art_colors();
  // Array elements go to the fields in declared order. Three elements set background, panel and
  // panelAlt, and the other five colours keep their defaults.
  ArtColors three = d;
  three.background = "#000001";
  three.panel = "#000002";
  three.panelAlt = "#000003";
  ArtColors all{"1", "2", "3", "4", "5", "6", "7", "8"};
  // An unknown key is skipped whatever its value and however often it comes: "shadow" appears
  // twice and "Panel" holds a number, yet only accent changes. A repeated known key is an error,
  // as the refusals further down show.
  const ColorsCase cases[] = {
      {"empty object", "{}", d},
      {"only accent", R"({"accent":"#ff0000"})", with(d, &ArtColors::accent, "#ff0000")},
      {"unknown keys skipped, even repeated",
       R"({"shadow":1,"accent":"#ff0000","shadow":[1,{"x":2}],"Panel":5})",
       with(d, &ArtColors::accent, "#ff0000")},
      // The builder of the style sheet checks colours; the reader keeps them.
      {"texts kept unchanged", R"({"text":"red","line":"#12345"})",
       with(with(d, &ArtColors::text, "red"), &ArtColors::line, "#12345")},
      {"empty array", "[]", d},
      {"three elements", R"(["#000001","#000002","#000003"])", three},
      {"eight elements", R"(["1","2","3","4","5","6","7","8"])", all},
  };
  for (const ColorsCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_art_colors(c.json);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.expected);
    // Duplicates are kept so that the visitor meets the repeated "shadow" just as the text reader
    // does, and both must give the same result.
    auto value = json::parse(c.json, {.duplicates = json::Duplicates::Keep});
    ASSERT_TRUE(value);
    auto visited = visit_art_colors(*value);
    ASSERT_TRUE(visited) << visited.error();
    EXPECT_EQ(*visited, c.expected);
  }
}

struct FailCase {
  const char* name;
  std::string json;
  // The full text expected; when empty, only the refusal itself is checked.
  std::string error;
};

TEST(ArtColors, RefusesWrongShapesWithTheReadersText) {
  // For a member of an object the column is where its value ends: the second "#222222" takes
  // columns 28 to 36, so the repeat is reported at 36 and not at the key. For an array it is the
  // closing bracket: true stands in columns 12 to 15, but the error names 16.
  const FailCase cases[] = {
      {"panel named twice", R"({"panel":"#111111","panel":"#222222"})",
       "duplicate field `panel` at line 1 column 36"},
      {"number for a colour", R"({"accent":5})",
       "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"null for a colour", R"({"text":null})",
       "invalid type: null, expected a string at line 1 column 12"},
      {"nine elements", R"(["1","2","3","4","5","6","7","8","9"])",
       "invalid length 9, expected fewer elements in array at line 1 column 37"},
      {"array element not a text", R"(["#000000",true])",
       "invalid type: boolean `true`, expected a string at line 1 column 16"},
      {"a text", R"("#000000")",
       "invalid type: string \"#000000\", expected struct ArtColors at line 1 column 9"},
      {"not JSON", "{", ""},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_art_colors(c.json);
    ASSERT_FALSE(read);
    if (!c.error.empty()) {
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// Visitors work on parsed values, so their errors carry no line or column, unlike those of
// read_art_colors. The object and array visitors each refuse the other's shape, and
// visit_art_colors refuses what is neither.
TEST(ArtColors, VisitorsTakeOnlyTheirOwnShape) {
  json::Value object = json::Value::parse(R"({"muted":"#010101"})");
  json::Value array = json::Value::parse(R"(["#010101"])");
  EXPECT_EQ(*visit_art_colors_object(object),
            with(default_art_colors(), &ArtColors::muted, "#010101"));
  // One element is enough; it sets background, the first field.
  EXPECT_EQ(*visit_art_colors_array(array),
            with(default_art_colors(), &ArtColors::background, "#010101"));
  EXPECT_EQ(visit_art_colors_object(array).error(),
            "invalid type: sequence, expected struct ArtColors");
  EXPECT_EQ(visit_art_colors_array(object).error(), "invalid type: map, expected struct ArtColors");
  EXPECT_EQ(visit_art_colors(json::Value(3)).error(),
            "invalid type: integer `3`, expected struct ArtColors");
  EXPECT_EQ(visit_art_colors_object(json::Value::parse(R"({"panel":[]})")).error(),
            "invalid type: sequence, expected a string");
}

TEST(ArtColors, WritersKeepDeclaredOrderAndRoundTrip) {
  // The byte 0xFF cannot occur in UTF-8. The writer puts U+FFFD in its place, the bytes EF BF BD
  // below, so the output stays valid text.
  ArtColors colors{"#a", "#b", "#c", "#d", "#e", "#f", "#g", "bad\xff"};
  EXPECT_EQ(write_art_colors(colors),
            R"({"background":"#a","panel":"#b","panelAlt":"#c","accent":"#d","highlight":"#e",)"
            R"("text":"#f","muted":"#g","line":"bad)"
            "\xEF\xBF\xBD"
            R"("})");
  // Indented by two spaces and without a line break at the end, whereas the metadata writer ends
  // its text with one.
  EXPECT_EQ(write_art_colors_pretty(default_art_colors()),
            "{\n  \"background\": \"#0b1118\",\n  \"panel\": \"#151c25\",\n"
            "  \"panelAlt\": \"#202a35\",\n  \"accent\": \"#8095a5\",\n"
            "  \"highlight\": \"#a4b4c0\",\n  \"text\": \"#f4f7fb\",\n"
            "  \"muted\": \"#9aa5ad\",\n  \"line\": \"#3f3f3f\"\n}");
  // The invalid byte was replaced on writing and could not come back equal, so the round trip
  // needs a valid text here.
  colors.line = "#h";
  EXPECT_EQ(*read_art_colors(write_art_colors(colors)), colors);
  EXPECT_EQ(write_preset_theme_colors(colors), art_colors_value(colors));
  EXPECT_EQ(write_theme_meta_colors(colors), art_colors_value(colors));
  EXPECT_EQ(write_gallery_theme_colors(colors), art_colors_value(colors));
  // Absent gallery colours are written as null, not as the defaults.
  EXPECT_TRUE(write_gallery_theme_colors(std::nullopt).is_null());
}

TEST(ArtThemeMeta, EmptyObjectReadsAsTheDefaults) {
  auto meta = read_art_theme_meta("{}");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(*meta, default_art_theme_meta());
}

TEST(ArtThemeMeta, ReadsEveryFieldAndKeepsDefaultsOfPartialColours) {
  // Mixes known and unknown keys. "extra" repeats a key inside a value that is skipped, which is
  // no error, and "glow" is passed over within the colours, so accent alone differs from the
  // default set.
  auto meta = read_art_theme_meta(R"({
    "name": "Harbour", "author": "A. Painter", "license": "CC0", "appearance": "auto",
    "focusX": 2, "focusY": -0.25, "extra": {"panel": 1, "panel": 2},
    "colors": {"accent": "#123456", "glow": "#fff"},
    "storedFile": "picture.png", "mime": "image/png"
  })");
  ASSERT_TRUE(meta) << meta.error();
  ArtThemeMeta expected = default_art_theme_meta();
  expected.name = "Harbour";
  expected.author = "A. Painter";
  expected.license = "CC0";
  expected.appearance = "auto";
  expected.focusX = 2;  // clamped only where the style sheet is built
  expected.focusY = -0.25;
  expected.colors.accent = "#123456";
  expected.storedFile = "picture.png";
  expected.mime = "image/png";
  EXPECT_EQ(*meta, expected);

  // Seven elements fill name to colors in declared order; storedFile and mime are left out and
  // keep their defaults. The nested array sets only the background, and whole numbers are accepted
  // for the focus.
  auto positional = read_art_theme_meta(R"(["n","a","l","light",0,1,["#000000"]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->appearance, "light");
  EXPECT_EQ(positional->focusX, 0);
  EXPECT_EQ(positional->colors.background, "#000000");
  EXPECT_EQ(positional->colors.panel, default_art_colors().panel);
  EXPECT_EQ(positional->mime, "image/jpeg");
}

TEST(ArtThemeMeta, RefusesWrongTypesAndRepeatedKeys) {
  // A fault inside "colors" is reported where the whole colors value ends: the 7 stands in column
  // 19, but the error names 20, the inner closing brace. The repeated panel is likewise reported
  // at 49, not at its key.
  const FailCase cases[] = {
      {"focus as text", R"({"focusX":"0.5"})",
       "invalid type: string \"0.5\", expected f64 at line 1 column 15"},
      {"name as number", R"({"name":1})",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"mime as null", R"({"mime":null})",
       "invalid type: null, expected a string at line 1 column 12"},
      {"colors as text", R"({"colors":"dark"})",
       "invalid type: string \"dark\", expected struct ArtColors at line 1 column 16"},
      {"colour as number", R"({"colors":{"text":7}})",
       "invalid type: integer `7`, expected a string at line 1 column 20"},
      {"name twice", R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 22"},
      {"panel twice inside colors", R"({"colors":{"panel":"#1","line":"#2","panel":"#3"}})",
       "duplicate field `panel` at line 1 column 49"},
      {"ten elements", R"(["","","","",0,0,{},"","",""])",
       "invalid length 10, expected fewer elements in array at line 1 column 29"},
      {"a number", "5",
       "invalid type: integer `5`, expected struct ArtThemeMeta at line 1 column 1"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = read_art_theme_meta(c.json);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error(), c.error);
  }
}

TEST(ArtThemeMeta, WritesDeclaredOrderAndReadsBack) {
  ArtThemeMeta meta = default_art_theme_meta();
  meta.name = "名字";
  // 0.37 has no exact binary form, so this also shows that the number is written short and still
  // reads back as the same double.
  meta.focusX = 0.37;
  meta.storedFile = "a.webp";
  meta.mime = "image/webp";
  std::string text = write_art_theme_meta(meta);
  EXPECT_TRUE(
      text.starts_with("{\n  \"name\": \"名字\",\n  \"author\": \"\",\n  \"license\": \"\",\n"
                       "  \"appearance\": \"dark\",\n  \"focusX\": 0.37,\n"))
      << text;
  // The nested colours are indented one level deeper and stand between focusY and storedFile.
  EXPECT_NE(text.find("\"focusY\": 0.5,\n  \"colors\": {\n    \"background\": \"#0b1118\","),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\"storedFile\": \"a.webp\",\n  \"mime\": \"image/webp\"\n}\n"));
  auto back = read_art_theme_meta(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, meta);
}

}  // namespace
}  // namespace helmwise::appearance
