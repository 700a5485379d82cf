/*
 * Turns theme text into a checked ThemeId and a ThemeId into the key the style sheets select on.
 * Both directions are pure functions of their argument, and text that is no theme id ends as
 * nullopt before a key is made.
 */
#include "appearance/theme_id.h"

#include "appearance/presets.h"

namespace helmwise::appearance {

bool is_gallery_version_id(std::string_view id) {
  constexpr std::string_view prefix = "ver_";
  // The size test rejects a bare "ver_", which the loop below would accept because it has nothing
  // to look at.
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return false;
  for (char c : id.substr(prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<ThemeId> parse_theme_id(std::string_view text) {
  if (text == "official") return ThemeId{ThemeKind::Official, ""};
  if (text == "focus") return ThemeId{ThemeKind::Focus, ""};
  if (text == "custom") return ThemeId{ThemeKind::Custom, ""};
  if (text.starts_with(kPresetThemePrefix)) {
    std::string_view id = text.substr(kPresetThemePrefix.size());
    if (find_preset_art(id) == nullptr) return std::nullopt;
    return ThemeId{ThemeKind::Preset, std::string(id)};
  }
  if (text.starts_with(kGalleryThemePrefix)) {
    std::string_view id = text.substr(kGalleryThemePrefix.size());
    // Only the form is checked; whether that version is installed is not known here, unlike a
    // preset, which must be in the table.
    if (!is_gallery_version_id(id)) return std::nullopt;
    return ThemeId{ThemeKind::Gallery, std::string(id)};
  }
  return std::nullopt;
}

std::optional<std::string> theme_key(const ThemeId& id) {
  switch (id.kind) {
    case ThemeKind::Official:
      return std::nullopt;
    case ThemeKind::Focus:
      return "focus";
    case ThemeKind::Custom:
      return "custom";
    case ThemeKind::Preset:
      return "art-" + id.name;
    case ThemeKind::Gallery: {
      std::string_view version = id.name;
      // "ver_ab12" becomes "art-g-ab12". A ThemeId can also be built without parse_theme_id, so
      // the prefix is tested before it is cut.
      if (version.starts_with("ver_")) version.remove_prefix(4);
      return "art-g-" + std::string(version);
    }
  }
  return std::nullopt;
}

bool is_art_theme(ThemeKind kind) {
  return kind == ThemeKind::Preset || kind == ThemeKind::Gallery;
}

}  // namespace helmwise::appearance
