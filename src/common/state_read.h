#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "os/result.h"

namespace helmwise {

// Size caps on reading the program's own files back: a path that names a
// device or a FIFO, or a file grown out of all proportion, gets an answer at
// once instead of filling memory.

// A key file: the stored gateway key (a few hundred bytes at most).
inline constexpr std::size_t kKeyFileCap = std::size_t{64} * 1024;
// The routing state (config.json) and the token helper's state file.
inline constexpr std::size_t kRoutingStateCap = std::size_t{1024} * 1024;
// The model catalog (models.json): about 1.4 KB for each of at most 2000
// models (some 3 MB in all), and even ids filling a whole 1 MiB model list
// add no more than about 10 MB (each id is written three times, bytes that
// are not UTF-8 grow to three). Also the cap for the managed files a
// transaction copies, of which the catalog is the largest.
inline constexpr std::size_t kModelCatalogCap = std::size_t{32} * 1024 * 1024;
// Transaction records, markers and manifests, legacy snapshot records, the
// platform session and the last-run version note: small JSON records.
inline constexpr std::size_t kRecordCap = std::size_t{1024} * 1024;

// The bytes of a regular file of at most `cap` bytes (a symbolic link to one
// is followed). Fails with the system's message, as before, or with
// "不是普通文件" / "超过大小上限（N 字节）", for callers that put their own
// prefix in front.
Result<std::string> read_state_file(const std::filesystem::path& path, std::size_t cap);

// "超过大小上限（N 字节）": also for a writer that refuses to make a file its
// reader would refuse.
std::string too_large_text(std::size_t cap);

}  // namespace helmwise
