#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "os/result.h"

namespace helmwise::os {

// The platform's own handle types. They appear only in private members: code
// outside src/os never holds one, and the platform folder reaches them
// through NativeAccess (os/posix/native.h).
#if defined(_WIN32)
using NativeFile = void*;     // HANDLE
using NativeProcess = void*;  // process HANDLE
inline constexpr NativeFile kNoFile = nullptr;
inline constexpr NativeProcess kNoProcess = nullptr;
#else
using NativeFile = int;     // file descriptor
using NativeProcess = int;  // pid_t
inline constexpr NativeFile kNoFile = -1;
inline constexpr NativeProcess kNoProcess = -1;
#endif

struct NativeAccess;

// An open file or pipe end (close-on-exec), closed when the handle goes.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return handle_ != kNoFile; }
  // Writes all of `bytes`, going on after interrupted or short writes.
  // Fails with the system's message.
  Status write_all(std::string_view bytes);
  // Writes `bytes` from the file's start over what it holds, then cuts the
  // file to their length. The blocks it already has are written again, so
  // bytes that fit in its present size need no new space on the disk.
  // Fails with the system's message.
  Status overwrite_from_start(std::string_view bytes);
  // fsync(2). Fails with the system's message.
  Status sync();
  void close();

 private:
  friend struct NativeAccess;
  explicit File(NativeFile handle) : handle_(handle) {}

  NativeFile handle_ = kNoFile;
};

// The read end of a pipe: a child's stdout or stderr. Move-only, so that it
// can be handed to a reader thread of its own.
class PipeReader {
 public:
  PipeReader() = default;

  bool is_open() const { return file_.is_open(); }
  void close() { file_.close(); }

 private:
  friend struct NativeAccess;
  explicit PipeReader(File file) : file_(std::move(file)) {}

  File file_;
};

// One step of an atomic replace: a new file beside the target, made with
// O_EXCL and exactly the given mode (whatever the umask). Consults the fault
// hook of os/fs.h ("create").
Result<File> create_exclusive(const std::filesystem::path& path, unsigned mode);

// Writes to the process's standard output or error directly (no stdio
// buffer), going on after interrupted writes; stops at the first failure,
// which standard output reports (a closed or full output, a gone reader).
Status write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace helmwise::os
