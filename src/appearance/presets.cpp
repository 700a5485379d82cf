/*
 * Keeps the built-in art themes as one constant table and turns its rows into lookups, colour sets
 * and list items for the page. The table is built on the first call to table() and then shared by
 * all readers, so the pointers and views handed out stay valid while the program runs. A list item
 * copies a row's texts into owned strings and carries the picture encoded as text; the JSON
 * writers then work from that item alone.
 */
#include "appearance/presets.h"

#include <array>
#include <cstddef>

#include "appearance/theme_image.h"
#include "common/record_fields.h"

namespace helmwise::appearance {

namespace pictures {
// Defined in the source the build generates from presets/.
extern const unsigned char wukong_webp[];
// The size is declared beside each array because the array has no bound here, so sizeof cannot
// give it.
extern const std::size_t wukong_webp_size;
extern const unsigned char firefly_jpg[];
extern const std::size_t firefly_jpg_size;
extern const unsigned char vault_office_jpg[];
extern const std::size_t vault_office_jpg_size;
}  // namespace pictures

namespace {

// Wraps the compiled-in bytes without copying them. A picture may contain zero bytes, so the
// length counts and no terminator is looked for.
std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pictures are the project's own drawings (scripts/make-theme-pictures).
constexpr std::string_view kAuthor = "Helmwise contributors";

// The local static is initialised once, on first use, even when several threads arrive together.
const std::array<PresetArt, 3>& table() {
  static const std::array<PresetArt, 3> presets{{
      {"wukong",
       "悟空 WUKONG",
       kAuthor,
       "MIT",
       "dark",
       "image/webp",
       bytes(pictures::wukong_webp, pictures::wukong_webp_size),
       {"#131313", "#1d1e1d", "#2a2a2a", "#f6c696", "#f8d4b0", "#f0f0f0", "#939393", "#3f3f3f"},
       0,
       0.5},
      {"firefly",
       "firefly",
       kAuthor,
       "MIT",
       "light",
       "image/jpeg",
       bytes(pictures::firefly_jpg, pictures::firefly_jpg_size),
       {"#2d507f", "#c4d8da", "#e9eaea", "#9b850c", "#746409", "#1c1c1d", "#696969", "#d3d3d3"},
       0.37,
       0.5},
      {"vault-office",
       "保险柜 办公室 卡通",
       kAuthor,
       "CC BY 4.0",
       "dark",
       "image/jpeg",
       bytes(pictures::vault_office_jpg, pictures::vault_office_jpg_size),
       {"#131313", "#1e1e1d", "#2b2b2a", "#d04f37", "#dc7b69", "#f0f0ef", "#939393", "#3f3f3f"},
       0.28,
       0.5},
  }};
  return presets;
}

}  // namespace

std::span<const PresetArt> preset_art_table() { return table(); }

// Compares the bare id byte for byte: "firefly" is found, "preset:firefly" and "Firefly" are not.
// Callers strip the prefix first.
const PresetArt* find_preset_art(std::string_view id) {
  for (const PresetArt& preset : table()) {
    if (preset.id == id) return &preset;
  }
  return nullptr;
}

// The mapping is by position, so the rows of the table must keep the member order of ArtColors.
// Two swapped entries would still compile and merely paint the wrong parts.
ArtColors preset_art_colors(const PresetArt& preset) {
  const auto& c = preset.colors;
  return ArtColors{std::string(c[0]), std::string(c[1]), std::string(c[2]), std::string(c[3]),
                   std::string(c[4]), std::string(c[5]), std::string(c[6]), std::string(c[7])};
}

std::vector<PresetTheme> build_preset_theme_list() {
  std::vector<PresetTheme> out;
  for (const PresetArt& preset : table()) {
    // The prefix joins the row's id, as in "preset:" and "firefly" giving "preset:firefly", the
    // form parse_theme_id takes apart again.
    out.push_back(PresetTheme{
        .id = std::string(kPresetThemePrefix) + std::string(preset.id),
        .name = std::string(preset.name),
        .author = std::string(preset.author),
        .license = std::string(preset.license),
        .appearance = std::string(preset.appearance),
        .colors = preset_art_colors(preset),
        .previewDataUrl = image_data_url(preset.mime, preset.image),
    });
  }
  return out;
}

std::vector<PresetTheme> list_preset_themes_task() { return build_preset_theme_list(); }

json::Value preset_theme_value(const PresetTheme& theme) {
  static constexpr auto kFields = json::record(
      "PresetTheme", json::field("id", &PresetTheme::id), json::field("name", &PresetTheme::name),
      json::field("author", &PresetTheme::author), json::field("license", &PresetTheme::license),
      json::field("appearance", &PresetTheme::appearance),
      json::field("colors", &PresetTheme::colors, write_preset_theme_colors),
      json::field("previewDataUrl", &PresetTheme::previewDataUrl));
  return json::write(theme, kFields);
}

std::string write_preset_theme(const PresetTheme& theme) {
  // With -1 the text has no line breaks or indentation. The replace handler turns invalid UTF-8
  // into the replacement character where the default would throw.
  return preset_theme_value(theme).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace helmwise::appearance
