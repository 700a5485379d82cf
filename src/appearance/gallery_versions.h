#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

namespace helmwise::appearance {

// How many installed gallery versions survive a pruning.
inline constexpr std::size_t kKeptGalleryVersions = 12;

// One installed version as the pruning sees it.
struct ThemeVersionDir {
  std::filesystem::path path;
  std::chrono::nanoseconds written{0};  // the folder's modification time, since 1970
};

// Whether a listing entry's name is a version id (valid UTF-8 first).
bool is_theme_version_name(std::string_view name);

// Every installed version in `gallery_root`, in listing order. Skips
// unreadable entries, anything but a directory, symbolic links (their
// targets are never touched) and names that are no version id; a folder
// that cannot be listed holds none.
std::vector<ThemeVersionDir> collect_theme_versions(const std::filesystem::path& gallery_root);

// Keeps the twelve versions written last under themes/gallery and deletes
// the older ones (equal times: the one listed first goes first). Never
// fails: a folder that cannot be deleted stays until the next installation.
void prune_gallery_versions(const std::filesystem::path& state_dir);

}  // namespace helmwise::appearance
