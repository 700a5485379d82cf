#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "os/file.h"
#include "os/result.h"

namespace helmwise::os {

// A folder that only the current user can reach, held open: what is made or
// opened inside it through this handle lands in the folder that was checked,
// even if a name on the way there is swapped afterwards.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  PrivateFolder(File dir, std::filesystem::path path)
      : dir_(std::move(dir)), path_(std::move(path)) {}

  bool is_open() const { return dir_.is_open(); }
  const std::filesystem::path& path() const { return path_; }
  const File& handle() const { return dir_; }

 private:
  File dir_;
  std::filesystem::path path_;
};

// Accepts `folder` only as a folder of the current user's own that nobody
// else can reach: not a symbolic link, owned by the user, no access for group
// or others. Creates and changes nothing. Fails with a sentence saying why.
Result<PrivateFolder> open_private_folder(const std::filesystem::path& folder);

// The same for a folder of the program's own: made 0700 (with any missing
// parents, 0700 too) when absent, and narrowed to 0700 when it is the user's
// but open to others. A link or another user's folder is refused.
Result<PrivateFolder> make_private_folder(const std::filesystem::path& folder);

// An exclusive lock held through an open file: no other handle, of this
// process or another, can take it meanwhile. Closing the handle, or the end
// of the process however it ends, frees it; programs the process starts
// never inherit it.
class LockFile {
 public:
  LockFile() = default;
  bool is_open() const { return file_.is_open(); }
  // True when this handle holds the lock now (also when it already did);
  // false when another handle holds it. Never waits. Fails with the system's
  // message when the file cannot be locked at all.
  Result<bool> try_lock();
  // Frees the lock and closes the file.
  void close() { file_.close(); }

 private:
  friend Result<LockFile> open_lock_file(const PrivateFolder& folder, std::string_view name);
  explicit LockFile(File file) : file_(std::move(file)) {}
  File file_;
};

// Opens the file `name` in `folder`, made empty with mode 0600 when missing.
// A link, anything but a regular file, or another user's file is refused.
Result<LockFile> open_lock_file(const PrivateFolder& folder, std::string_view name);

}  // namespace helmwise::os
