#pragma once

// File steps shared by the transaction code. Each consults the fault hook of
// os/fs.h ("stat", "remove") so that tests can make it fail without chmod.

#include <filesystem>
#include <mutex>
#include <string>

#include "os/result.h"

namespace helmwise::tx_detail {

enum class PathKind { Missing, RegularFile, Other };

// What stands at the path, following symbolic links. Only "no such entry"
// counts as missing; any other failure to read the metadata is reported
// (as the system's message), never taken for a missing file.
Result<PathKind> probe_path(const std::filesystem::path& path);

// As probe_path, but a symbolic link counts as present even when it dangles.
Result<bool> anything_at(const std::filesystem::path& path);

// unlink(2); a folder is refused by the system. Fails with the system's message.
Status remove_file(const std::filesystem::path& path);

// Held around a whole recovery and a whole opening, so that a recovery never
// reads a marker that an opening of this process is about to register.
std::mutex& recovery_lock();

}  // namespace helmwise::tx_detail
