// The colour checks on arbitrary bytes: no crash, nothing that could close a
// declaration or a rule gets through, and a theme built from the bytes still
// yields a sheet of the fixed shape.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "appearance/theme_css.h"

namespace {

bool sheet_safe(std::string_view text) {
  return text.find_first_of(";{}\"'/\\<>\n\r\t") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmwise::appearance;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string fallback = "#0b1118";

  std::string checked = css_color_or_default(text, fallback);
  if (checked != fallback && (!sheet_safe(checked) || checked.empty() || checked.size() > 64)) {
    std::abort();
  }
  if (!sheet_safe(translucent_color(text, 0.5, fallback))) std::abort();
  (void)parse_hex_color(text);

  static const std::size_t lines = [] {
    std::string sheet = build_art_theme_css("art-x", default_art_theme_meta());
    return static_cast<std::size_t>(std::count(sheet.begin(), sheet.end(), '\n'));
  }();
  ArtThemeMeta meta = default_art_theme_meta();
  meta.appearance = "auto";
  meta.colors =
      ArtColors{std::string(text), std::string(text), std::string(text), std::string(text),
                std::string(text), std::string(text), std::string(text), std::string(text)};
  std::string sheet = build_art_theme_css("art-x", meta);
  if (static_cast<std::size_t>(std::count(sheet.begin(), sheet.end(), '\n')) != lines) std::abort();
  if (std::count(sheet.begin(), sheet.end(), '{') != 15) std::abort();
  return 0;
}
