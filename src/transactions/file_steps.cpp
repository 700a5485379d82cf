/*
 * Gives the transaction code its probes, its file removal and its lock. Both probes go through one
 * helper that asks the fault hook before the file system, and they differ only in whether links
 * are followed. Results come back as values or failure texts.
 */
#include "transactions/file_steps.h"

#include <cerrno>

#include "os/fs.h"

namespace helmwise::tx_detail {
namespace {
// ENOTDIR means a parent in the path is not a folder, so nothing can exist below it.
bool is_absence(int err) { return err == ENOENT || err == ENOTDIR; }

// An injected fault reads as the system would have answered with it.
Result<os::PathStatus> probe(const std::filesystem::path& path, bool follow_links) {
  if (int err = os::fault_for("stat", path)) {
    if (is_absence(err)) return os::PathStatus{};
    return failure(os::error_text(err));
  }
  return os::probe_path(path, follow_links);
}
}  // namespace

Result<PathKind> probe_path(const std::filesystem::path& path) {
  auto st = probe(path, true);
  if (!st) return std::move(st).take_failure();
  switch (st->kind) {
    case os::PathKind::missing:
      return PathKind::Missing;
    case os::PathKind::regular_file:
      return PathKind::RegularFile;
    case os::PathKind::other:
      break;
  }
  return PathKind::Other;
}

Result<bool> anything_at(const std::filesystem::path& path) {
  auto st = probe(path, false);
  if (!st) return std::move(st).take_failure();
  return st->kind != os::PathKind::missing;
}

Status remove_file(const std::filesystem::path& path) {
  if (int err = os::fault_for("remove", path)) return failure(os::error_text(err));
  return os::remove_file(path);
}

std::mutex& recovery_lock() {
  // One lock per process, created on first use; it is not recursive, so its holder must not lock
  // it again.
  static std::mutex lock;
  return lock;
}

}  // namespace helmwise::tx_detail
