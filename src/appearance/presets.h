#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appearance/art_colors.h"

namespace helmwise::appearance {

// A preset's theme id is this prefix and its entry's id.
inline constexpr std::string_view kPresetThemePrefix = "preset:";

// One built-in art theme. The table is static and read-only; the picture is
// compiled into the program.
struct PresetArt {
  std::string_view id;
  std::string_view name;
  std::string_view author;
  std::string_view license;
  std::string_view appearance;
  std::string_view mime;
  std::string_view image;
  std::array<std::string_view, 8> colors;  // in ArtColors order
  double focusX;
  double focusY;
};

// "wukong", "firefly", "vault-office", in this order.
std::span<const PresetArt> preset_art_table();
// The entry with this id, or nullptr.
const PresetArt* find_preset_art(std::string_view id);
ArtColors preset_art_colors(const PresetArt& preset);

// The list item the page shows for one preset.
struct PresetTheme {
  std::string id;  // "preset:" and the entry's id
  std::string name;
  std::string author;
  std::string license;
  std::string appearance;
  ArtColors colors;
  std::string previewDataUrl;  // the whole picture as a data URL

  bool operator==(const PresetTheme&) const = default;
};

// The three items in table order; every call copies the texts and encodes
// the pictures anew.
std::vector<PresetTheme> build_preset_theme_list();
// The blocking work of listing the presets; it cannot fail.
std::vector<PresetTheme> list_preset_themes_task();

json::Value preset_theme_value(const PresetTheme& theme);
// Compact, keys in the order of the record above.
std::string write_preset_theme(const PresetTheme& theme);

}  // namespace helmwise::appearance
