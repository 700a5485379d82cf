#include "os/private_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/fs.h"
#include "os/posix/native.h"

namespace helmwise::os {
namespace {

// The folder's own entry: a link in its place is refused, not followed.
Result<File> open_folder_entry(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return NativeAccess::adopt(fd);
  const int err = errno;
  // ELOOP: the last name is a link; ENOTDIR: a file, or a link to one.
  if (err == ELOOP || err == ENOTDIR) {
    return failure("not a plain folder: " + folder.string());
  }
  return failure("cannot open " + folder.string() + ": " + error_text(err));
}

// The folder must be the user's: with `narrow`, one that others can reach
// is made 0700 (it is ours, so the change is ours to make).
Status check_owner_and_mode(const File& dir, const std::filesystem::path& folder, bool narrow) {
  struct stat st {};
  if (::fstat(NativeAccess::fd(dir), &st) != 0) {
    return failure("cannot inspect " + folder.string() + ": " + error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return failure("not a plain folder: " + folder.string());
  if (st.st_uid != ::geteuid()) return failure("not owned by the current user: " + folder.string());
  if ((st.st_mode & 077) == 0) return {};
  if (!narrow) return failure("open to other users: " + folder.string());
  if (::fchmod(NativeAccess::fd(dir), 0700) != 0) {
    return failure("cannot make " + folder.string() + " private: " + error_text(errno));
  }
  return {};
}

Result<PrivateFolder> open_checked(const std::filesystem::path& folder, bool narrow) {
  auto dir = open_folder_entry(folder);
  if (!dir) return std::move(dir).take_failure();
  if (Status checked = check_owner_and_mode(*dir, folder, narrow); !checked) {
    return std::move(checked).take_failure();
  }
  return PrivateFolder(std::move(*dir), folder);
}

}  // namespace

Result<PrivateFolder> open_private_folder(const std::filesystem::path& folder) {
  return open_checked(folder, false);
}

Result<PrivateFolder> make_private_folder(const std::filesystem::path& folder) {
  if (Status made = create_private_folders(folder); !made) {
    return failure("cannot create " + folder.string() + ": " + made.error());
  }
  return open_checked(folder, true);
}

Result<LockFile> open_lock_file(const PrivateFolder& folder, std::string_view name) {
  const std::string file(name);
  const std::filesystem::path shown = folder.path() / file;
  int fd = ::openat(NativeAccess::fd(folder.handle()), file.c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return failure("a link stands at " + shown.string());
    return failure("cannot open " + shown.string() + ": " + error_text(errno));
  }
  File handle = NativeAccess::adopt(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return failure("cannot inspect " + shown.string() + ": " + error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return failure("not a regular file: " + shown.string());
  if (st.st_uid != ::geteuid()) return failure("not owned by the current user: " + shown.string());
  return LockFile(std::move(handle));
}

Result<bool> LockFile::try_lock() {
  if (!file_.is_open()) return failure(error_text(EBADF));
  // flock, not fcntl: its lock belongs to this open file, so a second handle
  // in the same process is kept out too, and closing another handle of the
  // same file frees nothing.
  while (::flock(NativeAccess::fd(file_), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return failure(error_text(errno));
  }
  return true;
}

}  // namespace helmwise::os
