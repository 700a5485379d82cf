#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise::desktop {

// The file name a download from the page is saved under: the last
// component of the page's name ("download" when nothing usable is left).
std::string download_file_name(std::string_view suggested);

// Where a download goes in `folder`: the page's file name, or, when that
// name is taken (by any entry, a dangling link included), the first free
// "name (1).ext", "name (2).ext", ... An existing file is never replaced.
Result<std::filesystem::path> choose_download_path(const std::filesystem::path& folder,
                                                   std::string_view suggested);

// As choose_download_path, and the name is taken at once by creating an
// empty file there, so two downloads running together never pick the same
// name. The download then writes over that placeholder.
Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder,
                                                    std::string_view suggested);

}  // namespace helmwise::desktop
