#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appearance/art_colors.h"

namespace helmwise::appearance {

// The fixed sheets of the keys "focus" and "custom". Every rule selects on
// html[data-helmwise-theme="<key>"], so a sheet left behind by an earlier
// theme styles nothing.
std::string_view focus_theme_css();
std::string_view custom_theme_css();

// The art sheet of an art theme (a preset or a gallery pack), filled from
// its colours, tone and focus point. Colours that fail the checks below
// fall back to fixed values, so a broken pack still yields a whole sheet.
std::string build_art_theme_css(std::string_view key, const ArtThemeMeta& meta);

// The trimmed value when it is 1-64 bytes, starts with "#" (or "rgb"/"hsl")
// and holds only ASCII letters, digits, blanks and "#%(),-."; else the
// default. This keeps anything that could close a declaration or a rule
// out of the sheet; it does not check that the text is a real colour.
std::string css_color_or_default(std::string_view value, std::string_view fallback);

struct RgbColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  bool operator==(const RgbColor&) const = default;
};

// "#rgb", "#rrggbb" or "#rrggbbaa" (the alpha pair is not read), trimmed,
// digits of either case; a pair may also be "+" and one digit.
std::optional<RgbColor> parse_hex_color(std::string_view value);

// A hex colour as "rgba(r, g, b, alpha)"; any other colour as
// css_color_or_default gives it, without the opacity.
std::string translucent_color(std::string_view colour, double alpha, std::string_view fallback);

enum class ArtTone { Dark, Light };

// "dark" and "light" decide by themselves; any other appearance leaves it to
// the background's brightness (an unreadable background is dark).
ArtTone art_theme_tone(const ArtThemeMeta& meta);

// A focus value as the whole percentage of background-position: clamped to
// 0..100, halves rounded away from zero, NaN as 0.
int focus_percent(double value);

}  // namespace helmwise::appearance
