#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise {

// Replaces `target` with `bytes` so that a reader, or a crash, sees either
// the old file or the new one, never a part. The folder chain is created;
// a new file gets mode 0600, an existing file keeps its mode.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The path as text for messages; invalid UTF-8 shows as U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace helmwise
