#include "appearance/gallery_versions.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "appearance/gallery.h"
#include "os/utf8.h"

namespace helmwise::appearance {

bool is_theme_version_dir(const std::filesystem::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  return os::is_valid_utf8(name) && validate_theme_version_id(name).ok();
}

std::optional<ThemeVersionDir> next_theme_version_dir(
    std::filesystem::directory_iterator& listing) {
  std::error_code ec;
  for (; listing != std::filesystem::directory_iterator(); listing.increment(ec)) {
    if (ec) return std::nullopt;
    const std::filesystem::directory_entry& entry = *listing;
    // The link's own type: a link to a folder must not count as one.
    const auto status = entry.symlink_status(ec);
    if (ec || !std::filesystem::is_directory(status) || !is_theme_version_dir(entry)) continue;
    const auto written = entry.last_write_time(ec);
    if (ec) continue;
    ThemeVersionDir found{entry.path(), written};
    listing.increment(ec);
    if (ec) listing = std::filesystem::directory_iterator();
    return found;
  }
  return std::nullopt;
}

std::vector<ThemeVersionDir> collect_theme_versions(std::filesystem::directory_iterator& listing) {
  std::vector<ThemeVersionDir> versions;
  while (auto version = next_theme_version_dir(listing)) versions.push_back(std::move(*version));
  return versions;
}

void prune_gallery_versions(const std::filesystem::path& state_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator listing(gallery_root_dir(state_dir), ec);
  if (ec) return;
  std::vector<ThemeVersionDir> versions = collect_theme_versions(listing);
  std::stable_sort(
      versions.begin(), versions.end(),
      [](const ThemeVersionDir& a, const ThemeVersionDir& b) { return a.written < b.written; });
  if (versions.size() <= kKeptGalleryVersions) return;
  const std::size_t excess = versions.size() - kKeptGalleryVersions;
  for (std::size_t i = 0; i < excess; ++i) {
    std::filesystem::remove_all(versions[i].path, ec);
  }
}

}  // namespace helmwise::appearance
