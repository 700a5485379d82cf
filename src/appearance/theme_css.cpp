/*
 * Supplies the style text that gives the Codex page its look: two fixed sheets returned as they
 * stand, and one template filled for each art theme. For an art theme the tone is settled first,
 * then the theme's colours pass through css_color_or_default or translucent_color, and the
 * resulting slots are written into the template. Colour text is therefore checked before it
 * becomes CSS, and a colour that fails is replaced without failing the theme. Nothing here keeps
 * changing state, so the functions may be called in any order.
 */
#include "appearance/theme_css.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "common/utf8.h"

namespace helmwise::appearance {
namespace {

// The sheets below select names of the Codex app's own page exactly as it
// builds them; they are constant text, not generated.

constexpr std::string_view kFocusSheet = R"css(
html[data-helmwise-theme="focus"] { color-scheme: dark !important; }
html[data-helmwise-theme="focus"] body,
html[data-helmwise-theme="focus"] main.main-surface { background-color: #11151b !important; color: #e6e9ee !important; }
html[data-helmwise-theme="focus"] aside.app-shell-left-panel { background-color: #191f28 !important; border-color: #303846 !important; color: #e6e9ee !important; }
html[data-helmwise-theme="focus"] .composer-surface-chrome { background-color: #202732 !important; border-color: #3a4554 !important; box-shadow: 0 10px 32px rgba(0,0,0,.24) !important; }
html[data-helmwise-theme="focus"] main.main-surface h1,
html[data-helmwise-theme="focus"] main.main-surface h2,
html[data-helmwise-theme="focus"] main.main-surface h3,
html[data-helmwise-theme="focus"] main.main-surface p { color: #e6e9ee !important; }
html[data-helmwise-theme="focus"] ::selection { background-color: #477a67 !important; color: #ffffff !important; }
)css";

// The picture arrives through the custom property --helmwise-art, which this sheet reads but does
// not set. It is painted once, on the body, so the large surfaces above it have translucent or
// transparent backgrounds; an opaque one would hide it. Many rules have a twin in kArtTemplate,
// which is separate text and does not follow a change made here.
constexpr std::string_view kCustomSheet = R"css(
html[data-helmwise-theme="custom"] { color-scheme: dark !important; background-color: #0b1118 !important; }
html[data-helmwise-theme="custom"] body {
  min-height: 100vh !important;
  background-color: #0b1118 !important;
  background-image: var(--helmwise-art) !important;
  background-position: center center !important;
  background-size: cover !important;
  background-repeat: no-repeat !important;
  background-attachment: fixed !important;
  color: #f4f7fb !important;
}
html[data-helmwise-theme="custom"] aside.app-shell-left-panel {
  color: #f4f7fb !important;
  background: linear-gradient(90deg, rgba(8, 14, 22, .76), rgba(8, 14, 22, .46)) !important;
  border-color: rgba(255, 255, 255, .14) !important;
  box-shadow: inset -1px 0 rgba(255, 255, 255, .08) !important;
  backdrop-filter: blur(10px) saturate(1.06) !important;
}
html[data-helmwise-theme="custom"] aside.app-shell-left-panel button,
html[data-helmwise-theme="custom"] aside.app-shell-left-panel a,
html[data-helmwise-theme="custom"] aside.app-shell-left-panel [class*="text-token"],
html[data-helmwise-theme="custom"] aside.app-shell-left-panel svg {
  color: rgba(244, 247, 251, .90) !important;
}
html[data-helmwise-theme="custom"] main.main-surface {
  color: #f4f7fb !important;
  background: linear-gradient(90deg, rgba(7, 12, 19, .22), rgba(7, 12, 19, .06) 52%, rgba(7, 12, 19, .16)) !important;
  border: 0 !important;
  box-shadow: none !important;
}
html[data-helmwise-theme="custom"] main.main-surface > header.app-header-tint,
html[data-helmwise-theme="custom"] main.main-surface [role="main"],
html[data-helmwise-theme="custom"] main.main-surface .app-shell-main-content-frame,
html[data-helmwise-theme="custom"] main.main-surface .app-shell-main-content-top-fade,
html[data-helmwise-theme="custom"] main.main-surface .thread-scroll-container .bg-gradient-to-t.from-token-main-surface-primary {
  background: transparent !important;
  box-shadow: none !important;
}
html[data-helmwise-theme="custom"] main.main-surface .app-shell-main-content-top-fade { display: none !important; }
html[data-helmwise-theme="custom"] main.main-surface [class~="bg-token-main-surface-primary"][class~="h-full"][class~="w-full"] {
  background: rgba(246, 248, 251, .90) !important;
  box-shadow: 0 10px 28px rgba(0, 0, 0, .18), inset 0 0 0 1px rgba(255, 255, 255, .22) !important;
  backdrop-filter: blur(8px) saturate(1.04) !important;
}
html[data-helmwise-theme="custom"] main.main-surface [class*="_homeUtilityBar_"] {
  color: #eef3f8 !important;
  background: rgba(15, 23, 33, .78) !important;
  border-color: rgba(255, 255, 255, .15) !important;
  box-shadow: none !important;
  backdrop-filter: blur(10px) saturate(1.04) !important;
}
html[data-helmwise-theme="custom"] main.main-surface [class*="_homeUtilityBar_"] * { color: inherit !important; }
html[data-helmwise-theme="custom"] .composer-surface-chrome {
  color: #eef3f8 !important;
  background: rgba(15, 23, 33, .84) !important;
  border-color: rgba(255, 255, 255, .18) !important;
  box-shadow: 0 12px 34px rgba(0, 0, 0, .28), inset 0 0 0 1px rgba(255, 255, 255, .07) !important;
  backdrop-filter: blur(12px) saturate(1.04) !important;
}
html[data-helmwise-theme="custom"] .composer-surface-chrome button:not([class~="bg-token-foreground"]),
html[data-helmwise-theme="custom"] .composer-surface-chrome input,
html[data-helmwise-theme="custom"] .composer-surface-chrome textarea,
html[data-helmwise-theme="custom"] .composer-surface-chrome [contenteditable="true"],
html[data-helmwise-theme="custom"] .composer-surface-chrome [class*="text-token"],
html[data-helmwise-theme="custom"] .composer-surface-chrome svg {
  color: rgba(238, 243, 248, .88) !important;
}
html[data-helmwise-theme="custom"] [class~="group/application-menu-top-bar"],
html[data-helmwise-theme="custom"] [class~="group/application-menu-top-bar"] button,
html[data-helmwise-theme="custom"] [class~="group/application-menu-top-bar"] svg {
  color: rgba(244, 247, 251, .88) !important;
}
html[data-helmwise-theme="custom"] main.main-surface h1,
html[data-helmwise-theme="custom"] main.main-surface h2,
html[data-helmwise-theme="custom"] main.main-surface h3,
html[data-helmwise-theme="custom"] main.main-surface .heading-xl,
html[data-helmwise-theme="custom"] main.main-surface .heading-xl * {
  color: #f4f7fb !important;
  text-shadow: 0 1px 3px rgba(0, 0, 0, .56) !important;
}
html[data-helmwise-theme="custom"] ::selection { background-color: #4f8f78 !important; color: #ffffff !important; }
)css";

// The art sheet has the rules of the custom sheet; "{N}" marks slot N,
// filled by build_art_theme_css ({0} is the theme selector, {16} a whole
// text-shadow declaration).
constexpr std::string_view kArtTemplate = R"css(
{0} { color-scheme: {1} !important; background-color: {2} !important; }
{0} body {
  min-height: 100vh !important;
  background-color: {2} !important;
  background-image: var(--helmwise-art) !important;
  background-position: {3}% {4}% !important;
  background-size: cover !important;
  background-repeat: no-repeat !important;
  background-attachment: fixed !important;
  color: {5} !important;
}
{0} aside.app-shell-left-panel {
  color: {5} !important;
  background: linear-gradient(90deg, {6}, {7}) !important;
  border-color: {8} !important;
  box-shadow: inset -1px 0 {9} !important;
  backdrop-filter: blur(10px) saturate(1.06) !important;
}
{0} aside.app-shell-left-panel button,
{0} aside.app-shell-left-panel a,
{0} aside.app-shell-left-panel [class*="text-token"],
{0} aside.app-shell-left-panel svg {
  color: {10} !important;
}
{0} main.main-surface {
  color: {5} !important;
  background: linear-gradient(90deg, {11}, {12} 52%, {13}) !important;
  border: 0 !important;
  box-shadow: none !important;
}
{0} main.main-surface > header.app-header-tint,
{0} main.main-surface [role="main"],
{0} main.main-surface .app-shell-main-content-frame,
{0} main.main-surface .app-shell-main-content-top-fade,
{0} main.main-surface .thread-scroll-container .bg-gradient-to-t.from-token-main-surface-primary {
  background: transparent !important;
  box-shadow: none !important;
}
{0} main.main-surface .app-shell-main-content-top-fade { display: none !important; }
{0} main.main-surface [class~="bg-token-main-surface-primary"][class~="h-full"][class~="w-full"] {
  background: rgba(246, 248, 251, .90) !important;
  box-shadow: 0 10px 28px rgba(0, 0, 0, .18), inset 0 0 0 1px rgba(255, 255, 255, .22) !important;
  backdrop-filter: blur(8px) saturate(1.04) !important;
}
{0} main.main-surface [class*="_homeUtilityBar_"] {
  color: {5} !important;
  background: {14} !important;
  border-color: {8} !important;
  box-shadow: none !important;
  backdrop-filter: blur(10px) saturate(1.04) !important;
}
{0} main.main-surface [class*="_homeUtilityBar_"] * { color: inherit !important; }
{0} .composer-surface-chrome {
  color: {5} !important;
  background: {15} !important;
  border-color: {8} !important;
  box-shadow: 0 12px 34px rgba(0, 0, 0, .28), inset 0 0 0 1px {9} !important;
  backdrop-filter: blur(12px) saturate(1.04) !important;
}
{0} .composer-surface-chrome button:not([class~="bg-token-foreground"]),
{0} .composer-surface-chrome input,
{0} .composer-surface-chrome textarea,
{0} .composer-surface-chrome [contenteditable="true"],
{0} .composer-surface-chrome [class*="text-token"],
{0} .composer-surface-chrome svg {
  color: {10} !important;
}
{0} [class~="group/application-menu-top-bar"],
{0} [class~="group/application-menu-top-bar"] button,
{0} [class~="group/application-menu-top-bar"] svg {
  color: {10} !important;
}
{0} main.main-surface h1,
{0} main.main-surface h2,
{0} main.main-surface h3,
{0} main.main-surface .heading-xl,
{0} main.main-surface .heading-xl * {
  color: {5} !important;
  {16}
}
{0} ::selection { background-color: {17} !important; color: {18} !important; }
)css";

// The empty braces are replaced by build_art_theme_css before fill_template runs. They hold no
// number, so fill_template would copy them unchanged.
constexpr std::string_view kThemeSelector = "html[data-helmwise-theme=\"{}\"]";

// The two tones differ in blur radius as well as in colour and opacity, so the slot carries the
// property name and semicolon too, not just a colour.
constexpr std::string_view kDarkTextShadow =
    "text-shadow: 0 1px 3px rgba(0, 0, 0, .56) !important;";
constexpr std::string_view kLightTextShadow =
    "text-shadow: 0 1px 2px rgba(255, 255, 255, .35) !important;";

// Gives 0 to 15, or -1 for any other character. Callers test for the negative result before they
// calculate, because -1 would otherwise enter the sum as if it were a digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters as one component: two hex digits, or "+" and one digit
// (the sign a numeric parser accepts before a single digit).
std::optional<std::uint8_t> hex_pair(char a, char b) {
  // The sign counts only in the first place: "+7" gives 7, while "7+" goes on to the two-digit
  // case and fails there.
  if (a == '+') {
    int d = hex_digit(b);
    if (d < 0) return std::nullopt;
    return static_cast<std::uint8_t>(d);
  }
  int hi = hex_digit(a), lo = hex_digit(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  // "f6" gives 15 * 16 + 6 = 246. The largest pair, "ff", gives 255, so the cast loses nothing.
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

// Lists what is allowed, not what is forbidden. Semicolon, braces, quotes, colon, slash and
// backslash are absent, so a colour value cannot end its declaration, open a comment or start an
// escape. Bytes outside ASCII fail too. Each character added here widens what a theme pack can put
// into the sheet.
bool is_sheet_safe_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ':
    case '#':
    case '%':
    case '(':
    case ')':
    case ',':
    case '-':
    case '.':
      return true;
    default:
      return false;
  }
}

// The weights add up to 1, so the result stays on the 0 to 255 scale of the components. Green
// counts most and blue least: "#f6c696" is 246, 198, 150 and gives 73.6 + 116.2 + 17.1, about 207.
double brightness(const RgbColor& rgb) {
  return 0.299 * rgb.red + 0.587 * rgb.green + 0.114 * rgb.blue;
}

// The shortest decimal text that reads back as the same double (0.76, 0.5).
std::string shortest_decimal(double value) {
  // Without a precision argument std::to_chars writes the shortest text that reads back exactly,
  // and that fits easily into 32 characters. It ignores the locale, so the separator is a point
  // even where the system uses a comma, which CSS would not accept inside a number.
  std::array<char, 32> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

// Replaces each "{N}" of the template by slot N. The rule braces of the sheet
// never enclose digits alone, so they pass through unchanged.
std::string fill_template(std::string_view tmpl, const std::array<std::string, 19>& slots) {
  std::string out;
  out.reserve(tmpl.size() * 2);
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{') {
      // Reads ahead without moving i. If the braces turn out not to be a slot, the code below
      // copies just the "{" and the scan continues with the next character.
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < tmpl.size() && tmpl[j] >= '0' && tmpl[j] <= '9') n = n * 10 + (tmpl[j++] - '0');
      // A slot needs at least one digit, a closing brace directly after the digits and a number
      // below 19. "{16}" leaves n at 16 and j on the "}"; "{ color" has no digit and "{19}" is out
      // of range, so both are copied as text.
      if (j > i + 1 && j < tmpl.size() && tmpl[j] == '}' && n < slots.size()) {
        out += slots[n];
        // Moves to the closing brace, and the loop's own step then passes it. The inserted text is
        // not scanned again, so braces inside a slot value are never taken for another slot.
        i = j;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

}  // namespace

std::string_view focus_theme_css() { return kFocusSheet; }
std::string_view custom_theme_css() { return kCustomSheet; }

// Length is counted in bytes after trimming. "rgb(1, 2, 3)" passes, "red" fails on its start and
// "#12;" fails on the semicolon. The fallback is returned without any check, so callers must pass
// text that is fit for the sheet.
std::string css_color_or_default(std::string_view value, std::string_view fallback) {
  std::string_view trimmed = trim_unicode(value);
  bool passes =
      !trimmed.empty() && trimmed.size() <= 64 &&
      (trimmed.starts_with('#') || trimmed.starts_with("rgb") || trimmed.starts_with("hsl"));
  // Also leaves at once when the length or start test has already failed, so a rejected value is
  // not scanned.
  for (char c : trimmed) {
    if (!passes) break;
    passes = is_sheet_safe_char(c);
  }
  return std::string(passes ? trimmed : fallback);
}

// Reads only the "#" forms; "rgb(...)" and "hsl(...)" give nullopt even though
// css_color_or_default lets them through. Callers must therefore expect a usable colour whose
// components are unknown.
std::optional<RgbColor> parse_hex_color(std::string_view value) {
  std::string_view text = trim_unicode(value);
  if (!text.starts_with('#')) return std::nullopt;
  if (text.size() == 4) {
    int r = hex_digit(text[1]), g = hex_digit(text[2]), b = hex_digit(text[3]);
    if (r < 0 || g < 0 || b < 0) return std::nullopt;
    // A short digit stands for itself doubled, and d * 17 equals d * 16 + d. "#1a0" becomes 17,
    // 170, 0, the same as "#11aa00", and "f" reaches 255.
    return RgbColor{static_cast<std::uint8_t>(r * 17), static_cast<std::uint8_t>(g * 17),
                    static_cast<std::uint8_t>(b * 17)};
  }
  if (text.size() == 7 || text.size() == 9) {
    // Bytes outside ASCII never make a digit or "+", so a multi-byte
    // character in a read position fails here.
    auto r = hex_pair(text[1], text[2]);
    // The three pairs are read first and judged together, so one bad pair rejects the colour and
    // no partly read result gets out.
    auto g = hex_pair(text[3], text[4]);
    auto b = hex_pair(text[5], text[6]);
    if (!r || !g || !b) return std::nullopt;
    return RgbColor{*r, *g, *b};
  }
  return std::nullopt;
}

// "#2a2a2a" with 0.76 becomes "rgba(42, 42, 42, 0.76)", while "rgb(42, 42, 42)" comes back
// unchanged and stays opaque. The fallback already contains its own opacity, so alpha has no
// effect on it.
std::string translucent_color(std::string_view colour, double alpha, std::string_view fallback) {
  if (auto rgb = parse_hex_color(colour)) {
    return "rgba(" + std::to_string(rgb->red) + ", " + std::to_string(rgb->green) + ", " +
           std::to_string(rgb->blue) + ", " + shortest_decimal(alpha) + ")";
  }
  return css_color_or_default(colour, fallback);
}

// The two words are compared exactly, so "Dark" is not recognised and the background decides.
// There "#777777" gives 119 and is dark, and "#888888" gives 136 and is light.
ArtTone art_theme_tone(const ArtThemeMeta& meta) {
  if (meta.appearance == "dark") return ArtTone::Dark;
  if (meta.appearance == "light") return ArtTone::Light;
  auto rgb = parse_hex_color(meta.colors.background);
  if (!rgb) return ArtTone::Dark;
  return brightness(*rgb) < 128 ? ArtTone::Dark : ArtTone::Light;
}

int focus_percent(double value) {
  // Must come before the comparisons: both are false for NaN, which would then reach the cast to
  // int, where its result is undefined.
  if (std::isnan(value)) return 0;
  if (value > 1) return 100;
  if (value < 0) value = 0;
  // The bounds above also catch infinities, so the product lies between 0 and 100. Rounding
  // matters because 0.29 * 100 comes out slightly below 29 in binary, and a bare cast would give
  // 28.
  return static_cast<int>(std::round(value * 100));
}

// Builds the selector and the slot values, then fills the template once. The tone selects the
// colour scheme, the tint over the main surface, the opacity of several layers and the heading
// shadow; the other colours come from the theme or from fixed defaults.
std::string build_art_theme_css(std::string_view key, const ArtThemeMeta& meta) {
  const bool dark = art_theme_tone(meta) == ArtTone::Dark;
  const ArtColors& c = meta.colors;
  // Both tints are hex colours that parse, so translucent_color always returns its rgba form for
  // them and the fallback passed along is never used.
  const std::string_view tint = dark ? "#070c13" : "#ffffff";
  // Kept as numbers for the choice of selection text in the last slot. The accent itself is
  // written separately as text, so an "rgb(...)" accent still colours the selection although it
  // cannot be measured here.
  auto accent = parse_hex_color(c.accent);

  std::string selector(kThemeSelector);
  // The key goes in verbatim: "art-firefly" gives html[data-helmwise-theme="art-firefly"]. The
  // value on the page must be the same text, or no rule matches.
  selector.replace(selector.find("{}"), 2, key);

  // The position in this list is the slot number in the template, so an entry inserted in the
  // middle shifts all that follow. The last one picks dark selection text from an accent
  // brightness of 150 upwards: "#f6c696" at about 207 gets "#201a18", "#d04f37" at about 115 gets
  // white, and so does an accent that cannot be parsed.
  std::array<std::string, 19> slots = {
      selector,
      dark ? "dark" : "light",
      css_color_or_default(c.background, "#0b1118"),
      std::to_string(focus_percent(meta.focusX)),
      std::to_string(focus_percent(meta.focusY)),
      css_color_or_default(c.text, "#f4f7fb"),
      translucent_color(c.panel, dark ? 0.76 : 0.88, "rgba(8, 14, 22, .76)"),
      translucent_color(c.panel, dark ? 0.46 : 0.62, "rgba(8, 14, 22, .46)"),
      translucent_color(c.line, 0.5, "rgba(255, 255, 255, .14)"),
      translucent_color(c.line, 0.3, "rgba(255, 255, 255, .08)"),
      translucent_color(c.text, 0.9, "rgba(244, 247, 251, .90)"),
      translucent_color(tint, dark ? 0.22 : 0.3, ""),
      translucent_color(tint, dark ? 0.06 : 0.1, ""),
      translucent_color(tint, dark ? 0.16 : 0.18, ""),
      translucent_color(c.panel, 0.78, "rgba(15, 23, 33, .78)"),
      translucent_color(c.panelAlt, 0.84, "rgba(15, 23, 33, .84)"),
      std::string(dark ? kDarkTextShadow : kLightTextShadow),
      css_color_or_default(c.accent, "#4f8f78"),
      accent && brightness(*accent) >= 150 ? "#201a18" : "#ffffff",
  };
  return fill_template(kArtTemplate, slots);
}

}  // namespace helmwise::appearance
