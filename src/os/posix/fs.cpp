/*
 * Implements the File handle and the path operations of os/fs.h with POSIX system calls.
 * Descriptors are opened close-on-exec, and several functions hand theirs to a File at once, so
 * that early returns close it. Reads and writes loop until done, taking up again after EINTR and
 * after short transfers. Several path functions ask fault_for before their main system call, so an
 * injected errno comes back as a real failure would. Where cleanup follows a failed call, errno is
 * saved first, because close and unlink may change it.
 */
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "os/file.h"
#include "os/fs.h"
#include "os/posix/native.h"

namespace helmwise::os {
namespace {

// 0, or the errno of the write that failed.
int write_fully(int fd, std::string_view text) {
  // A short write drops only what was taken: if 4 of 10 bytes go out, the next round offers the
  // other 6.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::string error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

bool set_env_default(const char* name, const char* value) {
  // The getenv test is what makes the result true only for a value set here: setenv with overwrite
  // 0 also returns 0 when it leaves an existing value alone.
  return std::getenv(name) == nullptr && ::setenv(name, value, 0) == 0;
}

// ---- File -------------------------------------------------------------------

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoFile; }

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the handle and then keep nothing.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kNoFile;
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (handle_ >= 0) ::close(handle_);
  // Marks the handle as gone, so a second close, or the destructor after an explicit one, does not
  // close a descriptor number that has since been given to another file.
  handle_ = kNoFile;
}

Status File::write_all(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // Writes at the descriptor's current position, or at the file's end when it was opened with
    // O_APPEND, as append_to_file does.
    ssize_t n = ::write(handle_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(error_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status File::overwrite_from_start(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // `done` is also the file offset, so the descriptor's own position is neither used nor moved.
    ssize_t n =
        ::pwrite(handle_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Cut last, so the old blocks stay in place for the new bytes: 40 bytes over a 100-byte file end
  // with a length of 40. A failed write returns before this, leaving new bytes followed by old
  // ones.
  if (::ftruncate(handle_, static_cast<off_t>(bytes.size())) != 0) {
    return failure(error_text(errno));
  }
  return {};
}

Status File::sync() {
  if (::fsync(handle_) != 0) return failure(error_text(errno));
  return {};
}

Status write_stdout(std::string_view text) {
  if (int err = write_fully(STDOUT_FILENO, text)) return failure(error_text(err));
  return {};
}
void write_stderr(std::string_view text) { (void)write_fully(STDERR_FILENO, text); }

// ---- Paths ------------------------------------------------------------------

Result<std::string> read_file(const std::filesystem::path& path) {
  // Reads to the end of input with no size limit and no look at the kind of file;
  // read_regular_file is the form that checks both.
  if (int injected = fault_for("read", path)) return failure(error_text(injected));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failure(error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                   std::size_t cap) {
  auto system = [](int err) { return ReadError{ReadFault::system, error_text(err)}; };
  auto too_large = [cap] {
    return ReadError{ReadFault::too_large,
                     "larger than the limit of " + std::to_string(cap) + " bytes"};
  };
  if (int injected = fault_for("read", path)) return system(injected);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it has no effect
  // on the regular file read below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return system(errno);
  // Closes the descriptor on every return below, the refusals included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor and not the path, so the file judged is the very one that is read,
  // even if the name is given to another meanwhile.
  if (::fstat(fd, &st) != 0) return system(errno);
  if (!S_ISREG(st.st_mode)) return ReadError{ReadFault::not_regular_file, "not a regular file"};
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > cap) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the cap is enough to know the file grew beyond it.
    const std::size_t want = std::min(sizeof buf, cap + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // With a cap of 100 and 60 bytes held, `want` is 41; a full read makes 101 bytes and the file
    // is refused. Exactly 100 bytes pass, and the next read then finds the end.
    if (out.size() > cap) return too_large();
  }
  return out;
}

Result<FileTail> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  if (int injected = fault_for("read", path)) return failure(error_text(injected));
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return failure(error_text(errno));
  // `file` owns the descriptor from here on; `fd` is only borrowed by the calls below and must not
  // be closed by hand.
  File file = NativeAccess::adopt(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(error_text(errno));
  if (!S_ISREG(st.st_mode)) return failure(error_text(EINVAL));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of 1000 bytes with `max_bytes` 300 starts at 700 and is not whole; one of 200 bytes
  // starts at 0 and is. The size is taken once, so bytes appended later are not read.
  const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
  FileTail tail;
  tail.whole = start == 0;
  tail.bytes.resize(static_cast<std::size_t>(size - start));
  std::size_t got = 0;
  while (got < tail.bytes.size()) {
    ssize_t n = ::pread(fd, tail.bytes.data() + got, tail.bytes.size() - got,
                        static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(error_text(errno));
    }
    // Cut short meanwhile: the bytes are no longer the file's tail.
    if (n == 0) return failure(error_text(EAGAIN));
    got += static_cast<std::size_t>(n);
  }
  return tail;
}

Status check_listable(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(error_text(errno));
  ::close(fd);
  return {};
}

Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  if (int injected = fault_for("append", path)) return failure(error_text(injected));
  // No O_CREAT: a missing file is a failure and is not made here. O_APPEND lets each write land at
  // the end as it stands at that moment.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failure(error_text(errno));
  File file = NativeAccess::adopt(fd);
  return file.write_all(bytes);
}

Result<File> create_exclusive(const std::filesystem::path& path, unsigned mode) {
  if (int injected = fault_for("create", path)) return failure(error_text(injected));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return failure(error_text(errno));
  // The umask may have narrowed the mode; callers ask for exactly this one.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    // O_EXCL made this file the call's own, so it is removed again; left behind, it would make a
    // second try fail with EEXIST.
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failure(error_text(err));
  }
  return NativeAccess::adopt(fd);
}

namespace {
// Returns 0 or an errno. Tries the deepest folder first and climbs only on ENOENT: for a/b/c with
// just a present, c fails, b is made, then c is tried again.
int make_private_folders(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken some of the owner's bits.
    return ::chmod(dir.c_str(), 0700) == 0 ? 0 : errno;
  }
  int err = errno;
  if (err == EEXIST) {
    // mkdir reports EEXIST for an entry of any kind. stat follows links, so a link to a folder is
    // accepted, and a file in the way becomes ENOTDIR.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  if (err != ENOENT) return err;
  const std::filesystem::path parent = dir.parent_path();
  // Ends the climb: a single relative name has an empty parent, and the root is its own parent,
  // which would recurse without end.
  if (parent.empty() || parent == dir) return err;
  if (int parent_err = make_private_folders(parent)) return parent_err;
  // If another process has made `dir` in the meantime, this second try meets EEXIST and accepts
  // the folder.
  return make_private_folders(dir);
}
}  // namespace

Status create_private_folders(const std::filesystem::path& dir) {
  // "a/b/" names the folder "a/b".
  std::filesystem::path folder = dir;
  while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  if (folder.empty()) return failure(error_text(ENOENT));
  if (int err = make_private_folders(folder)) return failure(error_text(err));
  return {};
}

Status ensure_private_folder(const std::filesystem::path& dir) {
  if (Status made = create_private_folders(dir); !made) return made;
  // Needed for a folder that was there before, since create_private_folders leaves the mode of
  // such a folder alone.
  if (::chmod(dir.c_str(), 0700) != 0) return failure(error_text(errno));
  return {};
}

Result<std::filesystem::path> create_private_temp_folder(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return failure(ec.message());
  std::string pattern = (base / std::string(prefix)).string() + "XXXXXX";
  if (int injected = fault_for("mkdir", pattern)) return failure(error_text(injected));
  // mkdtemp writes the chosen characters over the six X's in place, so `pattern` has to be a
  // writable buffer and holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return failure(error_text(errno));
  return std::filesystem::path(pattern);
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int injected = fault_for("rename", to)) return failure(error_text(injected));
  // Both paths must be on the same file system, or rename fails with EXDEV; that is why new
  // content is written beside its target.
  if (::rename(from.c_str(), to.c_str()) != 0) return failure(error_text(errno));
  // The rename has happened; a failed folder sync only weakens durability
  // across a power cut and must not turn a done replace into a failure.
  (void)sync_directory(to.has_parent_path() ? to.parent_path() : std::filesystem::path("."));
  return {};
}

Status sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(error_text(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return failure(error_text(err));
  return {};
}

Result<PathStatus> probe_path(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    const int err = errno;
    // The default PathStatus says missing, with mode 0.
    if (err == ENOENT || err == ENOTDIR) return PathStatus{};
    return failure(error_text(err));
  }
  // Folders and devices both read as `other`. The mask drops the file type bits: a mode of 0100644
  // gives 0644.
  return PathStatus{S_ISREG(st.st_mode) ? PathKind::regular_file : PathKind::other,
                    static_cast<unsigned>(st.st_mode & 07777)};
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return failure(error_text(errno));
  return {};
}

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  if (int injected = fault_for("write", path)) return failure(error_text(injected));
  // O_TRUNC empties an existing file during the open, so its old content is gone even if a later
  // step fails. The 0600 here applies only to a newly made file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failure(error_text(errno));
  File file = NativeAccess::adopt(fd);
  // The umask may have taken owner bits, and a file an older build made
  // may still carry the umask's wider mode.
  if (::fchmod(fd, 0600) != 0) return failure(error_text(errno));
  return file.write_all(bytes);
}

Result<bool> claim_new_file(const std::filesystem::path& path) {
  // O_EXCL fails on any existing entry, a dangling link included.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  return failure(error_text(errno));
}

Result<std::filesystem::path> current_executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no closing NUL, so the string below is built from the returned length.
  if (n < 0) return failure(error_text(errno));
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace helmwise::os
