/*
 * Finds a free name for a download inside a folder. download_file_name cuts the page's suggestion
 * down to one path component, first_free makes numbered candidates from it, and the two public
 * functions differ only in the claim they pass: one looks, the other takes the name by creating
 * the file.
 */
#include "desktop/downloads.h"

#include <system_error>

#include "os/fs.h"

namespace helmwise::desktop {
namespace {

// symlink_status does not follow links, so a dangling link counts as taken.
bool taken(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  // An entry we cannot inspect counts as taken.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return status.type() != std::filesystem::file_type::not_found;
}

constexpr int kMaxSuffix = 9999;

}  // namespace

std::string download_file_name(std::string_view suggested) {
  std::string_view name = suggested;
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  for (char c : name) out.push_back(c == '\0' ? '_' : c);
  // "docs/" leaves nothing and "a/.." leaves "..", which names a folder; both become "download".
  if (out.empty() || out == "." || out == "..") return "download";
  return out;
}

namespace {

// Tries the page's name, then "name (1).ext" and so on, until `claim`
// accepts one: true claimed, false taken, or a failure.
template <class Claim>
Result<std::filesystem::path> first_free(const std::filesystem::path& folder,
                                         std::string_view suggested, Claim claim) {
  std::string name = download_file_name(suggested);
  // "report.txt" -> "report (1).txt"; a leading dot is part of the stem.
  auto dot = name.find_last_of('.');
  // Only the last dot splits the name: "a.tar.gz" becomes "a.tar (1).gz". Without a dot the
  // extension is empty and the number goes at the end.
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  std::string stem = name.substr(0, dot);
  std::string ext = name.substr(dot);
  for (int n = 0; n <= kMaxSuffix; ++n) {
    std::string file = n == 0 ? name : stem;
    if (n > 0) file.append(" (").append(std::to_string(n)).append(")").append(ext);
    auto candidate = folder / file;
    Result<bool> claimed = claim(candidate);
    // A failed claim ends the search; only a taken name moves on to the next number.
    if (!claimed) return std::move(claimed).take_failure();
    if (*claimed) return candidate;
  }
  return failure("no free file name for " + name);
}

}  // namespace

Result<std::filesystem::path> choose_download_path(const std::filesystem::path& folder,
                                                   std::string_view suggested) {
  return first_free(folder, suggested,
                    [](const std::filesystem::path& p) -> Result<bool> { return !taken(p); });
}

Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder,
                                                    std::string_view suggested) {
  return first_free(folder, suggested,
                    [](const std::filesystem::path& p) { return os::claim_new_file(p); });
}

}  // namespace helmwise::desktop
