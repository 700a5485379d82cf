#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "appearance/art_colors.h"
#include "appearance/gallery.h"
#include "common/strict_json.h"
#include "os/result.h"

namespace helmwise::appearance {

// An art theme ready to be styled: a preset, or an installed gallery version.
struct PreparedArtTheme {
  std::string key;  // "art-<preset id>" or "art-g-<version id without ver_>"
  ArtThemeMeta meta;
  std::string image;  // the whole background picture
};

// Limits of a theme pack: whatever a pack claims, no more is held or read.
inline constexpr std::size_t kThemePackMaxBytes = 50331648;  // 48 MiB
inline constexpr std::size_t kThemePackMaxEntries = 64;
inline constexpr std::size_t kThemeJsonMaxBytes = 1048576;
inline constexpr std::size_t kThemeBackgroundMaxBytes = 8388608;

inline constexpr std::string_view kThemeFilesMissing = "主题文件缺失，请在外观页重新应用该主题";

// A preset or a gallery theme id ("preset:<id>", "gallery:<version id>")
// made ready. A gallery version that is not installed is downloaded only with
// `allow_download`; otherwise it fails without any request. `base` is the
// theme service; tests point it at a loopback server.
Result<PreparedArtTheme> prepare_art_theme(const std::filesystem::path& state_dir,
                                           std::string_view theme_id, bool allow_download,
                                           std::string_view base = kThemeGalleryBase);

// Downloads, checks and installs one gallery version under
// gallery_theme_dir, then prunes old versions. Nothing from inside the pack
// becomes a path: the copy holds meta.json and "background.<ext>" only.
Status install_theme_pack(const std::filesystem::path& state_dir, std::string_view version_id,
                          std::string_view base = kThemeGalleryBase);

// The form the appearance report uses: prepares a theme id from what is
// installed and never downloads, whatever is missing.
struct WithoutDownload {};
inline constexpr WithoutDownload kWithoutDownload{};
Result<PreparedArtTheme> install_theme_pack(const std::filesystem::path& state_dir,
                                            std::string_view theme_id, WithoutDownload,
                                            std::string_view base = kThemeGalleryBase);

// Loads the installed copy in `version_dir`, checking its meta.json, the
// stored file name and the picture again.
Result<PreparedArtTheme> load_installed_gallery_theme(const std::filesystem::path& version_dir,
                                                      std::string_view version_id);

// Writes "<storedFile>" and meta.json into `folder` (plain writes; the
// caller's staging folder makes the pair appear whole).
Status write_theme_files(const std::filesystem::path& folder, std::string_view background,
                         const ArtThemeMeta& meta);

// A colour set read by the ArtColors rules; nullopt for any other value.
std::optional<ArtColors> art_colors_from_json(const json::Value& value);

std::filesystem::path join_path_owned(const std::filesystem::path& folder, std::string name);

// True when a pack entry's name may be looked at: no NUL, not absolute, no
// drive or network prefix, and its ".." components never climb above the
// top of the archive.
bool is_safe_pack_entry_name(std::string_view name);

}  // namespace helmwise::appearance
