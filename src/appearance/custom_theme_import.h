#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "appearance/theme_image.h"
#include "contracts/requests.h"
#include "os/result.h"

namespace helmwise::appearance {

// The picture of a ThemeImageRequest: the data URL's type (ASCII lower case)
// and the decoded bytes.
struct DecodedThemeImage {
  std::string mimeType;
  std::string bytes;
};

// "data:<type>;base64,<payload>" with strict Base64 (standard alphabet,
// exact padding, zero unused bits, nothing else) of at most 8 MiB decoded. A
// `request_mime` that is not blank must name the same type.
Result<DecodedThemeImage> read_theme_image_data_url(std::string_view data_url,
                                                    std::string_view request_mime);

// The characters of `text` without control characters (U+0000-U+001F,
// U+007F-U+009F), at most `max_chars` of them.
std::string strip_control_chars(std::string_view text, std::size_t max_chars);

// The last component of the picked file's name read as a Windows path, at
// most 120 characters, or "自定义背景" when nothing printable is left.
std::string theme_image_display_name(std::string_view file_name);

// "custom-background-<seconds>-<pid>.<extension>"
std::string custom_background_name(std::string_view seconds, std::uint32_t pid,
                                   std::string_view extension);

// Deletes every entry of `themes_dir` whose name begins with
// "custom-background-", except `keep`. Failures are ignored: a picture left
// over costs only space, and the next import tries again.
void remove_stale_custom_backgrounds(const std::filesystem::path& themes_dir,
                                     std::string_view keep);

// Checks the request's picture, stores it in <state>/themes and puts the new
// record in place of the old one in one rename, so a failure at any step
// leaves the previous custom background in force. Applies nothing. Returns
// the record written.
Result<ThemeImageInfo> import_custom_theme_image(const ThemeImageRequest& request);

}  // namespace helmwise::appearance
