/*
 * Reads entry metadata, folder listings and the start of regular files with POSIX calls. Both
 * listing functions run through visit_folder and differ in one point: list_whole_folder passes a
 * place for a read error and fails on it, while for_each_folder_entry passes null and keeps what
 * it has seen. info_from turns a stat result into an EntryInfo for single lookups and listings
 * alike.
 */
#include "os/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/fs.h"

namespace helmwise::os {
namespace {

EntryInfo info_from(const struct stat& st) {
  EntryInfo info;
  if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::directory;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::regular_file;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::symlink;
  }
  // A negative size would become a huge number in the unsigned field, so it reads as 0.
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.mtime_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return info;
}

}  // namespace

Result<std::optional<EntryInfo>> entry_info(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  int err = fault_for("stat", path);
  if (err == 0) {
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc == 0) return std::optional<EntryInfo>(info_from(st));
    err = errno;
  }
  // An injected errno is judged like a real one, so a hook that returns ENOENT makes the entry
  // read as missing.
  if (err == ENOENT || err == ENOTDIR) return std::optional<EntryInfo>();
  return failure(error_text(err));
}

namespace {

// Lists `dir` for both forms; with `read_error` set, a failed read part way
// is put there.
Status visit_folder(const std::filesystem::path& dir, bool follow_link,
                    const std::function<bool(const FolderEntry&)>& visit, int* read_error) {
  if (int injected = fault_for("list", dir)) return failure(error_text(injected));
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // Guards the last part of the path only; links among its parent folders are still followed.
  if (!follow_link) flags |= O_NOFOLLOW;
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return failure(error_text(errno));
  // On success the listing owns `fd` and closedir closes it; only on failure must it be closed by
  // hand.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return failure(error_text(err));
  }
  FolderEntry entry;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each round because the calls below, `visit` included, may leave a value behind.
    errno = 0;
    const struct dirent* raw = ::readdir(listing);
    if (raw == nullptr) {
      if (read_error != nullptr) *read_error = errno;
      break;
    }
    if (std::strcmp(raw->d_name, ".") == 0 || std::strcmp(raw->d_name, "..") == 0) continue;
    if (fault_for("stat", dir / raw->d_name) != 0) continue;
    struct stat st {};
    if (::fstatat(fd, raw->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The same `entry` is filled again for the next name, so a visitor must copy what it wants to
    // keep.
    entry.name.assign(raw->d_name);
    entry.info = info_from(st);
    if (!visit(entry)) break;
  }
  ::closedir(listing);
  return {};
}

}  // namespace

Status for_each_folder_entry(const std::filesystem::path& dir, bool follow_link,
                             const std::function<bool(const FolderEntry&)>& visit) {
  return visit_folder(dir, follow_link, visit, nullptr);
}

Result<std::vector<FolderEntry>> list_whole_folder(const std::filesystem::path& dir,
                                                   bool follow_link) {
  std::vector<FolderEntry> entries;
  int read_error = 0;
  Status listed = visit_folder(
      dir, follow_link,
      [&entries](const FolderEntry& entry) {
        entries.push_back(entry);
        return true;
      },
      &read_error);
  if (!listed) return std::move(listed).take_failure();
  // A read error part way does not show in `listed`, so it is checked separately and the entries
  // gathered so far are dropped.
  if (read_error != 0) return failure(error_text(read_error));
  return entries;
}

}  // namespace helmwise::os

namespace helmwise::os {

Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes) {
  if (int injected = fault_for("read", path)) return failure(error_text(injected));
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(error_text(errno));
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (err != 0) {
    ::close(fd);
    return failure(error_text(err));
  }
  std::string bytes;
  bytes.resize(max_bytes);
  std::size_t got = 0;
  while (got < max_bytes) {
    const ssize_t n = ::read(fd, bytes.data() + got, max_bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return failure(error_text(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused part of the buffer: with `max_bytes` 100 and a 30-byte file, `got` is 30
  // and 70 filler bytes go.
  bytes.resize(got);
  return bytes;
}

}  // namespace helmwise::os
