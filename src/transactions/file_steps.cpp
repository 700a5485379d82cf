#include "transactions/file_steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/fs.h"

namespace helmwise::tx_detail {
namespace {
bool is_absence(int err) { return err == ENOENT || err == ENOTDIR; }
}  // namespace

Result<PathKind> probe_path(const std::filesystem::path& path) {
  int err = os::fault_for("stat", path);
  struct stat st {};
  if (err == 0 && ::stat(path.c_str(), &st) != 0) err = errno;
  if (err != 0) {
    if (is_absence(err)) return PathKind::Missing;
    return failure(os::error_text(err));
  }
  return S_ISREG(st.st_mode) ? PathKind::RegularFile : PathKind::Other;
}

Result<bool> anything_at(const std::filesystem::path& path) {
  int err = os::fault_for("stat", path);
  struct stat st {};
  if (err == 0 && ::lstat(path.c_str(), &st) != 0) err = errno;
  if (err == 0) return true;
  if (is_absence(err)) return false;
  return failure(os::error_text(err));
}

Status remove_file(const std::filesystem::path& path) {
  int err = os::fault_for("remove", path);
  if (err == 0 && ::unlink(path.c_str()) != 0) err = errno;
  if (err != 0) return failure(os::error_text(err));
  return {};
}

std::mutex& recovery_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace helmwise::tx_detail
