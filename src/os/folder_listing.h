#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/result.h"

namespace helmwise::os {

// What an entry is, judged without following it: a symbolic link is a link,
// whatever it points at.
enum class EntryKind { directory, regular_file, symlink, other };

struct EntryInfo {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;      // seconds since 1970, negative before it
  std::int64_t mtime_nanoseconds = 0;  // and the part of a second, 0 to 999999999
};

// stat(2) (`follow_links`) or lstat(2) of a path. Nothing for "no such
// entry" (ENOENT, ENOTDIR); any other failure is the system's message.
// Consults the fault hook ("stat").
Result<std::optional<EntryInfo>> entry_info(const std::filesystem::path& path, bool follow_links);

struct FolderEntry {
  std::string name;  // the name's bytes as the system gives them
  EntryInfo info;    // from lstat(2) relative to the open folder
};

// Lists `dir` ("." and ".." left out), calling `visit` for each entry until
// it returns false. An entry whose metadata cannot be read is left out and
// the next one taken (consults the fault hook, "stat" on the entry). With
// `follow_link` false a `dir` that is itself a symbolic link is refused, so
// a folder seen as a real folder cannot be swapped for a link before it is
// opened. Fails when the folder cannot be opened (consults the fault hook,
// "list"); a read error part way ends the listing quietly.
Status for_each_folder_entry(const std::filesystem::path& dir, bool follow_link,
                             const std::function<bool(const FolderEntry&)>& visit);

// Every entry for_each_folder_entry would visit, for a caller that needs the
// listing whole or not at all: a read error part way fails with the system's
// message too.
Result<std::vector<FolderEntry>> list_whole_folder(const std::filesystem::path& dir,
                                                   bool follow_link);

}  // namespace helmwise::os

namespace helmwise::os {

// The first `max_bytes` bytes of a regular file (all of it when shorter); a
// symbolic link to one is followed. Anything else (a FIFO, a device, a
// folder) is refused without waiting on it. Fails with the system's message.
Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace helmwise::os
