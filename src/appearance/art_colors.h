#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "os/result.h"

namespace helmwise::appearance {

// The colour set of an art theme: CSS colour texts, normally "#" and six
// hexadecimal digits. The readers keep any text; the style-sheet builder
// checks them before use.
struct ArtColors {
  std::string background;
  std::string panel;
  std::string panelAlt;
  std::string accent;
  std::string highlight;
  std::string text;
  std::string muted;
  std::string line;

  bool operator==(const ArtColors&) const = default;
};

enum class ArtColorsField { Background, Panel, PanelAlt, Accent, Highlight, Text, Muted, Line };

// The description of an art theme (a preset or a gallery pack's meta.json).
struct ArtThemeMeta {
  std::string name;
  std::string author;
  std::string license;
  std::string appearance;  // "dark", "light", or another word: the background decides
  double focusX = 0.5;     // 0 = left edge, 1 = right edge
  double focusY = 0.5;     // 0 = top, 1 = bottom
  ArtColors colors;
  std::string storedFile;  // the picture's file name in the theme's folder; empty for presets
  std::string mime;

  bool operator==(const ArtThemeMeta&) const = default;
};

enum class ArtThemeMetaField {
  Name,
  Author,
  License,
  Appearance,
  FocusX,
  FocusY,
  Colors,
  StoredFile,
  Mime,
};

ArtColors default_art_colors();
ArtThemeMeta default_art_theme_meta();

// Exact, case-sensitive matches of the JSON keys; nullopt for any other key.
std::optional<ArtColorsField> identify_art_colors_field(std::string_view key);
std::optional<ArtThemeMetaField> identify_art_theme_meta_field(std::string_view key);

// ---- Readers ---------------------------------------------------------------
//
// Every key left out keeps its default; unknown keys are skipped. An object
// names a key once, an array gives the colours in declared order (at most
// eight). A failure is the JSON reader's text; callers wrap it.

Result<ArtColors> read_art_colors(std::string_view text);
// From a value already parsed (a pack's theme.json, the gallery list).
Result<ArtColors> visit_art_colors_object(const json::Value& value);
Result<ArtColors> visit_art_colors_array(const json::Value& value);
// An object or an array, as the two above.
Result<ArtColors> visit_art_colors(const json::Value& value);
// The text of a theme's meta.json.
Result<ArtThemeMeta> read_art_theme_meta(std::string_view text);

// ---- Writers ---------------------------------------------------------------
//
// Keys in declared order; bytes that are not UTF-8 are written as U+FFFD.

json::Value art_colors_value(const ArtColors& colors);
std::string write_art_colors(const ArtColors& colors);         // compact
std::string write_art_colors_pretty(const ArtColors& colors);  // two-space indentation
// The colors key of a preset list item: always an object.
json::Value write_preset_theme_colors(const ArtColors& colors);
// The colors key of a gallery list item: null when the pack gave none.
json::Value write_gallery_theme_colors(const std::optional<ArtColors>& colors);
// The colors key of meta.json, which is written pretty as a whole.
json::Value write_theme_meta_colors(const ArtColors& colors);

json::Value art_theme_meta_value(const ArtThemeMeta& meta);
// The file form of meta.json: two-space indentation and one final "\n".
std::string write_art_theme_meta(const ArtThemeMeta& meta);

}  // namespace helmwise::appearance
