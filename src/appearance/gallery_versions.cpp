/*
 * Lists the installed gallery versions and deletes the oldest beyond a fixed number. Pruning works
 * on the collected list alone, so folders with other names, plain files and links are not counted
 * or removed.
 */
#include "appearance/gallery_versions.h"

#include <algorithm>
#include <string>

#include "appearance/gallery.h"
#include "os/folder_listing.h"
#include "os/fs.h"
#include "os/utf8.h"

namespace helmwise::appearance {

bool is_theme_version_name(std::string_view name) {
  return os::is_valid_utf8(name) && validate_theme_version_id(name).ok();
}

std::vector<ThemeVersionDir> collect_theme_versions(const std::filesystem::path& gallery_root) {
  std::vector<ThemeVersionDir> versions;
  (void)os::for_each_folder_entry(gallery_root, true, [&](const os::FolderEntry& entry) {
    // The entry's own kind: a link to a folder must not count as one.
    if (entry.info.kind != os::EntryKind::directory || !is_theme_version_name(entry.name)) {
      return true;
    }
    // Adding the nanoseconds keeps the order of folders written within the same second.
    const auto written = std::chrono::seconds(entry.info.mtime_seconds) +
                         std::chrono::nanoseconds(entry.info.mtime_nanoseconds);
    versions.push_back({gallery_root / entry.name, written});
    return true;
  });
  return versions;
}

void prune_gallery_versions(const std::filesystem::path& state_dir) {
  std::vector<ThemeVersionDir> versions = collect_theme_versions(gallery_root_dir(state_dir));
  // Oldest first, so the surplus lies at the front; equal times keep their listing order.
  std::stable_sort(
      versions.begin(), versions.end(),
      [](const ThemeVersionDir& a, const ThemeVersionDir& b) { return a.written < b.written; });
  // Also keeps the unsigned subtraction below from wrapping.
  if (versions.size() <= kKeptGalleryVersions) return;
  const std::size_t excess = versions.size() - kKeptGalleryVersions;
  // With two versions too many, indexes 0 and 1 go; a failed removal does not stop the next.
  for (std::size_t i = 0; i < excess; ++i) (void)os::remove_tree(versions[i].path);
}

}  // namespace helmwise::appearance
