/*
 * Fetches the theme service's list, turns it into GalleryTheme records and writes such records as
 * JSON. An element passes through gallery_theme_from_item, which drops it when its id is invalid
 * and otherwise fills gaps with defaults. Only then does the fetch build a folder path from the id
 * and look for meta.json there to set the downloaded mark. The path helpers check nothing
 * themselves, so the id check has to come first.
 */
#include "appearance/gallery.h"

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <utility>

#include "appearance/failure_texts.h"
#include "common/app_paths.h"
#include "common/http.h"
#include "common/record_fields.h"

namespace helmwise::appearance {

namespace {

// Keep equal to the limit in the request URL below; this bound still holds when the service sends
// more.
constexpr std::size_t kGalleryListLimit = 24;

// A non-negative JSON integer; a fraction, a negative number or anything
// else counts as absent.
std::uint64_t count_or_zero(const json::Value& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Unsigned values have already returned, so this takes signed integers: a signed 5 gives 5,
  // while -1 and 12.0 both end as 0.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

std::string text_or(const json::Value& item, const char* key, std::string_view fallback) {
  auto it = item.find(key);
  if (it != item.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

}  // namespace

Status validate_theme_version_id(std::string_view id) {
  constexpr std::string_view prefix = "ver_";
  // The length includes the four-byte prefix, so 8 to 64 characters must follow it.
  if (id.size() < 12 || id.size() > 68 || !id.starts_with(prefix)) {
    return failure(std::string(kInvalidThemeVersionId));
  }
  for (char c : id.substr(prefix.size())) {
    // Dots and separators fail here, which keeps an accepted id a single folder name below the
    // gallery root.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return failure(std::string(kInvalidThemeVersionId));
    }
  }
  return {};
}

std::filesystem::path gallery_root_dir(const std::filesystem::path& state_dir) {
  return state_dir / "themes" / "gallery";
}

std::filesystem::path gallery_theme_dir(const std::filesystem::path& state_dir,
                                        std::string_view version_id) {
  return gallery_root_dir(state_dir) / std::filesystem::path(std::string(version_id));
}

bool gallery_version_installed(const std::filesystem::path& version_dir) {
  std::error_code ec;
  // With the error code overload a failed lookup does not throw; it yields false and the version
  // shows as not downloaded.
  return std::filesystem::exists(version_dir / "meta.json", ec);
}

std::optional<GalleryTheme> gallery_theme_from_item(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  auto id = item.find("id");
  if (id == item.end() || !id->is_string()) return std::nullopt;
  GalleryTheme theme;
  theme.versionId = id->get<std::string>();
  // The id is the one field an item cannot do without; the others fall back to a text, zero or no
  // value.
  if (!validate_theme_version_id(theme.versionId)) return std::nullopt;
  theme.themeId = text_or(item, "themeId", "");
  theme.name = text_or(item, "name", "未命名主题");
  theme.author = text_or(item, "authorDisplayName", "未知作者");
  theme.license = text_or(item, "license", "未声明");
  theme.downloads = count_or_zero(item, "downloadCount");
  theme.packageBytes = count_or_zero(item, "packageBytes");
  auto meta = item.find("displayMeta");
  if (meta != item.end() && meta->is_object()) {
    auto appearance = meta->find("appearance");
    if (appearance != meta->end() && appearance->is_string()) {
      theme.appearance = appearance->get<std::string>();
    }
    auto colors = meta->find("colors");
    if (colors != meta->end()) {
      auto read = visit_art_colors(*colors);
      // Colours that cannot be read leave the field empty and keep the theme in the list.
      if (read) theme.colors = std::move(*read);
    }
  }
  return theme;
}

Result<std::vector<GalleryTheme>> fetch_gallery_themes(std::string_view base) {
  // Resolved before the request, so a failure here costs no network traffic.
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  const HttpClient client = build_http_client();

  HttpRequest request;
  request.url = std::string(base) + "/v1/themes?sort=popular&limit=24";
  auto reply = client.send(request);
  if (!reply) {
    return failure(kGalleryUnreachable + reply.error().describe());
  }
  if (reply->status >= 400) {
    return failure(kGalleryUnreachable + ("HTTP status " + std::to_string(reply->status)));
  }
  auto body = json::parse(reply->body);
  if (!body) return failure(kGalleryReplyUnreadable + body.error());
  // Points into body, which must therefore outlive the loop below.
  const json::Value* items = nullptr;
  if (body->is_object()) {
    auto it = body->find("items");
    if (it != body->end() && it->is_array()) items = &*it;
  }
  if (items == nullptr) return failure(kGalleryReplyMalformed);

  std::vector<GalleryTheme> themes;
  // The bound counts elements read, not themes kept: if 2 of 24 are dropped, 22 are returned and a
  // 25th is not used instead.
  const std::size_t count = std::min(items->size(), kGalleryListLimit);
  for (std::size_t i = 0; i < count; ++i) {
    auto theme = gallery_theme_from_item((*items)[i]);
    if (!theme) continue;
    theme->downloaded =
        gallery_version_installed(gallery_theme_dir(paths->stateDir, theme->versionId));
    themes.push_back(std::move(*theme));
  }
  // An empty array and one whose read elements were all dropped both end in this failure, so a
  // successful result holds at least one theme.
  if (themes.empty()) return failure(kGalleryEmpty);
  return themes;
}

json::Value gallery_theme_value(const GalleryTheme& theme) {
  // The order here is the order of the written keys. The colors field needs its own writer, which
  // gives null when the theme has none.
  static constexpr auto kFields = json::record(
      "GalleryTheme", json::field("versionId", &GalleryTheme::versionId),
      json::field("themeId", &GalleryTheme::themeId), json::field("name", &GalleryTheme::name),
      json::field("author", &GalleryTheme::author), json::field("license", &GalleryTheme::license),
      json::field("downloads", &GalleryTheme::downloads),
      json::field("packageBytes", &GalleryTheme::packageBytes),
      json::field("appearance", &GalleryTheme::appearance),
      json::field("colors", &GalleryTheme::colors, write_gallery_theme_colors),
      json::field("downloaded", &GalleryTheme::downloaded));
  return json::write(theme, kFields);
}

std::string write_gallery_theme(const GalleryTheme& theme) {
  // An indent of -1 gives one line, and the replace handler writes invalid UTF-8 as U+FFFD where
  // the default would throw.
  return gallery_theme_value(theme).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace helmwise::appearance
