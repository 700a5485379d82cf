/*
 * Checks the generated style sheets as exact text, along with the colour and number helpers that
 * feed them. Preset data becomes an ArtThemeMeta, tests change single fields of it, and
 * build_art_theme_css turns it into a sheet that is compared with stored golden files, with the
 * fixed custom sheet or with single expected rules. The later tests take the helpers one by one:
 * hex parsing, the check that keeps foreign syntax out of a declaration, opacity, focus
 * percentages and the choice of selection text colour.
 */
#include "appearance/theme_css.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "appearance/presets.h"

namespace helmwise::appearance {
namespace {

namespace fs = std::filesystem;

// The files are found beside this source through __FILE__, so the source tree must be reachable
// when the tests run. Binary mode keeps line endings as stored, because the comparison is byte for
// byte. A missing file is reported, and the text then comes back empty.
std::string golden(const char* name) {
  fs::path path = fs::path(__FILE__).parent_path() / "fixtures" / "theme_css" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes the bare table id, such as "wukong", which must exist because the entry is read right
// after the check. Fields not copied here keep their defaults.
ArtThemeMeta preset_meta(std::string_view id) {
  const PresetArt* preset = find_preset_art(id);
  EXPECT_NE(preset, nullptr);
  ArtThemeMeta meta = default_art_theme_meta();
  meta.name = preset->name;
  meta.appearance = preset->appearance;
  meta.mime = preset->mime;
  meta.focusX = preset->focusX;
  meta.focusY = preset->focusY;
  meta.colors = preset_art_colors(*preset);
  return meta;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Line feeds are dropped, and a final one does not add an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ThemeCss, PresetSheetsMatchTheirGoldenTexts) {
  EXPECT_EQ(build_art_theme_css("art-wukong", preset_meta("wukong")), golden("art-wukong.css"));
  EXPECT_EQ(build_art_theme_css("art-firefly", preset_meta("firefly")), golden("art-firefly.css"));
}

// Any appearance but "dark" and "light" leaves the tone to the background;
// each case is one of the golden sheets with only the background changed.
TEST(ThemeCss, AutoAppearanceTakesTheToneOfTheBackground) {
  struct Case {
    const char* name;
    const char* preset;
    std::string background;
    std::string expected;
  };
  const std::string wukong = golden("art-wukong.css");
  const std::string firefly = golden("art-firefly.css");
  const Case cases[] = {
      {"dark background, dark tone", "wukong", "#131313", wukong},
      // An unreadable background is dark, and slot 2 falls back.
      {"named colour", "wukong", "red", replace_all(wukong, "#131313", "#0b1118")},
      {"white background, light tone", "firefly", "#ffffff",
       replace_all(firefly, "#2d507f", "#ffffff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rest of the preset stays as it was, so the sheet can equal the golden text only if the
    // tone worked out from the background is the one the preset names.
    ArtThemeMeta meta = preset_meta(c.preset);
    meta.appearance = "auto";
    meta.colors.background = c.background;
    EXPECT_EQ(build_art_theme_css(std::string("art-") + c.preset, meta), c.expected);
  }
}

TEST(ThemeCss, ToneRule) {
  struct Case {
    std::string appearance;
    std::string background;
    ArtTone tone;
  };
  // Only the exact words "dark" and "light" settle the tone. Otherwise the brightness of the
  // background does, with the limit lying between grey 128 and grey 129, and a background that
  // cannot be read as hex counts as dark. That is why white written as rgb() still gives a dark
  // tone.
  const Case cases[] = {
      {"dark", "#ffffff", ArtTone::Dark},
      {"light", "#000000", ArtTone::Light},
      // Compared exactly: other spellings are decided by the background.
      {"Dark", "#ffffff", ArtTone::Light},
      {"light ", "#000000", ArtTone::Dark},
      // In double precision 128 grey weighs 127.99999999999999: still dark.
      {"", "#808080", ArtTone::Dark},
      {"", "#818181", ArtTone::Light},
      {"auto", "#7f7f7f", ArtTone::Dark},
      {"auto", "#fff", ArtTone::Light},
      {"auto", "rgb(255, 255, 255)", ArtTone::Dark},
      {"auto", "", ArtTone::Dark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appearance + " / " + c.background);
    ArtThemeMeta meta = default_art_theme_meta();
    meta.appearance = c.appearance;
    meta.colors.background = c.background;
    EXPECT_EQ(art_theme_tone(meta), c.tone);
  }
}

// With no colour usable the art sheet falls back to the custom sheet's own
// values, except where the custom sheet has colours of its own.
TEST(ThemeCss, UnreadableDarkArtSheetIsTheCustomSheetButForItsListedLines) {
  ArtThemeMeta meta = default_art_theme_meta();
  meta.appearance = "dark";
  // Each slot is refused for a reason of its own or for being empty: a colour name, a semicolon
  // and brace, 65 bytes, a url, a quote, and an hsl() text with a semicolon. Every colour in the
  // sheet must therefore come from a fallback.
  meta.colors = ArtColors{"red", "#000;}",     "#" + std::string(64, 'a'), "url(x)", "", "#fff\"",
                          "",    "hsl(1 2 3);"};
  // Only the selector is renamed, so that the two sheets can be compared line by line.
  const std::string art = replace_all(build_art_theme_css("art-g-broken", meta),
                                      "html[data-helmwise-theme=\"art-g-broken\"]",
                                      "html[data-helmwise-theme=\"custom\"]");
  const std::vector<std::string> art_lines = lines_of(art);
  const std::vector<std::string> custom_lines = lines_of(std::string(custom_theme_css()));
  // The comparison below pairs lines by index, so a different number of lines must stop the test
  // here.
  ASSERT_EQ(art_lines.size(), custom_lines.size());

  // One pair of lines at the same place in both sheets. The two text colours differ as numbers
  // too: #f4f7fb is 244, 247, 251 and #eef3f8 is 238, 243, 248, which is what their rgba() forms
  // show. Opacities that the generator prints have a leading zero, as in 0.22, where the custom
  // sheet writes .22.
  struct Difference {
    std::string art;
    std::string custom;
  };
  // In sheet order: the position (rule 2), the tint opacities (rule 5), and
  // the utility bar, the composer and its controls, the top bar (rules 9, 11,
  // 12, 13).
  const Difference expected[] = {
      {"  background-position: 50% 50% !important;",
       "  background-position: center center !important;"},
      {"  background: linear-gradient(90deg, rgba(7, 12, 19, 0.22), rgba(7, 12, 19, 0.06) 52%, "
       "rgba(7, 12, 19, 0.16)) !important;",
       "  background: linear-gradient(90deg, rgba(7, 12, 19, .22), rgba(7, 12, 19, .06) 52%, "
       "rgba(7, 12, 19, .16)) !important;"},
      {"  color: #f4f7fb !important;", "  color: #eef3f8 !important;"},
      {"  border-color: rgba(255, 255, 255, .14) !important;",
       "  border-color: rgba(255, 255, 255, .15) !important;"},
      {"  color: #f4f7fb !important;", "  color: #eef3f8 !important;"},
      {"  border-color: rgba(255, 255, 255, .14) !important;",
       "  border-color: rgba(255, 255, 255, .18) !important;"},
      {"  box-shadow: 0 12px 34px rgba(0, 0, 0, .28), inset 0 0 0 1px rgba(255, 255, 255, .08) "
       "!important;",
       "  box-shadow: 0 12px 34px rgba(0, 0, 0, .28), inset 0 0 0 1px rgba(255, 255, 255, .07) "
       "!important;"},
      {"  color: rgba(244, 247, 251, .90) !important;",
       "  color: rgba(238, 243, 248, .88) !important;"},
      {"  color: rgba(244, 247, 251, .90) !important;",
       "  color: rgba(244, 247, 251, .88) !important;"},
  };
  std::vector<Difference> found;
  for (std::size_t i = 0; i < art_lines.size(); ++i) {
    if (art_lines[i] != custom_lines[i]) found.push_back({art_lines[i], custom_lines[i]});
  }
  // Stops on a different count, because the loop indexes both lists with the same i.
  ASSERT_EQ(found.size(), std::size(expected));
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].art, expected[i].art);
    EXPECT_EQ(found[i].custom, expected[i].custom);
  }
}

// Moves on by one character, so overlapping matches would be counted as well; the parts searched
// for here cannot overlap themselves.
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every sheet keeps one layout: a leading line feed; rules whose selectors
// all start with the theme selector; declarations each ending in
// " !important;", either on the rule's line or one per indented line.
void expect_sheet_layout(std::string_view sheet, std::string_view key, std::size_t rules) {
  SCOPED_TRACE(std::string(key));
  // A failed ASSERT leaves only this helper, not the calling test, so the remaining sheets are
  // still checked.
  ASSERT_TRUE(sheet.starts_with("\n"));
  ASSERT_TRUE(sheet.ends_with("\n"));
  const std::string selector = "html[data-helmwise-theme=\"" + std::string(key) + "\"]";
  std::size_t rule_count = 0;
  bool in_block = false;
  // The leading line feed is cut off first; otherwise the first line would be empty and fail the
  // selector check.
  for (const std::string& line : lines_of(std::string(sheet.substr(1)))) {
    SCOPED_TRACE(line);
    // Inside a block each line is one declaration until a lone closing brace. Braces are refused
    // within a declaration, so a value cannot close its rule early.
    if (in_block) {
      if (line == "}") {
        in_block = false;
        continue;
      }
      EXPECT_TRUE(line.starts_with("  ") && line.ends_with(" !important;"));
      EXPECT_EQ(line.find_first_of("{}"), std::string::npos);
      continue;
    }
    // A space after the selector leads on to a descendant, and a comma ends a selector that names
    // the themed root itself.
    ASSERT_TRUE(line.starts_with(selector + " ") || line.starts_with(selector + ","));
    // A trailing comma means that the selector list goes on in the next line. The rule is counted
    // once, at the line that opens its body.
    if (line.ends_with(",")) continue;
    ++rule_count;
    if (line.ends_with(" {")) {
      in_block = true;
      continue;
    }
    const std::size_t open = line.find(" { ");
    ASSERT_NE(open, std::string::npos);
    ASSERT_TRUE(line.ends_with(" !important; }"));
    // Each declaration is "property: value !important;".
    std::string body = line.substr(open + 3, line.size() - open - 5);
    // The body starts 3 characters after the found position, past " { ", and loses the final " }",
    // hence size - open - 5. For "X { a: b !important; }" open is 1 and the size 22, which leaves
    // the 16 characters of the declaration. Equal counts mean that no declaration lacks its mark.
    EXPECT_EQ(count_of(body, ": "), count_of(body, " !important;"));
  }
  // A block still open at the end would mean that its closing brace is missing.
  EXPECT_FALSE(in_block);
  EXPECT_EQ(rule_count, rules);
}

TEST(ThemeCss, EverySheetKeepsTheSharedLayout) {
  expect_sheet_layout(focus_theme_css(), "focus", 6);
  // The custom sheet and the art sheets have the same number of rules, which the line by line
  // comparison above also relies on.
  expect_sheet_layout(custom_theme_css(), "custom", 15);
  for (const PresetArt& preset : preset_art_table()) {
    std::string key = "art-" + std::string(preset.id);
    expect_sheet_layout(build_art_theme_css(key, preset_meta(preset.id)), key, 15);
  }
}

TEST(ThemeCss, ColourTextsOtherThanHexAreUsedWithoutOpacity) {
  ArtThemeMeta meta = preset_meta("wukong");
  // The blanks around the value show that it is trimmed before use. An rgb() text is passed
  // through as written, so both ends of the gradient get the same colour and the opacities have no
  // effect.
  meta.colors.panel = " rgb(10, 20, 30) ";
  std::string sheet = build_art_theme_css("art-wukong", meta);
  EXPECT_NE(sheet.find("  background: linear-gradient(90deg, rgb(10, 20, 30), rgb(10, 20, 30)) "
                       "!important;\n"),
            std::string::npos);
  EXPECT_NE(sheet.find("  background: rgb(10, 20, 30) !important;\n"), std::string::npos);
}

TEST(ThemeCss, FocusPercentages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The fraction is held to 0 to 1 and rounded to a whole percentage: 0.375 gives 37.5 and becomes
  // 38, while 0.004 gives 0.4 and becomes 0. NaN needs a rule of its own, here 0, because it fails
  // every ordered comparison and cannot be converted to an int.
  const std::pair<double, int> cases[] = {
      {0, 0},     {0.5, 50}, {1, 100}, {0.37, 37}, {0.375, 38}, {0.28, 28},
      {1.7, 100}, {-0.2, 0}, {nan, 0}, {inf, 100}, {-inf, 0},   {0.004, 0},
  };
  for (auto [value, percent] : cases) {
    EXPECT_EQ(focus_percent(value), percent) << value;
  }
  ArtThemeMeta meta = preset_meta("wukong");
  // Two different values show that the horizontal one is written first, and 1.7 that the limit
  // also holds in the finished sheet.
  meta.focusX = 0.375;
  meta.focusY = 1.7;
  EXPECT_NE(build_art_theme_css("art-wukong", meta).find("background-position: 38% 100% "),
            std::string::npos);
}

TEST(ThemeCss, ParsesHexColours) {
  // Lengths are counted in bytes after trimming, and only 3, 6 or 8 behind the # are accepted. A
  // single digit is doubled, so a becomes 0xaa = 170. In the longer forms each pair may carry a
  // plus sign: "+f" is 15, and "#ab+c00" splits into ab, +c and 00, giving 171, 12, 0. A minus is
  // refused. The letter é takes two bytes in UTF-8, so it can fill the unread alpha pair but not a
  // colour pair.
  const std::pair<std::string, std::optional<RgbColor>> cases[] = {
      {"#abc", RgbColor{170, 187, 204}},
      {"#ABC", RgbColor{170, 187, 204}},
      {" \t#abc\n", RgbColor{170, 187, 204}},
      {"\u3000#abc\u00a0", RgbColor{170, 187, 204}},  // Unicode white space
      {"#a1B2c3", RgbColor{161, 178, 195}},
      {"#a1b2c3d4", RgbColor{161, 178, 195}},
      {"#a1b2c3zz", RgbColor{161, 178, 195}},      // the alpha pair is not read
      {"#a1b2c3\u00e9", RgbColor{161, 178, 195}},  // nine bytes, é unread
      {"#+f+f+f", RgbColor{15, 15, 15}},
      {"#ab+c00", RgbColor{171, 12, 0}},
      {"#+fff", std::nullopt},
      {"#+ff", std::nullopt},
      {"#+g0000", std::nullopt},
      {"#-10000", std::nullopt},
      {"#ff00\u00e9", std::nullopt},  // é in a read position
      {"#12 456", std::nullopt},
      {"#ggg", std::nullopt},
      {"#", std::nullopt},
      {"#abcd", std::nullopt},
      {"#12345", std::nullopt},
      {"#1234567", std::nullopt},
      {"#12345678", RgbColor{18, 52, 86}},
      {"#1234567890", std::nullopt},
      {"abc", std::nullopt},
      {"abcdef1", std::nullopt},
      {"rgb(1, 2, 3)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, rgb] : cases) {
    EXPECT_EQ(parse_hex_color(text), rgb) << text;
  }
}

TEST(ThemeCss, ColourCheckKeepsSheetSyntaxOut) {
  // No input equals this value, so getting it back can only mean that the input was refused.
  const std::string fallback = "#010203";
  // A text passes if, once trimmed, it starts with #, rgb or hsl in lower case, has at most 64
  // bytes and holds none of the characters refused below. Being a real colour is not required.
  // Semicolons, braces, quotes and slashes could end the declaration or start other syntax, and a
  // tab, a NUL or a non-ASCII letter inside the text is refused too.
  const std::pair<std::string, std::string> cases[] = {
      {" #abc ", "#abc"},
      {"\u2003#abc", "#abc"},
      {"#", "#"},
      {"#zz", "#zz"},  // not a colour, but harmless in a declaration
      {"rgb(1, 2, 3)", "rgb(1, 2, 3)"},
      {"rgba(0,0,0,.5)", "rgba(0,0,0,.5)"},
      {"hsl(120 50% 50%)", "hsl(120 50% 50%)"},
      {"rgb", "rgb"},
      {"#" + std::string(63, 'a'), "#" + std::string(63, 'a')},
      {"#" + std::string(64, 'a'), fallback},  // 65 bytes
      {"rg", fallback},
      {"RGB(1,2,3)", fallback},
      {"red", fallback},
      {"transparent", fallback},
      {"", fallback},
      {"   ", fallback},
      {"#fff;", fallback},
      {"#fff} body { x", fallback},
      {"#fff{", fallback},
      {"#fff\"", fallback},
      {"#fff'", fallback},
      {"url(#x)/", fallback},
      {"#ff/ff", fallback},
      {"#fff\t#000", fallback},
      {"#\u00e9", fallback},
      {std::string("#ff\0ff", 6), fallback},
  };
  for (const auto& [value, result] : cases) {
    EXPECT_EQ(css_color_or_default(value, fallback), result) << value;
  }
}

// The fallback spells its opacity .76 while computed results print 0.76, so the two cannot be
// confused even where the requested opacity is the same.
TEST(ThemeCss, TranslucentColours) {
  const std::string fallback = "rgba(8, 14, 22, .76)";
  struct Case {
    std::string colour;
    double alpha;
    std::string result;
  };
  // Three outcomes are covered. Hex is rewritten with the given opacity, which also replaces an
  // alpha pair of its own: #1D1E1D80 with 0.46 gives 29, 30, 29 and 0.46. Text that passes the
  // check but is not readable hex is returned trimmed and without opacity. Refused text gives the
  // fallback unchanged.
  const Case cases[] = {
      {"#fff", 0.9, "rgba(255, 255, 255, 0.9)"},
      {"#1d1e1d", 0.76, "rgba(29, 30, 29, 0.76)"},
      {"#1D1E1D80", 0.46, "rgba(29, 30, 29, 0.46)"},
      {"#070c13", 0.06, "rgba(7, 12, 19, 0.06)"},
      {"#ffffff", 0.1, "rgba(255, 255, 255, 0.1)"},
      {"#000", 0.5, "rgba(0, 0, 0, 0.5)"},
      {"#000", 1, "rgba(0, 0, 0, 1)"},
      {" rgb(1, 2, 3) ", 0.76, "rgb(1, 2, 3)"},
      {"hsl(1 2% 3%)", 0.3, "hsl(1 2% 3%)"},
      {"#zz", 0.3, "#zz"},
      {"red", 0.76, fallback},
      {"#fff;", 0.76, fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translucent_color(c.colour, c.alpha, fallback), c.result) << c.colour;
  }
}

TEST(ThemeCss, SelectionTextFollowsTheAccentsBrightness) {
  struct Case {
    std::string accent;
    std::string selection;
  };
  // Dark text is used from a weighted brightness of 150 upwards, white text below it. #f6c696 is
  // 246, 198, 150 and weighs about 206.9; #9b850c is 155, 133, 12 and weighs about 125.8. An
  // accent in rgb() form is used as the background, but its brightness is not read, so even white
  // gets white text. A refused name falls back to #4f8f78, which weighs about 121.2.
  const Case cases[] = {
      {"#f6c696", "background-color: #f6c696 !important; color: #201a18 !important;"},
      {"#9b850c", "background-color: #9b850c !important; color: #ffffff !important;"},
      // 0.299 * 150 + 0.587 * 150 + 0.114 * 150 = 150: bright enough.
      {"#969696", "background-color: #969696 !important; color: #201a18 !important;"},
      {"#959595", "background-color: #959595 !important; color: #ffffff !important;"},
      {"rgb(255, 255, 255)",
       "background-color: rgb(255, 255, 255) !important; color: #ffffff !important;"},
      {"white", "background-color: #4f8f78 !important; color: #ffffff !important;"},
  };
  for (const Case& c : cases) {
    ArtThemeMeta meta = preset_meta("wukong");
    meta.colors.accent = c.accent;
    // The closing brace and line feed are part of the searched text, so the rule may hold these
    // two declarations and no more.
    EXPECT_NE(
        build_art_theme_css("art-wukong", meta)
            .find("html[data-helmwise-theme=\"art-wukong\"] ::selection { " + c.selection + " }\n"),
        std::string::npos)
        << c.accent;
  }
}

}  // namespace
}  // namespace helmwise::appearance
