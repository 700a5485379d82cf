#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace helmwise::appearance {

// How many installed gallery versions survive a pruning.
inline constexpr std::size_t kKeptGalleryVersions = 12;

// One installed version as the pruning sees it.
struct ThemeVersionDir {
  std::filesystem::path path;
  std::filesystem::file_time_type written;
};

// Whether a listing entry's name is a version id (valid UTF-8 first).
bool is_theme_version_dir(const std::filesystem::directory_entry& entry);

// The next installed version of the listing, or nullopt at its end. Skips
// unreadable entries, anything but a directory, symbolic links (their
// targets are never touched) and names that are no version id.
std::optional<ThemeVersionDir> next_theme_version_dir(std::filesystem::directory_iterator& listing);

// Every installed version of the listing, in listing order.
std::vector<ThemeVersionDir> collect_theme_versions(std::filesystem::directory_iterator& listing);

// Keeps the twelve versions written last under themes/gallery and deletes
// the older ones (equal times: the one listed first goes first). Never
// fails: a folder that cannot be deleted stays until the next installation.
void prune_gallery_versions(const std::filesystem::path& state_dir);

}  // namespace helmwise::appearance
