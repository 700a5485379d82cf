/*
 * Turns an art theme id into metadata and picture bytes ready for styling. prepare_art_theme
 * answers preset ids from the preset data and gallery ids from the installed copy, installing that
 * first when it is absent and downloads are allowed. An install fetches the version's details and
 * pack, compares size and checksum where the details give them, unpacks in memory and checks the
 * picture. Only then are the files written to a staging folder and moved into place. Loading reads
 * from disk even straight after an install, so new and old copies pass the same checks.
 */
#include "appearance/theme_pack.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "appearance/failure_texts.h"
#include "appearance/gallery_versions.h"
#include "appearance/presets.h"
#include "appearance/theme_id.h"
#include "appearance/theme_image.h"
#include "common/atomic_write.h"
#include "common/http.h"
#include "common/identifiers.h"
#include "common/utf8.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/utf8.h"

namespace helmwise::appearance {

namespace {

// Takes only JSON integers: 5 gives 5, while -1, 5.5 and "5" give nullopt, just like a missing
// key. A badly typed packageBytes therefore counts as not declared.
std::optional<std::uint64_t> non_negative_integer(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> text_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- reading a pack -----------------------------------------------------------

struct PackContents {
  std::optional<json::Value> theme;
  std::optional<std::string> background_name;  // lower-cased file name
  std::string background;
};

// The components that count for an entry's depth: empty ones and "." after
// the first are dropped, ".." stays.
std::vector<std::string_view> entry_components(std::string_view name) {
  // "a//./theme.json" gives two parts, "a" and "theme.json". "./theme.json" also gives two,
  // because a leading "." is kept and uses up a level.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Expects a lower-cased name, since the comparisons are exact. The extension is what follows the
// last dot, so "background.old.png" counts as a png and is later stored as "background.png".
bool is_background_name(std::string_view file_name) {
  if (!file_name.starts_with("background.")) return false;
  std::string_view ext = file_name.substr(file_name.rfind('.') + 1);
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
}

std::string_view mime_for_extension(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Reads at most `cap` + 1 bytes, so that a caller can tell "over the cap"
// from "exactly the cap" whatever the entry claims.
Result<std::string> read_entry(zip_file_t* file, std::size_t cap) {
  std::string out;
  char buffer[65536];
  while (out.size() <= cap) {
    // With a cap of 10 and 8 bytes held, at most 3 more are asked for, so the total can reach 11
    // but not pass it. The amount stays at least 1 inside the loop, so a zero from zip_fread means
    // the entry has ended.
    const std::size_t want = std::min(sizeof buffer, cap + 1 - out.size());
    const zip_int64_t got = zip_fread(file, buffer, want);
    if (got < 0) return failure(zip_file_strerror(file));
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Walks the entries in index order and keeps only the theme document and the background; a later
// match replaces an earlier one. One unsafe name refuses the whole pack, even on an entry that
// would be skipped. A missing document or picture is no error here: install_theme_pack checks for
// both.
Result<PackContents> read_theme_pack(const std::string& body) {
  // libzip opens no bytes at all as an archive without entries; a ZIP
  // archive has at least its end record.
  if (body.empty()) return failure(kPackNotZip);
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. The archive reads straight from `body`, which must
  // stay alive and unchanged until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(body.data(), body.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return failure(kPackNotZip);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  // zip_open_from_source takes over the source only on success, so it is freed by hand in this
  // branch and must not be freed after it.
  if (!archive) {
    zip_source_free(source);
    return failure(kPackNotZip);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return failure(kPackNotZip);
  if (static_cast<std::uint64_t>(count) > kThemePackMaxEntries) return failure(kPackTooManyFiles);

  PackContents pack;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    // Declared inside the loop so that each handle is closed before the archive is. An entry that
    // can't be opened fails the pack, whatever its name.
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), i, 0));
    const char* raw_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_GUESS);
    if (!file || raw_name == nullptr) {
      return failure(kPackEntryReadFailed + std::string(zip_strerror(archive.get())));
    }
    // libzip has already turned a NUL stored in a name into a space; the
    // NUL rule stays for names that reach the check some other way.
    const std::string_view name(raw_name);
    if (!is_safe_pack_entry_name(name)) return failure(kPackUnsafePath);
    const auto parts = entry_components(name);
    // Allows the top level and one wrapping folder: "theme.json" and "pack/theme.json" count,
    // "pack/sub/theme.json" is skipped.
    if (parts.size() > 2) continue;
    // An empty file name matches neither branch below, so an entry without parts, or whose last
    // part isn't UTF-8, is passed over without an error.
    const std::string file_name = parts.empty() || !os::is_valid_utf8(parts.back())
                                      ? std::string()
                                      : ascii_lower(parts.back());

    if (file_name == "theme.json") {
      // Only the first MiB counts: one byte less than the cap reads exactly it.
      auto bytes = read_entry(file.get(), kThemeJsonMaxBytes - 1);
      if (!bytes) return failure(kPackThemeJsonReadFailed + bytes.error());
      auto document = json::parse(*bytes, {.duplicates = json::Duplicates::Keep});
      // A document that doesn't parse, for instance because it was cut at the cap, is ignored and
      // leaves any earlier one in place. If none parses, the install fails with kPackNoThemeJson.
      if (document) pack.theme = std::move(*document);
    } else if (is_background_name(file_name)) {
      auto bytes = read_entry(file.get(), kThemeBackgroundMaxBytes);
      if (!bytes) return failure(kPackBackgroundReadFailed + bytes.error());
      if (bytes->size() > kThemeBackgroundMaxBytes) return failure(kPackBackgroundTooLarge);
      pack.background_name = file_name;
      pack.background = std::move(*bytes);
    }
  }
  return pack;
}

// Gives the middle, 0.5, when the value is missing or not a number. Numbers outside the range go
// to the nearest end: 1.7 gives 1.0 and -2 gives 0.0.
double focus_value(const json::Value& theme, const char* key) {
  if (!theme.is_object()) return 0.5;
  auto art = theme.find("art");
  if (art == theme.end() || !art->is_object()) return 0.5;
  auto it = art->find(key);
  if (it == art->end() || !it->is_number()) return 0.5;
  return std::clamp(it->get<double>(), 0.0, 1.0);
}

ArtThemeMeta meta_from_pack(const json::Value& theme, const json::Value& details,
                            std::string_view extension) {
  // `theme` may be any JSON value, since read_theme_pack doesn't insist on an object. Each member
  // that is missing or of the wrong type falls back to a default instead of failing the install.
  ArtThemeMeta meta = default_art_theme_meta();
  meta.name = text_member(theme, "name").value_or("画廊主题");
  const std::string appearance = text_member(theme, "appearance").value_or("");
  meta.appearance =
      appearance == "light" || appearance == "dark" || appearance == "auto" ? appearance : "dark";
  meta.focusX = focus_value(theme, "focusX");
  meta.focusY = focus_value(theme, "focusY");
  std::optional<ArtColors> colors;
  if (theme.is_object()) {
    auto it = theme.find("colors");
    if (it != theme.end()) colors = art_colors_from_json(*it);
  }
  meta.colors = colors.value_or(default_art_colors());
  meta.author = text_member(details, "authorDisplayName").value_or("");
  meta.license = text_member(details, "license").value_or("");
  // Built from the accepted extension, not from the pack's own file name, so it meets the
  // "background." rule that load_installed_gallery_theme applies.
  meta.storedFile = "background." + std::string(extension);
  meta.mime = std::string(mime_for_extension(extension));
  return meta;
}

// The download's body, held once and capped; the request and the reading of
// its body fail with texts of their own.
Result<std::string> download_pack(const HttpClient& client, const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.download = true;
  auto reply = client.send_bounded(request, [](const HttpResponse& head) {
    return head.status < 400 ? std::optional(kThemePackMaxBytes) : std::nullopt;
  });
  if (!reply) {
    return failure(kPackDownloadFailed + reply.error().describe());
  }
  // The order decides the message: a body over the limit is reported first, then an HTTP error
  // status, then a read that broke off. Bytes are returned only when none of these applies.
  if (reply->body.over_limit()) return failure(kPackTooLarge);
  if (reply->head.status >= 400) {
    return failure(kPackDownloadFailed + ("HTTP status " + std::to_string(reply->head.status)));
  }
  if (reply->read_error) return failure(kPackReadFailed + reply->read_error->describe());
  return std::move(reply->body.bytes());
}

void remove_tree_quietly(const std::filesystem::path& dir) { (void)os::remove_tree(dir); }

Result<PreparedArtTheme> prepare_preset(std::string_view preset_id) {
  const PresetArt* preset = find_preset_art(preset_id);
  if (preset == nullptr) return failure(kUnknownPreset);
  PreparedArtTheme theme;
  theme.key = "art-" + std::string(preset->id);
  theme.meta.name = preset->name;
  theme.meta.author = preset->author;
  theme.meta.license = preset->license;
  theme.meta.appearance = preset->appearance;
  theme.meta.focusX = preset->focusX;
  theme.meta.focusY = preset->focusY;
  theme.meta.colors = preset_art_colors(*preset);
  theme.meta.mime = preset->mime;
  theme.image = preset->image;
  return theme;
}

}  // namespace

// Both slash kinds separate parts, so Windows-style names are judged the same on every platform.
// The depth must not drop below zero at any point: "a/../b" runs 1, 0, 1 and passes, while
// "a/../../b/c" reaches -1 and fails, though its later parts would climb back.
bool is_safe_pack_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return false;
  long depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

std::optional<ArtColors> art_colors_from_json(const json::Value& value) {
  auto colors = visit_art_colors(value);
  if (!colors) return std::nullopt;
  return std::move(*colors);
}

// The path operator drops `folder` when the name is an absolute path, so a name read from data has
// to be checked before it gets here.
std::filesystem::path join_path_owned(const std::filesystem::path& folder, std::string name) {
  return folder / std::filesystem::path(std::move(name));
}

// Expects a folder without these two files, as both are created exclusively, with mode 0600. A
// failure leaves behind whatever was already written; install_theme_pack clears that by removing
// its staging folder.
Status write_theme_files(const std::filesystem::path& folder, std::string_view background,
                         const ArtThemeMeta& meta) {
  auto write_new = [](const std::filesystem::path& path, std::string_view bytes) -> Status {
    auto file = os::create_exclusive(path, 0600);
    if (!file) return std::move(file).take_failure();
    return file->write_all(bytes);
  };
  Status image = write_new(join_path_owned(folder, meta.storedFile), background);
  if (!image) return failure(kThemeBackgroundSaveFailed + image.error());
  std::string text;
  try {
    text = art_theme_meta_value(meta).dump(2);
  } catch (const std::exception& e) {
    return failure(kThemeMetaMakeFailed + std::string(e.what()));
  }
  Status saved = write_new(join_path_owned(folder, "meta.json"), text + "\n");
  if (!saved) return failure(kThemeMetaSaveFailed + saved.error());
  return {};
}

Status install_theme_pack(const std::filesystem::path& state_dir, std::string_view version_id,
                          std::string_view base) {
  // The id becomes part of the URL and of folder names that are deleted and replaced below, so it
  // has to pass before any of that.
  Status valid = validate_theme_version_id(version_id);
  if (!valid) return valid;
  const HttpClient client = build_http_client();
  const std::string theme_url = std::string(base) + "/v1/themes/" + std::string(version_id);

  HttpRequest details_request;
  details_request.url = theme_url;
  auto details_reply = client.send(details_request);
  if (!details_reply) return failure(kThemeDetailsFetchFailed + details_reply.error().describe());
  if (details_reply->status >= 400) {
    return failure(kThemeDetailsFetchFailed +
                   ("HTTP status " + std::to_string(details_reply->status)));
  }
  auto details = json::parse(details_reply->body, {.duplicates = json::Duplicates::Keep});
  if (!details) return failure(kThemeDetailsUnreadable + details.error());

  const std::optional<std::string> sha = text_member(*details, "packageSha256");
  const std::optional<std::uint64_t> declared = non_negative_integer(*details, "packageBytes");
  if (declared && *declared > kThemePackMaxBytes) return failure(kPackTooLarge);

  auto body = download_pack(client, theme_url + "/download");
  if (!body) return std::move(body).take_failure();
  if (declared && *declared != body->size()) return failure(kPackSizeMismatch);
  if (sha && sha256_hex(*body) != ascii_lower(*sha)) return failure(kPackChecksumMismatch);

  auto pack = read_theme_pack(*body);
  if (!pack) return std::move(pack).take_failure();
  if (!pack->theme) return failure(kPackNoThemeJson);
  if (!pack->background_name) return failure(kPackNoBackground);
  // theme.json may name its picture, and that name must then be the background found, ignoring
  // ASCII case. "Background.PNG" matches "background.png", but "img/background.png" doesn't,
  // because the name found was kept without its folder.
  if (auto image = text_member(*pack->theme, "image");
      image && ascii_lower(*image) != *pack->background_name) {
    return failure(kPackNoBackground);
  }
  const std::string extension =
      pack->background_name->substr(pack->background_name->rfind('.') + 1);
  auto picture = validate_theme_image(mime_for_extension(extension), pack->background);
  if (!picture) return std::move(picture).take_failure();
  const ArtThemeMeta meta = meta_from_pack(*pack->theme, *details, extension);

  const std::filesystem::path root = gallery_root_dir(state_dir);
  const std::filesystem::path staging = root / (".staging-" + std::string(version_id));
  const std::filesystem::path version_dir = gallery_theme_dir(state_dir, version_id);
  // An install that was cut off can leave this folder behind, and its old files would get in the
  // way of the exclusive creates.
  remove_tree_quietly(staging);
  Status made = os::create_private_folders(staging);
  if (!made) return failure(kThemeFolderFailed + made.error());
  Status written = write_theme_files(staging, pack->background, meta);
  if (!written) {
    remove_tree_quietly(staging);
    return written;
  }
  // The installed copy is removed only now that the new one is fully written, so a failed
  // download, check or write leaves it as it was.
  remove_tree_quietly(version_dir);
  Status moved = os::replace_file(staging, version_dir);
  if (!moved) return failure(kThemeFilesCommitFailed + moved.error());
  prune_gallery_versions(state_dir);
  return {};
}

Result<PreparedArtTheme> load_installed_gallery_theme(const std::filesystem::path& version_dir,
                                                      std::string_view version_id) {
  // meta.json is written by us and stays small; the cap only bounds a file
  // that was swapped behind our back.
  auto text = os::read_regular_file(version_dir / "meta.json", 4 * kThemeJsonMaxBytes);
  if (!text) return failure(kThemeMetaMissing);
  auto meta = read_art_theme_meta(*text);
  if (!meta) return failure(kThemeMetaBroken);
  const std::string& stored = meta->storedFile;
  // The name comes from a file on disk and is about to be joined to a path, so its form is checked
  // before the picture is opened.
  if (stored.size() < 11 || !stored.starts_with("background.") || !is_safe_identifier(stored, 64)) {
    return failure(kThemeBackgroundNameUnsafe);
  }
  auto image =
      os::read_regular_file(join_path_owned(version_dir, stored), kThemeBackgroundMaxBytes);
  if (!image) {
    if (image.error().fault == os::ReadFault::too_large) return failure(kThemeBackgroundTooLarge);
    return failure(kThemeBackgroundMissing);
  }
  auto picture = validate_theme_image(meta->mime, *image);
  if (!picture) return std::move(picture).take_failure();
  PreparedArtTheme theme;
  // Cuts the first four characters: "ver_abc" gives "art-g-abc". substr throws on a shorter id;
  // prepare_art_theme validates the id before calling.
  theme.key = "art-g-" + std::string(version_id.substr(4));
  theme.meta = std::move(*meta);
  theme.image = std::move(*image);
  return theme;
}

Result<PreparedArtTheme> prepare_art_theme(const std::filesystem::path& state_dir,
                                           std::string_view theme_id, bool allow_download,
                                           std::string_view base) {
  if (theme_id.starts_with(kPresetThemePrefix)) {
    return prepare_preset(theme_id.substr(kPresetThemePrefix.size()));
  }
  if (!theme_id.starts_with(kGalleryThemePrefix)) return failure(kThemeUnsupported);
  const std::string_view version_id = theme_id.substr(kGalleryThemePrefix.size());
  Status valid = validate_theme_version_id(version_id);
  if (!valid) return std::move(valid).take_failure();
  const std::filesystem::path version_dir = gallery_theme_dir(state_dir, version_id);
  // An installed version is used without contacting the service. After a download, control goes on
  // to the load below, so the fresh copy is read back from disk.
  if (!gallery_version_installed(version_dir)) {
    if (!allow_download) return failure(std::string(kThemeFilesMissing));
    Status installed = install_theme_pack(state_dir, version_id, base);
    if (!installed) return std::move(installed).take_failure();
  }
  return load_installed_gallery_theme(version_dir, version_id);
}

// The tag only selects this overload, and nothing is installed. With false passed on, a missing
// gallery version fails before `base` is used.
Result<PreparedArtTheme> install_theme_pack(const std::filesystem::path& state_dir,
                                            std::string_view theme_id, WithoutDownload,
                                            std::string_view base) {
  return prepare_art_theme(state_dir, theme_id, false, base);
}

}  // namespace helmwise::appearance
