#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appearance/art_colors.h"
#include "common/strict_json.h"
#include "helmwise/build_config.h"
#include "os/result.h"

namespace helmwise::appearance {

// The maker's theme service. A build setting with no override: a theme pack
// is only ever fetched from here.
inline constexpr std::string_view kThemeGalleryBase = build::kThemeGalleryBase;

inline constexpr std::string_view kInvalidThemeVersionId = "主题版本标识不合法";

// One pack of the online gallery, as the themes view lists it.
struct GalleryTheme {
  std::string versionId;
  std::string themeId;
  std::string name;
  std::string author;
  std::string license;
  std::uint64_t downloads = 0;
  std::uint64_t packageBytes = 0;
  std::optional<std::string> appearance;
  std::optional<ArtColors> colors;
  bool downloaded = false;

  bool operator==(const GalleryTheme&) const = default;
};

// "ver_" and lower-case letters or digits, 12 to 68 bytes in all: the only
// form in which a gallery theme reaches a path or a request.
Status validate_theme_version_id(std::string_view id);

// <state folder>/themes/gallery/<version id>. Checks nothing: callers
// validate the id first.
std::filesystem::path gallery_theme_dir(const std::filesystem::path& state_dir,
                                        std::string_view version_id);
// <state folder>/themes/gallery, which holds the installed versions.
std::filesystem::path gallery_root_dir(const std::filesystem::path& state_dir);

// A version counts as installed once its meta.json exists, whatever it
// holds; whether it loads is judged when it is applied.
bool gallery_version_installed(const std::filesystem::path& version_dir);

// The list item read from one element of the service's `items`; nullopt when
// the element has no valid version id. `downloaded` is left false.
std::optional<GalleryTheme> gallery_theme_from_item(const json::Value& item);

// The 24 most popular packs, in the service's order, each marked when its
// meta.json lies in the state folder. `base` is the service; tests point it
// at a loopback server.
Result<std::vector<GalleryTheme>> fetch_gallery_themes(std::string_view base = kThemeGalleryBase);

json::Value gallery_theme_value(const GalleryTheme& theme);
// Compact, keys in the order of the record above.
std::string write_gallery_theme(const GalleryTheme& theme);

}  // namespace helmwise::appearance
