#include "appearance/custom_theme_import.h"

#include <system_error>
#include <vector>

#include "appearance/failure_texts.h"
#include "common/app_paths.h"
#include "common/secret_envelope.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "os/file.h"
#include "os/folder_listing.h"
#include "os/fs.h"
#include "os/process.h"

namespace helmwise::appearance {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultDisplayName = "自定义背景";
constexpr std::size_t kMaxDisplayNameChars = 120;
constexpr std::string_view kRecordTempFile = ".custom-theme.json.tmp";

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The file name of a Windows path: "\" and "/" separate, empty and "."
// components do not count, and a drive ("C:"), a server share
// ("\\server\share") or a device prefix ("\\?\C:") is no file name.
std::optional<std::string_view> windows_file_name(std::string_view path) {
  std::size_t prefix_components = 0;
  if (path.size() >= 2 && is_windows_separator(path[0]) && is_windows_separator(path[1])) {
    prefix_components = 2;
  } else if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    path.remove_prefix(2);
  }
  std::vector<std::string_view> components;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_windows_separator(path[i])) {
      std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") components.push_back(part);
      start = i + 1;
    }
  }
  // "\\?\UNC\server\share" names a share as well.
  if (prefix_components == 2 && components.size() >= 2 && components[0] == "?" &&
      ascii_lower(components[1]) == "unc") {
    prefix_components = 4;
  }
  if (components.size() <= prefix_components) return std::nullopt;
  if (components.back() == "..") return std::nullopt;
  return components.back();
}

// Replaces `path` with `bytes`, created anew with mode 0600 and flushed to
// disk. A file or link of that name is removed first, so the write never
// follows a link.
Status write_new_file(const fs::path& path, std::string_view bytes) {
  (void)os::remove_file(path);
  auto file = os::create_exclusive(path, 0600);
  if (!file) return std::move(file).take_failure();
  Status written = file->write_all(bytes);
  if (written) written = file->sync();
  // A full disk must not leave half a picture or record behind.
  if (!written) (void)os::remove_file(path);
  return written;
}

}  // namespace

Result<DecodedThemeImage> read_theme_image_data_url(std::string_view data_url,
                                                    std::string_view request_mime) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return failure(kImageDataMalformed);
  const std::string_view header = data_url.substr(0, comma);
  constexpr std::string_view scheme = "data:";
  constexpr std::string_view encoding = ";base64";
  if (header.size() < scheme.size() + encoding.size() || !header.starts_with(scheme) ||
      !header.ends_with(encoding)) {
    return failure(kImageNotDataUrl);
  }
  std::string mime =
      ascii_lower(header.substr(scheme.size(), header.size() - scheme.size() - encoding.size()));
  const std::string_view claimed = trim_unicode(request_mime);
  if (!claimed.empty() && ascii_lower(claimed) != mime) return failure(kImageMimeMismatch);
  auto bytes = base64_decode_strict(data_url.substr(comma + 1));
  if (!bytes) return failure(kImageBase64Invalid);
  if (bytes->size() > kMaxThemeImageBytes) return failure(kImageTooManyBytes);
  return DecodedThemeImage{std::move(mime), std::move(*bytes)};
}

std::string strip_control_chars(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : decode_utf8_lossy(text)) {
    if (kept == max_chars) break;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

std::string theme_image_display_name(std::string_view file_name) {
  auto last = windows_file_name(file_name);
  if (!last) return std::string(kDefaultDisplayName);
  std::string name = strip_control_chars(*last, kMaxDisplayNameChars);
  if (trim_unicode(name).empty()) return std::string(kDefaultDisplayName);
  return name;
}

std::string custom_background_name(std::string_view seconds, std::uint32_t pid,
                                   std::string_view extension) {
  return std::string(kCustomBackgroundPrefix) + std::string(seconds) + "-" + std::to_string(pid) +
         "." + std::string(extension);
}

void remove_stale_custom_backgrounds(const fs::path& themes_dir, std::string_view keep) {
  // An entry that cannot be read or deleted stays; the next one is taken.
  (void)os::for_each_folder_entry(themes_dir, true, [&](const os::FolderEntry& entry) {
    const std::string name = to_valid_utf8(entry.name);
    if (name.starts_with(kCustomBackgroundPrefix) && name != keep) {
      (void)os::remove_file(themes_dir / entry.name);
    }
    return true;
  });
}

Result<ThemeImageInfo> import_custom_theme_image(const ThemeImageRequest& request) {
  auto image = read_theme_image_data_url(request.dataUrl, request.mimeType);
  if (!image) return std::move(image).take_failure();
  auto check = validate_theme_image(image->mimeType, image->bytes);
  if (!check) return std::move(check).take_failure();
  std::string display_name = theme_image_display_name(request.fileName);

  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  const fs::path themes = paths->stateDir / kThemesFolder;
  if (Status s = os::create_private_folders(themes); !s) {
    return failure(kThemeFolderFailed + s.error());
  }

  const std::string stored =
      custom_background_name(unix_seconds_text(), os::current_process_id(), check->extension);
  if (Status s = write_new_file(themes / stored, image->bytes); !s) {
    return failure(kImageSaveFailed + s.error());
  }

  ThemeImageInfo info{std::move(display_name), image->mimeType,    stored, check->width,
                      check->height,           unix_seconds_text()};
  auto record = write_theme_image_info(info);
  if (!record) return failure(kImageRecordMakeFailed + record.error());
  const fs::path temp = themes / kRecordTempFile;
  if (Status s = write_new_file(temp, *record); !s) {
    return failure(kImageRecordSaveFailed + s.error());
  }
  // One rename puts the new record in place: a reader finds the old record
  // or the new one, and a failure here keeps the old one in force.
  if (Status s = os::replace_file(temp, custom_theme_record_path(paths->stateDir)); !s) {
    return failure(kImageRecordCommitFailed + s.error());
  }
  remove_stale_custom_backgrounds(themes, stored);
  return info;
}

}  // namespace helmwise::appearance
