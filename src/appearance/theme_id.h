#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "appearance/presets.h"
#include "codex_app/theme_payload.h"

namespace helmwise::appearance {

// Every look Helmwise can give the Codex app.
enum class ThemeKind {
  Official,  // no styling; Codex starts the normal way
  Focus,     // the fixed dark focus sheet, no picture
  Custom,    // the user's imported picture with the fixed custom sheet
  Preset,    // one of the built-in art themes
  Gallery,   // an installed or downloadable theme pack version
};

struct ThemeId {
  ThemeKind kind = ThemeKind::Official;
  // The preset id or the gallery version id; empty for the other kinds.
  std::string name;

  bool operator==(const ThemeId&) const = default;
};

inline constexpr std::string_view kGalleryThemePrefix = "gallery:";

// A gallery version id: "ver_" and one or more lower-case letters and digits.
bool is_gallery_version_id(std::string_view id);

// Compared byte for byte: "official", "focus", "custom", "preset:" and one
// of the table's preset ids, or "gallery:" and a version id. Anything else
// (other case, blanks, an unknown preset) is no theme id.
std::optional<ThemeId> parse_theme_id(std::string_view text);

// The value the style sheets select on in the Codex page: "focus",
// "custom", "art-" and the preset id, "art-g-" and the version id without
// its "ver_". None for the official look, which writes nothing.
std::optional<std::string> theme_key(const ThemeId& id);

// True for the kinds described by an ArtThemeMeta and a picture.
bool is_art_theme(ThemeKind kind);

using ThemeInjection = ::helmwise::ThemeInjection;

}  // namespace helmwise::appearance
