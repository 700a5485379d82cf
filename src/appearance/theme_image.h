#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise::appearance {

// The record of the imported custom background, themes/custom-theme.json.
struct ThemeImageInfo {
  std::string fileName;    // the display name, shown as customThemeName
  std::string mimeType;    // "image/png", "image/jpeg" or "image/webp"
  std::string storedFile;  // the picture's file name inside themes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string importedAt;  // Unix seconds as decimal text

  bool operator==(const ThemeImageInfo&) const = default;
};

// What the header check found: the stored file's extension ("png", "jpg",
// "webp") and the picture's size.
struct ThemeImageCheck {
  std::string extension;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const ThemeImageCheck&) const = default;
};

inline constexpr std::size_t kMaxThemeImageBytes = std::size_t{8} * 1024 * 1024;
inline constexpr std::string_view kCustomBackgroundPrefix = "custom-background-";
inline constexpr std::string_view kThemesFolder = "themes";
inline constexpr std::string_view kCustomThemeRecordFile = "custom-theme.json";

// Reads the size from the header of the format the MIME type names (compared
// exactly) and checks the limits. The picture is never decoded and no byte
// beyond `bytes` is read: the pixels go to the Codex page as they are.
Result<ThemeImageCheck> validate_theme_image(std::string_view mime, std::string_view bytes);

// <state>/themes/custom-theme.json
std::filesystem::path custom_theme_record_path(const std::filesystem::path& state_dir);

// Whether a record's storedFile may be opened: 18-160 bytes, the prefix,
// then only ASCII letters, digits, "-", "_", "." (no separator, no "..").
bool is_safe_custom_background_name(std::string_view name);

// The file form: two-space indentation, keys in declared order, one final
// line feed. Fails with the serialiser's text.
Result<std::string> write_theme_image_info(const ThemeImageInfo& info);
// All six keys required, other keys ignored, a key given twice refused.
Result<ThemeImageInfo> read_theme_image_info(std::string_view text);

struct CustomThemeImage {
  ThemeImageInfo info;
  std::string bytes;
};

// The stored record and picture, checked again as on import (the file may
// have been replaced since). Reads only; a failure changes nothing.
Result<CustomThemeImage> load_custom_theme_image(const std::filesystem::path& state_dir);

// "data:{mime};base64,{bytes}" with the standard alphabet, padded.
std::string image_data_url(std::string_view mime, std::string_view bytes);

}  // namespace helmwise::appearance
